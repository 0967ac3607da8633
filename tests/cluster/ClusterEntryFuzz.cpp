// libFuzzer target for the stream entry decoder: any list of fields is
// either refused or decoded, never a crash; what decodes encodes back to
// the same fields (in the writer's order, as they are named) and decodes
// again to the same entry. Any violation aborts.
//
// Input: fields one after another, each a name and a value, each of those
// one length byte and that many bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cluster/ClusterEntry.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "cluster entry property violated: %s\n", what);
  std::abort();
}

// Takes one length-prefixed string off input; false when it ran short.
bool Take(std::string_view& input, std::string_view& out) {
  if (input.empty()) return false;
  const std::size_t length = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);
  if (length > input.size()) return false;
  out = input.substr(0, length);
  input.remove_prefix(length);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<TClusterFieldView> fields;
  std::string_view name;
  std::string_view value;
  while (Take(input, name) && Take(input, value)) fields.emplace_back(name, value);

  // Small limits, so that a short input can pass them.
  const TClusterEntryLimits limits{.maxTextBytes = 32, .maxUserIDBytes = 8, .maxNameBytes = 8};
  const TClusterDecoded decoded = TClusterEntry::Decode(fields, limits);
  if (!decoded) {
    Require(!decoded.refusal.field.empty(), "a refusal names no field");
    return 0;
  }
  // Readers drop what is not above the last number they saw, from 0.
  Require(decoded.entry->sequence != 0, "an entry decodes with a sequence number of 0");
  const TClusterFields encoded = decoded.entry->Encode();
  std::vector<TClusterFieldView> again(encoded.begin(), encoded.end());
  Require(again.size() == fields.size(), "the entry encodes to another number of fields");
  std::sort(again.begin(), again.end());
  std::sort(fields.begin(), fields.end());
  Require(again == fields, "the entry encodes to other fields");
  const TClusterDecoded twice = TClusterEntry::Decode(encoded, limits);
  Require(twice && *twice.entry == *decoded.entry, "the encoded entry decodes to another");
  return 0;
}
