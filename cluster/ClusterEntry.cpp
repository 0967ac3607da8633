/*
 * Turns an entry into the name and value pairs of the stream and back again. Both directions lean
 * on KindFields for the fields a kind carries, and on name tables indexed by enum value, so a new
 * kind or field has to go into the enum, its table and the switches together. The static
 * constructors leave the sequence number at 0; it has to be set before Encode, which throws
 * otherwise. Decode sorts the pairs into slots by field, settles format, kind and route, checks
 * that exactly that kind's fields are there, and only then parses the other values.
 */
#include "cluster/ClusterEntry.h"

#include <array>
#include <charconv>
#include <stdexcept>

namespace {

// Every field any kind has, in the order entries are written.
enum TField : std::size_t { kV, kN, kS, kK, kC, kR, kU, kT, kM, kA, kG, kFieldCount };
// Indexed by TField, so the order here must follow the enum.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"v", "n", "s", "k", "c", "r",
                                                                   "u", "t", "m", "a", "g"};

// Encode and Decode cast between a position here and TClusterEntryKind: leave is 2 in both.
// Another order would write one kind under another's name.
constexpr std::array<std::string_view, 5> kKindNames = {"relay", "claim", "leave", "up", "gone"};
// The same cast ties these positions to the values of TRoute.
constexpr std::array<std::string_view, 3> kRouteNames = {"all", "other", "user"};

std::optional<TField> FieldOf(std::string_view name) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == name) return static_cast<TField>(i);
  }
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::size_t> IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// The fields an entry of this kind carries besides v, n, s and k.
std::vector<TField> KindFields(TClusterEntryKind kind, TRoute route) {
  // The order returned is the order in which Encode writes and Decode checks, so of several
  // missing fields the first listed is reported. The route matters only for a relay, where User
  // adds u.
  switch (kind) {
    case TClusterEntryKind::Relay:
      if (route == TRoute::User) return {kC, kR, kU, kT};
      return {kC, kR, kT};
    case TClusterEntryKind::Claim:
      return {kC, kU, kM};
    case TClusterEntryKind::Leave:
      return {kC};
    case TClusterEntryKind::Up:
      return {kA};
    case TClusterEntryKind::Gone:
      return {kG};
  }
  return {};
}

TClusterDecoded Refuse(TClusterRefusalReason reason, std::string_view field = {}) {
  // The name is copied, as the refusal may outlive the buffer that the view points into.
  return {std::nullopt, {reason, std::string(field)}};
}

}  // namespace

std::string TClusterRefusal::Text() const {
  std::string text;
  switch (reason) {
    case TClusterRefusalReason::OtherFormat:
      text = "another format in field";
      break;
    case TClusterRefusalReason::UnknownKind:
      text = "unknown kind in field";
      break;
    case TClusterRefusalReason::MissingField:
      text = "missing field";
      break;
    case TClusterRefusalReason::RepeatedField:
      text = "repeated field";
      break;
    case TClusterRefusalReason::UnknownField:
      text = "unknown field";
      break;
    case TClusterRefusalReason::BadNumber:
      text = "bad number in field";
      break;
    case TClusterRefusalReason::BadNode:
      text = "bad node id in field";
      break;
    case TClusterRefusalReason::BadRoute:
      text = "bad route in field";
      break;
    case TClusterRefusalReason::TooLong:
      text = "too long a value in field";
      break;
  }
  return text.append(" ").append(field);
}

std::string ClusterNodeText(std::uint64_t node) {
  std::string text(16, '0');
  // Fills from the last character back, four bits at a time, so unused places keep their 0: 31
  // gives f, then 1, and the text ends in 1f. The test comes before the decrement, so the body
  // sees 15 down to 0.
  for (std::size_t i = 16; i-- > 0; node >>= 4) text[i] = "0123456789abcdef"[node & 15];
  return text;
}

std::optional<std::uint64_t> ParseClusterNode(std::string_view text) {
  // Sixteen digits of four bits fill 64 bits exactly, so the shifts below push no digit out.
  if (text.size() != 16) return std::nullopt;
  std::uint64_t node = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    node = node << 4 | digit;
  }
  if (node == 0) return std::nullopt;
  return node;
}

std::optional<std::uint64_t> ParseClusterNumber(std::string_view text) {
  // from_chars takes no sign for an unsigned type; leading zeros it would.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops without an error at the first character that is no digit, so 12x is caught by
  // the end test, and 18446744073709551616, one past the largest value, by the error. A lone 0
  // passes; a caller that needs more has to test for it.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

TClusterEntry TClusterEntry::Relay(std::uint64_t node, std::uint64_t connectionOrder, TRoute route,
                                   std::string userID, std::string text) {
  TClusterEntry entry;
  entry.kind = TClusterEntryKind::Relay;
  entry.node = node;
  entry.connectionOrder = connectionOrder;
  entry.route = route;
  // Only a relay to one user names one.
  if (route == TRoute::User) entry.userID = std::move(userID);
  entry.text = std::move(text);
  return entry;
}

TClusterEntry TClusterEntry::Claim(std::uint64_t node, std::uint64_t connectionOrder, std::string userID,
                                   std::string userName) {
  TClusterEntry entry;
  entry.kind = TClusterEntryKind::Claim;
  entry.node = node;
  entry.connectionOrder = connectionOrder;
  entry.userID = std::move(userID);
  entry.userName = std::move(userName);
  return entry;
}

TClusterEntry TClusterEntry::Leave(std::uint64_t node, std::uint64_t connectionOrder) {
  TClusterEntry entry;
  entry.kind = TClusterEntryKind::Leave;
  entry.node = node;
  entry.connectionOrder = connectionOrder;
  return entry;
}

TClusterEntry TClusterEntry::Up(std::uint64_t node, std::string nodeName) {
  TClusterEntry entry;
  entry.kind = TClusterEntryKind::Up;
  entry.node = node;
  entry.nodeName = std::move(nodeName);
  return entry;
}

TClusterEntry TClusterEntry::Gone(std::uint64_t node, std::uint64_t goneNode) {
  TClusterEntry entry;
  entry.kind = TClusterEntryKind::Gone;
  entry.node = node;
  entry.goneNode = goneNode;
  return entry;
}

TClusterFields TClusterEntry::Encode() const {
  // Both ids are 0 until set. goneNode is looked at only for a gone entry, since the other kinds
  // leave it at 0.
  if (node == 0 || (kind == TClusterEntryKind::Gone && goneNode == 0)) {
    throw std::invalid_argument("cluster entry: a node id of 0");
  }
  if (sequence == 0) throw std::invalid_argument("cluster entry: a sequence number of 0");
  TClusterFields fields;
  fields.emplace_back("v", kFormat);
  fields.emplace_back("n", ClusterNodeText(node));
  fields.emplace_back("s", std::to_string(sequence));
  fields.emplace_back("k", kKindNames[static_cast<std::size_t>(kind)]);
  // The four fields above go into every kind; these depend on the kind and, for a relay, on the
  // route.
  for (const TField field : KindFields(kind, route)) {
    std::string value;
    switch (field) {
      case kC:
        value = std::to_string(connectionOrder);
        break;
      case kR:
        value = kRouteNames[static_cast<std::size_t>(route)];
        break;
      case kU:
        value = userID;
        break;
      case kT:
        value = text;
        break;
      case kM:
        value = userName;
        break;
      case kA:
        value = nodeName;
        break;
      case kG:
        value = ClusterNodeText(goneNode);
        break;
      default:
        break;
    }
    fields.emplace_back(kFieldNames[field], std::move(value));
  }
  return fields;
}

TClusterDecoded TClusterEntry::Decode(const TClusterFields& fields, const TClusterEntryLimits& limits) {
  std::vector<TClusterFieldView> views;
  views.reserve(fields.size());
  // The views point into fields, which outlives this call; what Decode returns holds copies.
  for (const auto& [name, value] : fields) views.emplace_back(name, value);
  return Decode(views, limits);
}

TClusterDecoded TClusterEntry::Decode(std::span<const TClusterFieldView> fields, const TClusterEntryLimits& limits) {
  // An empty optional means the field was absent. A field with an empty value still counts as
  // present, so an empty t decodes to an empty text.
  std::array<std::optional<std::string_view>, kFieldCount> values;
  std::optional<std::string_view> repeated;
  std::optional<std::string_view> unknown;
  for (const auto& [name, value] : fields) {
    const std::optional<TField> field = FieldOf(name);
    if (!field) {
      // Only noted here, since the format has to be judged before any other complaint. The first
      // of each sort is kept, and a repeat does not replace the value already stored.
      if (!unknown) unknown = name;
    } else if (values[*field]) {
      if (!repeated) repeated = name;
    } else {
      values[*field] = value;
    }
  }
  // The format first: a newer node's entry may differ in every other way.
  if (repeated == kFieldNames[kV]) return Refuse(TClusterRefusalReason::RepeatedField, "v");
  if (!values[kV]) return Refuse(TClusterRefusalReason::MissingField, "v");
  if (*values[kV] != kFormat) return Refuse(TClusterRefusalReason::OtherFormat, "v");
  if (repeated) return Refuse(TClusterRefusalReason::RepeatedField, *repeated);
  if (unknown) return Refuse(TClusterRefusalReason::UnknownField, *unknown);
  if (!values[kK]) return Refuse(TClusterRefusalReason::MissingField, "k");
  const std::optional<std::size_t> kind = IndexOf(kKindNames, *values[kK]);
  if (!kind) return Refuse(TClusterRefusalReason::UnknownKind, "k");

  TClusterEntry entry;
  entry.kind = static_cast<TClusterEntryKind>(*kind);
  // The route is read ahead of the field checks because it decides whether u belongs. Without r it
  // stays All, and the check for missing fields deals with that; in any other kind r is refused as
  // unexpected.
  if (entry.kind == TClusterEntryKind::Relay && values[kR]) {
    const std::optional<std::size_t> route = IndexOf(kRouteNames, *values[kR]);
    if (!route) return Refuse(TClusterRefusalReason::BadRoute, "r");
    entry.route = static_cast<TRoute>(*route);
  }
  std::array<bool, kFieldCount> expected{};
  expected[kV] = expected[kN] = expected[kS] = expected[kK] = true;
  const std::vector<TField> kindFields = KindFields(entry.kind, entry.route);
  for (const TField field : kindFields) expected[field] = true;
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    // A known field in the wrong entry, such as t in a leave, or u in a relay with r=all, is
    // refused like a name that does not exist.
    if (values[field] && !expected[field]) return Refuse(TClusterRefusalReason::UnknownField, kFieldNames[field]);
  }
  if (!values[kN]) return Refuse(TClusterRefusalReason::MissingField, "n");
  if (!values[kS]) return Refuse(TClusterRefusalReason::MissingField, "s");
  // Past this loop every slot read below holds a value.
  for (const TField field : kindFields) {
    if (!values[field]) return Refuse(TClusterRefusalReason::MissingField, kFieldNames[field]);
  }

  const std::optional<std::uint64_t> node = ParseClusterNode(*values[kN]);
  if (!node) return Refuse(TClusterRefusalReason::BadNode, "n");
  entry.node = *node;
  // Readers count from above 0: a 0 would be dropped as seen already.
  const std::optional<std::uint64_t> sequence = ParseClusterNumber(*values[kS]);
  if (!sequence || *sequence == 0) return Refuse(TClusterRefusalReason::BadNumber, "s");
  entry.sequence = *sequence;
  for (const TField field : kindFields) {
    const std::string_view value = *values[field];
    const std::string_view name = kFieldNames[field];
    switch (field) {
      case kC: {
        const std::optional<std::uint64_t> number = ParseClusterNumber(value);
        // Unlike s, a connection order of 0 is accepted.
        if (!number) return Refuse(TClusterRefusalReason::BadNumber, name);
        entry.connectionOrder = *number;
        break;
      }
      case kU:
        // A value exactly at the limit passes: with the default of 256, 257 bytes are the first to
        // be refused.
        if (value.size() > limits.maxUserIDBytes) return Refuse(TClusterRefusalReason::TooLong, name);
        entry.userID = value;
        break;
      case kT:
        if (value.size() > limits.maxTextBytes) return Refuse(TClusterRefusalReason::TooLong, name);
        entry.text = value;
        break;
      case kM:
        if (value.size() > limits.maxNameBytes) return Refuse(TClusterRefusalReason::TooLong, name);
        entry.userName = value;
        break;
      case kA:
        if (value.size() > limits.maxNameBytes) return Refuse(TClusterRefusalReason::TooLong, name);
        entry.nodeName = value;
        break;
      case kG: {
        const std::optional<std::uint64_t> gone = ParseClusterNode(value);
        if (!gone) return Refuse(TClusterRefusalReason::BadNode, name);
        entry.goneNode = *gone;
        break;
      }
      default:
        break;  // r was read above
    }
  }
  // The refusal keeps its default reason, MissingField, so it means something only when entry is
  // empty.
  return {std::move(entry), {}};
}
