// libFuzzer target for the stream entry decoder. Any list of fields is
// either refused, naming the field at fault, or decoded, never a crash;
// what decodes encodes back to the same fields (in the writer's order, as
// they are named) and decodes again to the same entry. And an entry of
// any kind made from the input's bytes decodes back to itself. Any
// violation aborts.
//
// A field list is read as fields one after another, each a name and a
// value. Each of those is a length byte below 0xe0 and that many bytes, or
// a byte from 0xe0 on that stands for a word entries use. Or the input
// makes an entry of any kind and edits its fields a little, so that the
// fuzzer meets whole entries and entries just short of them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/ClusterEntry.h"

namespace {

// Small limits, so that a short input can pass them.
constexpr TClusterEntryLimits kLimits{.maxTextBytes = 32, .maxUserIDBytes = 8, .maxNameBytes = 8};

constexpr std::uint8_t kFirstWord = 0xe0;
constexpr std::array<std::string_view, 32> kWords = {
    "v",     "n",    "k",     "c",     "r",    "u",    "t",     "m",
    "a",     "g",    "1",     "relay", "claim", "leave", "up",  "gone",
    "all",   "other", "user", "0",     "s",    "2",    "-1",    "01",
    "18446744073709551615",   "18446744073709551616",  "0123456789abcdef",
    "00000000000000a0",       "0000000000000000",      "",      "ann",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
};

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "cluster entry property violated: %s\n", what);
  std::abort();
}

// Takes one string off input; false when it ran short.
bool Take(std::string_view& input, std::string_view& out) {
  if (input.empty()) return false;
  const auto head = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);
  if (head >= kFirstWord) {
    out = kWords[head - kFirstWord];
    return true;
  }
  const std::size_t length = head;
  if (length > input.size()) return false;
  out = input.substr(0, length);
  input.remove_prefix(length);
  return true;
}

// The property for any list of fields; the decoded entry, if any.
std::optional<TClusterEntry> CheckFields(std::vector<TClusterFieldView> fields) {
  const TClusterDecoded decoded = TClusterEntry::Decode(fields, kLimits);
  if (!decoded) {
    // The field a refusal is about: one the input lacks, or one it has.
    const bool present = std::any_of(fields.begin(), fields.end(), [&](const TClusterFieldView& field) {
      return field.first == decoded.refusal.field;
    });
    const bool missing = decoded.refusal.reason == TClusterRefusalReason::MissingField;
    Require(present != missing, "a refusal names a field it is not about");
    return std::nullopt;
  }
  // Readers drop what is not above the last number they saw, from 0.
  Require(decoded.entry->sequence != 0, "an entry decodes with a sequence number of 0");
  const TClusterFields encoded = decoded.entry->Encode();
  std::vector<TClusterFieldView> again(encoded.begin(), encoded.end());
  Require(again.size() == fields.size(), "the entry encodes to another number of fields");
  std::sort(again.begin(), again.end());
  std::sort(fields.begin(), fields.end());
  Require(again == fields, "the entry encodes to other fields");
  const TClusterDecoded twice = TClusterEntry::Decode(encoded, kLimits);
  Require(twice && *twice.entry == *decoded.entry, "the encoded entry decodes to another");
  return decoded.entry;
}

std::uint64_t Number(std::string_view& input) {
  std::uint64_t number = 0;
  const std::size_t size = std::min(input.size(), sizeof number);
  std::memcpy(&number, input.data(), size);
  input.remove_prefix(size);
  return number;
}

std::string Piece(std::string_view& input, std::size_t limit) {
  std::string piece(input.substr(0, limit));
  input.remove_prefix(piece.size());
  return piece;
}

TClusterEntry Made(std::uint8_t selector, std::uint64_t node, std::uint64_t number, std::string user,
                   std::string name, std::string text);

// An entry of the kind byte 0 picks, from the input's numbers and strings.
TClusterEntry MakeEntry(std::uint8_t selector, std::string_view input) {
  const std::uint64_t node = std::max<std::uint64_t>(Number(input), 1);
  const std::uint64_t number = Number(input);
  // Written entries are numbered from 1.
  const std::uint64_t sequence = std::max<std::uint64_t>(Number(input), 1);
  std::string user = Piece(input, kLimits.maxUserIDBytes);
  std::string name = Piece(input, kLimits.maxNameBytes);
  std::string text = Piece(input, kLimits.maxTextBytes);
  TClusterEntry entry = Made(selector, node, number, std::move(user), std::move(name), std::move(text));
  entry.sequence = sequence;
  return entry;
}

TClusterEntry Made(std::uint8_t selector, std::uint64_t node, std::uint64_t number, std::string user,
                   std::string name, std::string text) {
  switch (selector % 5) {
    case 0:
      return TClusterEntry::Relay(node, number, static_cast<TRoute>(selector / 5 % 3), std::move(user),
                                  std::move(text));
    case 1:
      return TClusterEntry::Claim(node, number, std::move(user), std::move(name));
    case 2:
      return TClusterEntry::Leave(node, number);
    case 3:
      return TClusterEntry::Up(node, std::move(name));
    default:
      return TClusterEntry::Gone(node, std::max<std::uint64_t>(number, 1));
  }
}

// A field list edited in place: dropped, repeated, renamed or given
// another value, each edit two bytes.
void Edit(TClusterFields& fields, std::string_view edits) {
  for (; edits.size() >= 2 && !fields.empty(); edits.remove_prefix(2)) {
    const auto op = static_cast<std::uint8_t>(edits[0]);
    const auto argument = static_cast<std::uint8_t>(edits[1]);
    const std::size_t at = op / 4 % fields.size();
    const std::string_view word = kWords[argument % kWords.size()];
    switch (op % 4) {
      case 0:
        fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 1:
        fields.push_back(fields[at]);
        break;
      case 2:
        fields[at].first = word;
        break;
      default:
        fields[at].second = word;
        break;
    }
  }
}

}  // namespace

// Byte 0 picks what the rest is. With its top bit set: a field list as
// above. Otherwise an entry that byte 0 picks the kind and route of, then
// a count of edits (0 to 3) and the edits, then the entry's node, number
// and sequence number (8 bytes each) and its strings, each within its
// limit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const auto selector = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);
  if (selector & 0x80) {
    std::vector<TClusterFieldView> fields;
    std::string_view name;
    std::string_view value;
    while (Take(input, name) && Take(input, value)) fields.emplace_back(name, value);
    CheckFields(std::move(fields));
    return 0;
  }
  const std::size_t editBytes = input.empty() ? 0 : std::min<std::size_t>(input[0] & 3, (input.size() - 1) / 2) * 2;
  const std::string_view edits = input.substr(std::min<std::size_t>(1, input.size()), editBytes);
  input.remove_prefix(std::min(input.size(), 1 + editBytes));
  const TClusterEntry entry = MakeEntry(selector, input);
  TClusterFields fields = entry.Encode();
  Edit(fields, edits);
  const std::optional<TClusterEntry> decoded = CheckFields({fields.begin(), fields.end()});
  if (edits.empty()) Require(decoded && *decoded == entry, "an entry does not decode back to itself");
  return 0;
}
