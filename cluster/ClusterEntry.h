#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/Router.h"

// An entry's fields and their values, in the order XADD takes them and
// XREAD gives them back.
using TClusterFields = std::vector<std::pair<std::string, std::string>>;
// The same as views, as a reply's strings can be read without copies.
using TClusterFieldView = std::pair<std::string_view, std::string_view>;

enum class TClusterEntryKind { Relay, Claim, Leave, Up, Gone };

// Why an entry was refused, and the field it concerns (empty when none
// does).
enum class TClusterRefusalReason {
  OtherFormat,     // v is not this node's format: a newer node wrote it
  UnknownKind,     // k names no kind this node knows
  MissingField,
  RepeatedField,
  UnknownField,    // no such field, or none in this kind of entry
  BadNumber,       // not a plain decimal of 64 bits (or a sequence number of 0)
  BadNode,         // not 16 lowercase hex digits, or all zero
  BadRoute,        // r is not all, other or user
  TooLong,         // over the decoder's limit for this field
};

struct TClusterRefusal {
  TClusterRefusalReason reason = TClusterRefusalReason::MissingField;
  std::string field;

  // For the log: "missing field c".
  std::string Text() const;
  bool operator==(const TClusterRefusal&) const = default;
};

// The lengths an entry's fields may reach; an entry with a longer one is
// refused before anything copies it.
struct TClusterEntryLimits {
  std::size_t maxTextBytes = 1u << 20;
  std::size_t maxUserIDBytes = 256;
  // User names and node names.
  std::size_t maxNameBytes = 256;
};

struct TClusterDecoded;

// One entry of the cluster's stream: an event that every node applies the
// same way, in stream order. Which members count depends on the kind; the
// others stay at their defaults, so that entries compare by what they say.
//
// Fields: v (the format), n (the writer), s (the writer's sequence number,
// from 1, so that a reader can drop an entry it sent twice), k (the kind),
// then
//   relay: c, r (all, other or user), u (with r=user only), t
//   claim: c, u, m      leave: c      up: a      gone: g
struct TClusterEntry {
  static constexpr std::string_view kFormat = "1";

  static TClusterEntry Relay(std::uint64_t node, std::uint64_t connectionOrder, TRoute route,
                             std::string userID, std::string text);
  static TClusterEntry Claim(std::uint64_t node, std::uint64_t connectionOrder, std::string userID,
                             std::string userName);
  static TClusterEntry Leave(std::uint64_t node, std::uint64_t connectionOrder);
  static TClusterEntry Up(std::uint64_t node, std::string nodeName);
  static TClusterEntry Gone(std::uint64_t node, std::uint64_t goneNode);

  // Throws std::invalid_argument for a node id or a sequence number of 0,
  // which no decoder takes back.
  TClusterFields Encode() const;

  // Strict: anything this node cannot read exactly is refused with its
  // reason, an error value rather than an exception, since a stream may
  // hold a newer node's entries that a reader skips.
  static TClusterDecoded Decode(std::span<const TClusterFieldView> fields, const TClusterEntryLimits& limits);
  static TClusterDecoded Decode(const TClusterFields& fields, const TClusterEntryLimits& limits);

  TClusterEntryKind kind = TClusterEntryKind::Relay;
  std::uint64_t node = 0;             // n: the node that wrote it
  std::uint64_t sequence = 0;         // s: its place among the node's entries
  std::uint64_t connectionOrder = 0;  // c: relay, claim, leave
  TRoute route = TRoute::All;         // r: relay
  std::string userID;                 // u: relay to one user, claim
  std::string text;                   // t: relay, the packet's bytes
  std::string userName;               // m: claim
  std::string nodeName;               // a: up
  std::uint64_t goneNode = 0;         // g: gone

  bool operator==(const TClusterEntry&) const = default;
};

// A decoded entry, or why there is none.
struct TClusterDecoded {
  std::optional<TClusterEntry> entry;
  TClusterRefusal refusal;

  explicit operator bool() const { return entry.has_value(); }
};

// A node id as entries write it: 16 lowercase hex digits.
std::string ClusterNodeText(std::uint64_t node);
// The reverse; nullopt for anything else, and for all zeros.
std::optional<std::uint64_t> ParseClusterNode(std::string_view text);
// A decimal of 64 bits without sign or leading zeros; nullopt otherwise.
std::optional<std::uint64_t> ParseClusterNumber(std::string_view text);
