// Stream entries: what each kind writes, field by field, and what the
// decoder refuses rather than guess at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/ClusterEntry.h"

namespace {

using namespace std::string_literals;

// Sixteen different hex digits, so a swapped or dropped one shows in the written text. The leading
// zero shows that the padding is kept, and the letters show that they come out in lower case.
constexpr std::uint64_t kNode = 0x0123456789abcdefULL;
// Written in decimal this is 18446744073709551615; the refusal table below uses the number right
// after it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An entry beside the exact fields it must be written as, so that encoding and decoding are each
// held to the same literal list and not only to each other.
struct TGood {
  const char* name;
  TClusterEntry entry;
  TClusterFields fields;
};

// The entry with its writer's sequence number, which the log sets.
TClusterEntry Numbered(TClusterEntry entry, std::uint64_t sequence) {
  // The entry came in by value, so only this copy is numbered. The factories take no sequence
  // number, and Encode throws on an entry that still lacks one.
  entry.sequence = sequence;
  return entry;
}

// Numbers are written in plain decimal, while node ids are padded to sixteen lower-case hex
// digits: 0xa0 becomes 00000000000000a0. An empty user ID, name or text is still written as a
// field with an empty value, since the decoder treats a field left out as missing. A connection
// order of zero is valid, unlike a node id or sequence number of zero.
std::vector<TGood> GoodEntries() {
  // The s suffix keeps all seven bytes; without it the string would end at the NUL and hold just
  // the a. The control bytes, the line end and 0xff must pass through unescaped.
  const std::string binary = "a\0b\x07\r\n\xff"s;
  return {
      {"relay to all", Numbered(TClusterEntry::Relay(kNode, 7, TRoute::All, "", "SendTo=All\r\nText=hi\r\n"), 1),
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "1"}, {"k", "relay"}, {"c", "7"}, {"r", "all"},
        {"t", "SendTo=All\r\nText=hi\r\n"}}},
      {"relay to the others, bytes as they are", Numbered(TClusterEntry::Relay(1, 0, TRoute::Other, "", binary), 20),
       {{"v", "1"}, {"n", "0000000000000001"}, {"s", "20"}, {"k", "relay"}, {"c", "0"}, {"r", "other"},
        {"t", binary}}},
      {"relay to one user", Numbered(TClusterEntry::Relay(kMax, kMax, TRoute::User, binary, ""), kMax),
       {{"v", "1"}, {"n", "ffffffffffffffff"}, {"s", "18446744073709551615"}, {"k", "relay"},
        {"c", "18446744073709551615"}, {"r", "user"}, {"u", binary}, {"t", ""}}},
      {"claim", Numbered(TClusterEntry::Claim(kNode, 42, "ann", "Ann B."), 2),
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "2"}, {"k", "claim"}, {"c", "42"}, {"u", "ann"},
        {"m", "Ann B."}}},
      {"claim of an empty ID with a binary name", Numbered(TClusterEntry::Claim(kNode, 1, "", binary), 3),
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "3"}, {"k", "claim"}, {"c", "1"}, {"u", ""}, {"m", binary}}},
      {"leave", Numbered(TClusterEntry::Leave(kNode, 10), 4),
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "4"}, {"k", "leave"}, {"c", "10"}}},
      {"up", Numbered(TClusterEntry::Up(kNode, "node-a \xea\xb0\x80"), 5),
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "5"}, {"k", "up"}, {"a", "node-a \xea\xb0\x80"}}},
      {"up without a name", Numbered(TClusterEntry::Up(kNode, ""), 6),
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "6"}, {"k", "up"}, {"a", ""}}},
      {"gone", Numbered(TClusterEntry::Gone(kNode, 0xa0), 7),
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "7"}, {"k", "gone"}, {"g", "00000000000000a0"}}},
      {"gone of itself", Numbered(TClusterEntry::Gone(kNode, kNode), 8),
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "8"}, {"k", "gone"}, {"g", "0123456789abcdef"}}},
  };
}

TEST(ClusterEntryTest, GoodEntriesEncodeToTheirFieldsAndDecodeBack) {
  const TClusterEntryLimits limits;
  for (const TGood& good : GoodEntries()) {
    SCOPED_TRACE(good.name);
    // Compares the whole list, so a change in the fields an entry writes fails here even if the
    // decoder was changed along with it.
    EXPECT_EQ(good.entry.Encode(), good.fields);
    // Decodes the literal fields and not what Encode returned, so a fault in one direction can't
    // hide behind the same fault in the other.
    const TClusterDecoded decoded = TClusterEntry::Decode(good.fields, limits);
    // This must stop the test on a refusal, because the next line dereferences the entry.
    ASSERT_TRUE(decoded) << decoded.refusal.Text();
    EXPECT_EQ(*decoded.entry, good.entry);

    // Fields are named, so their order is the writer's affair.
    TClusterFields reversed(good.fields.rbegin(), good.fields.rend());
    // Reversed, a claim reads m, u, c, k, s, n, v: its own fields come before the kind that allows
    // them, and the format comes last. A decoder that judged fields as they arrived would fail
    // here.
    const TClusterDecoded again = TClusterEntry::Decode(reversed, limits);
    ASSERT_TRUE(again) << again.refusal.Text();
    EXPECT_EQ(*again.entry, good.entry);
  }
}

TEST(ClusterEntryTest, ARelayToAllOrOthersCarriesNoUserID) {
  const TClusterEntry entry = Numbered(TClusterEntry::Relay(kNode, 3, TRoute::Other, "ann", "x"), 1);
  // The factory drops the "ann" it was given, because the route is not User.
  EXPECT_EQ(entry.userID, "");
  const TClusterFields fields = entry.Encode();
  // The field must be absent, not just empty: the decoder refuses a u in a relay to all as an
  // unknown field.
  EXPECT_TRUE(std::none_of(fields.begin(), fields.end(), [](const auto& field) { return field.first == "u"; }));
}

TEST(ClusterEntryTest, ANodeIdOrSequenceNumberOfZeroIsNotEncoded) {
  // The sequence number is a valid 1, so the writer's node of zero is the only cause for the
  // throw.
  EXPECT_THROW(Numbered(TClusterEntry::Leave(0, 1), 1).Encode(), std::invalid_argument);
  // The writer is valid here; the node named as gone is checked as well.
  EXPECT_THROW(Numbered(TClusterEntry::Gone(kNode, 0), 1).Encode(), std::invalid_argument);
  // Numbered is left out on purpose, so the entry still has the sequence number the factory gave
  // it.
  EXPECT_THROW(TClusterEntry::Leave(kNode, 1).Encode(), std::invalid_argument);
}

// The decoder must name both the reason and the field at fault, so a refusal for some other cause
// fails the case.
struct TBad {
  const char* name;
  TClusterFields fields;
  TClusterRefusalReason reason;
  const char* field;
};

// A claim with one field replaced, added or taken out.
TClusterFields Claim(const std::string& name, const std::string& value) {
  // Valid as it stands, even with its empty name, so whatever a case changes is the only thing
  // wrong with it.
  TClusterFields fields = {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "3"}, {"k", "claim"},
                           {"c", "5"},  {"u", "ann"},              {"m", ""}};
  // Only replaces values: a name the claim lacks changes nothing and leaves a valid entry. Use
  // With to add a field.
  for (auto& field : fields) {
    if (field.first == name) field.second = value;
  }
  return fields;
}

TClusterFields Without(TClusterFields fields, const std::string& name) {
  // Takes out every field of that name, so the value a case passed to Claim for it doesn't matter.
  std::erase_if(fields, [&](const auto& field) { return field.first == name; });
  return fields;
}

TClusterFields With(TClusterFields fields, const std::string& name, const std::string& value) {
  // Appends without looking for the name, which is how the cases get repeated fields.
  fields.emplace_back(name, value);
  return fields;
}

TClusterFields Relay(const std::string& route) {
  // Has no u whatever the route, so Relay("user") already lacks its user ID.
  return {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "3"}, {"k", "relay"}, {"c", "5"}, {"r", route}, {"t", "x"}};
}

TEST(ClusterEntryTest, BadEntriesAreRefusedWithTheirReasons) {
  using R = TClusterRefusalReason;
  // Some cases also fix which fault is reported first. A format of 2 gives OtherFormat even with
  // an unknown x and a second k beside it, and an empty list reports v as missing before the rest.
  // The node id with a plus sign is sixteen characters long, so a check of length alone would let
  // it through.
  const std::vector<TBad> bad = {
      {"a newer format", Claim("v", "2"), R::OtherFormat, "v"},
      {"a newer format with fields unknown here", With(With(Claim("v", "2"), "x", "1"), "k", "poll"), R::OtherFormat,
       "v"},
      {"an empty format", Claim("v", ""), R::OtherFormat, "v"},
      {"no format", Without(Claim("v", ""), "v"), R::MissingField, "v"},
      {"two formats", With(Claim("v", "1"), "v", "1"), R::RepeatedField, "v"},
      {"no fields at all", {}, R::MissingField, "v"},
      {"an unknown kind", Claim("k", "poll"), R::UnknownKind, "k"},
      {"a kind in capitals", Claim("k", "Claim"), R::UnknownKind, "k"},
      {"no kind", Without(Claim("k", ""), "k"), R::MissingField, "k"},
      {"no writer", Without(Claim("n", ""), "n"), R::MissingField, "n"},
      {"no sequence number", Without(Claim("s", ""), "s"), R::MissingField, "s"},
      {"a sequence number of zero", Claim("s", "0"), R::BadNumber, "s"},
      {"a sequence number with a leading zero", Claim("s", "03"), R::BadNumber, "s"},
      {"a negative sequence number", Claim("s", "-3"), R::BadNumber, "s"},
      {"a sequence number past 64 bits", Claim("s", "18446744073709551616"), R::BadNumber, "s"},
      {"two sequence numbers", With(Claim("s", "3"), "s", "4"), R::RepeatedField, "s"},
      {"no connection order", Without(Claim("c", ""), "c"), R::MissingField, "c"},
      {"no user ID", Without(Claim("u", ""), "u"), R::MissingField, "u"},
      {"no user name", Without(Claim("m", ""), "m"), R::MissingField, "m"},
      {"a repeated field", With(Claim("u", "ann"), "u", "bob"), R::RepeatedField, "u"},
      {"a repeated field of the same value", With(Claim("c", "5"), "c", "5"), R::RepeatedField, "c"},
      {"an unknown field", With(Claim("u", "ann"), "x", "1"), R::UnknownField, "x"},
      {"a field name in capitals", With(Without(Claim("u", ""), "u"), "U", "ann"), R::UnknownField, "U"},
      {"a field of another kind", With(Claim("u", "ann"), "t", "hi"), R::UnknownField, "t"},
      {"a user ID with a relay to all", With(Relay("all"), "u", "ann"), R::UnknownField, "u"},
      {"no user ID with a relay to one user", Relay("user"), R::MissingField, "u"},
      {"no route", Without(Relay("all"), "r"), R::MissingField, "r"},
      {"an unknown route", Relay("everyone"), R::BadRoute, "r"},
      {"a route in capitals", Relay("All"), R::BadRoute, "r"},
      {"a leave with a user ID",
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "1"}, {"k", "leave"}, {"c", "1"}, {"u", "ann"}},
       R::UnknownField, "u"},
      {"an up without a name", {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "1"}, {"k", "up"}}, R::MissingField, "a"},
      {"a gone without its node",
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "1"}, {"k", "gone"}},
       R::MissingField, "g"},
      {"a plus sign", Claim("c", "+5"), R::BadNumber, "c"},
      {"a minus sign", Claim("c", "-5"), R::BadNumber, "c"},
      {"a leading zero", Claim("c", "05"), R::BadNumber, "c"},
      {"an empty number", Claim("c", ""), R::BadNumber, "c"},
      {"a space", Claim("c", " 5"), R::BadNumber, "c"},
      {"a trailing letter", Claim("c", "5x"), R::BadNumber, "c"},
      {"hex", Claim("c", "0x5"), R::BadNumber, "c"},
      {"one past 64 bits", Claim("c", "18446744073709551616"), R::BadNumber, "c"},
      {"far past 64 bits", Claim("c", "99999999999999999999999"), R::BadNumber, "c"},
      {"a node id of zero", Claim("n", "0000000000000000"), R::BadNode, "n"},
      {"a node id in capitals", Claim("n", "0123456789ABCDEF"), R::BadNode, "n"},
      {"a short node id", Claim("n", "123456789abcdef"), R::BadNode, "n"},
      {"a long node id", Claim("n", "00123456789abcdef"), R::BadNode, "n"},
      {"a node id with a sign", Claim("n", "+123456789abcdef"), R::BadNode, "n"},
      {"a node id that is no hex", Claim("n", "0123456789abcdeg"), R::BadNode, "n"},
      {"a gone of node zero",
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "1"}, {"k", "gone"}, {"g", "0000000000000000"}},
       R::BadNode, "g"},
      {"a gone of a bad node id",
       {{"v", "1"}, {"n", "0123456789abcdef"}, {"s", "1"}, {"k", "gone"}, {"g", "x"}},
       R::BadNode, "g"},
  };
  const TClusterEntryLimits limits;
  for (const TBad& entry : bad) {
    SCOPED_TRACE(entry.name);
    const TClusterDecoded decoded = TClusterEntry::Decode(entry.fields, limits);
    // Nothing below reads the entry, so a failure here need not stop the remaining cases.
    EXPECT_FALSE(decoded);
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(decoded.refusal, (TClusterRefusal{entry.reason, entry.field})) << decoded.refusal.Text();
  }
}

TEST(ClusterEntryTest, ValuesUpToTheirLimitsPassAndOneByteMoreIsRefused) {
  // Three different limits, so a field held to the wrong one shows: a text of 10 bytes would be
  // refused under either of the others.
  const TClusterEntryLimits limits{.maxTextBytes = 10, .maxUserIDBytes = 4, .maxNameBytes = 6};
  struct TCase {
    // A plain function pointer is enough, since the lambdas capture nothing; kNode is a constant
    // at namespace scope.
    TClusterEntry (*make)(const std::string& value);
    std::size_t limit;
    const char* field;
  };
  // Each maker leaves its other strings empty, so only the field under test comes near a limit.
  // The user ID limit is tried in both a relay and a claim.
  const std::vector<TCase> cases = {
      {[](const std::string& v) { return Numbered(TClusterEntry::Relay(kNode, 1, TRoute::All, "", v), 1); }, 10, "t"},
      {[](const std::string& v) { return Numbered(TClusterEntry::Relay(kNode, 1, TRoute::User, v, ""), 1); }, 4, "u"},
      {[](const std::string& v) { return Numbered(TClusterEntry::Claim(kNode, 1, v, ""), 1); }, 4, "u"},
      {[](const std::string& v) { return Numbered(TClusterEntry::Claim(kNode, 1, "", v), 1); }, 6, "m"},
      {[](const std::string& v) { return Numbered(TClusterEntry::Up(kNode, v), 1); }, 6, "a"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.field);
    const TClusterEntry fits = c.make(std::string(c.limit, 'x'));
    // A value of exactly the limit must pass: four bytes for a user ID, for example.
    const TClusterDecoded decoded = TClusterEntry::Decode(fits.Encode(), limits);
    ASSERT_TRUE(decoded) << decoded.refusal.Text();
    EXPECT_EQ(*decoded.entry, fits);
    // Encode knows no limits and writes the longer value without throwing; the refusal is the
    // decoder's. For the text this is 11 bytes against 10, giving TooLong on t.
    const TClusterDecoded over = TClusterEntry::Decode(c.make(std::string(c.limit + 1, 'x')).Encode(), limits);
    EXPECT_FALSE(over);
    EXPECT_EQ(over.refusal, (TClusterRefusal{TClusterRefusalReason::TooLong, c.field}));
  }
}

}  // namespace
