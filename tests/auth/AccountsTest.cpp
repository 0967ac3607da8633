/*
 * Feeds small account files to TAccounts and checks what it holds, what it warns about and what it
 * rejects, then checks the password hashing and the string type that wipes its memory.
 * Table-driven cases carry an input text and its expected result; one test body per table runs
 * them. Weak hashes have two paths: by default they are kept with a warning, and with
 * TWeakHashes::kRefuse they raise ConfigError. Parsing tests use hashes put together from a fixed
 * salt and digest, while tests that expect a password to match use HashPassword or the hashes of
 * another tool.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/Accounts.h"
#include "auth/WipedString.h"
#include "ops/ShellOptions.h"
#include "tests/support/ToolHashes.h"

namespace {

// A salt of 16 bytes and a digest of 32, as libsodium makes them.
constexpr const char* kSalt = "c29tZXNhbHRzb21lc2FsdA";
// 43 characters without padding carry 258 bits, two more than 32 bytes need, so the last character
// must leave its two low bits zero. The StrayBitsInTheLastCharacter case below depends on that.
constexpr const char* kDigest = "CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";

// Puts the costs into the text without computing anything: salt and digest stay the same whatever
// the costs are. That is enough for tests of the parser, but not for a test that expects a
// password to match.
std::string Hash(unsigned memoryKiB, unsigned passes, unsigned lanes = 1) {
  return "$argon2id$v=19$m=" + std::to_string(memoryKiB) + ",t=" + std::to_string(passes) +
         ",p=" + std::to_string(lanes) + "$" + kSalt + "$" + kDigest;
}

// Exactly on an accepted minimum, so it passes even with weak hashes refused, while one KiB or one
// pass less makes it too weak.
const std::string kHash = Hash(19456, 2);
// 127 characters, the most that libsodium reads: a salt of 23 and a digest
// of 72.
const std::string kLongestHash =
    "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(kSalt) + "A$" + kDigest + std::string(29, 'A');
// 128: a digest of 74.
const std::string kTooLongHash =
    "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(kSalt) + "$" + kDigest + std::string(31, 'A');
// Also on a minimum, but different from kHash, so a lookup that returned another user's hash would
// show.
const std::string kOtherHash = Hash(47104, 1);

// The name becomes part of the test's name, so it must be unique in its table and made of letters,
// digits and underscores. The pairs are the user IDs and hashes that must come out of the text.
struct GoodCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> accounts;
};

// GoogleTest finds this overload through the namespace of the argument's type, so it has to stay
// beside the struct. Without it a failure would dump the raw bytes of the case.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class AccountsFile : public testing::TestWithParam<GoodCase> {};

// The size check is what catches surplus accounts; the loop alone would miss them, since it looks
// up expected users only.
TEST_P(AccountsFile, HoldsEveryAccountAndNothingElse) {
  const TAccounts accounts = TAccounts::Parse(GetParam().text, "accounts");
  EXPECT_EQ(accounts.Size(), GetParam().accounts.size());
  for (const auto& [userID, hash] : GetParam().accounts) {
    const std::string* found = accounts.Find(userID);
    // Must be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(found, nullptr) << userID;
    EXPECT_EQ(*found, hash) << userID;
  }
}

// The blanks around a line are trimmed, but the colon ends the user ID, so "bob :" names a user
// with a trailing space. A # starts a comment at the beginning of a line only, which is why
// "a#b=c" is a user ID. Bytes above 0x7F are accepted in one as they stand.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountsFile,
    testing::Values(
        GoodCase{"Empty", "", {}},
        GoodCase{"OnlyCommentsAndBlanks", "# accounts\n\n   \n\t\r\n#alice:" + kHash + "\n", {}},
        GoodCase{"OneLine", "alice:" + kHash + "\n", {{"alice", kHash}}},
        GoodCase{"NoFinalNewline", "alice:" + kHash, {{"alice", kHash}}},
        GoodCase{"CommentsBetween",
                 "# first\nalice:" + kHash + "\n\n# second\nbob:" + kOtherHash + "\n",
                 {{"alice", kHash}, {"bob", kOtherHash}}},
        GoodCase{
            "CrlfLines", "alice:" + kHash + "\r\nbob:" + kOtherHash + "\r\n", {{"alice", kHash}, {"bob", kOtherHash}}},
        GoodCase{"BlanksAroundTheLine", " \t alice:" + kHash + " \t\r\n", {{"alice", kHash}}},
        GoodCase{"CaseMatters",
                 "alice:" + kHash + "\nAlice:" + kOtherHash + "\n",
                 {{"alice", kHash}, {"Alice", kOtherHash}}},
        GoodCase{"AnyPrintableBytes",
                 "Jane Doe:" + kHash + "\na#b=c:" + kHash + "\n\xEA\xB9\x80\xEC\xB2\xA0\xEC\x88\x98:" + kHash + "\n",
                 {{"Jane Doe", kHash}, {"a#b=c", kHash}, {"\xEA\xB9\x80\xEC\xB2\xA0\xEC\x88\x98", kHash}}},
        GoodCase{"TrailingSpaceOfTheUserIDIsItsOwn", "bob :" + kHash + "\n", {{"bob ", kHash}}},
        // Each of OWASP's configurations, exactly at its minimum.
        GoodCase{"Minimum47104x1", "a:" + Hash(47104, 1) + "\n", {{"a", Hash(47104, 1)}}},
        GoodCase{"Minimum19456x2", "a:" + Hash(19456, 2) + "\n", {{"a", Hash(19456, 2)}}},
        GoodCase{"Minimum12288x3", "a:" + Hash(12288, 3) + "\n", {{"a", Hash(12288, 3)}}},
        GoodCase{"Minimum9216x4", "a:" + Hash(9216, 4) + "\n", {{"a", Hash(9216, 4)}}},
        GoodCase{"Minimum7168x5", "a:" + Hash(7168, 5) + "\n", {{"a", Hash(7168, 5)}}},
        GoodCase{"AboveTheMinimumWithLanes", "a:" + Hash(65536, 3, 4) + "\n", {{"a", Hash(65536, 3, 4)}}},
        GoodCase{"LongestHash", "a:" + kLongestHash + "\n", {{"a", kLongestHash}}},
        GoodCase{"FewMorePassesThanARowNeeds", "a:" + Hash(7168, 9) + "\n", {{"a", Hash(7168, 9)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The near misses differ in case, by one character more or less, or are empty, so neither a prefix
// match nor a case-blind one gets through.
TEST(AccountsFileTest, FindIsByteExact) {
  const TAccounts accounts = TAccounts::Parse("alice:" + kHash + "\n", "accounts");
  EXPECT_NE(accounts.Find("alice"), nullptr);
  for (const char* other : {"Alice", "alice ", "alic", "alicee", ""}) EXPECT_EQ(accounts.Find(other), nullptr) << other;
  // The explicit length of 6 keeps the NUL byte in the view. Built from the bare literal it would
  // end at "alice" and match.
  EXPECT_EQ(accounts.Find(std::string_view("alice\0", 6)), nullptr);
}

TEST(AccountsFileTest, LineOfNamesTheLineThatHoldsTheUser) {
  const TAccounts accounts = TAccounts::Parse("# c\n\nalice:" + kHash + "\nbob:" + kHash + "\n", "accounts");
  EXPECT_EQ(accounts.LineOf("alice"), 3u);
  EXPECT_EQ(accounts.LineOf("bob"), 4u);
  EXPECT_EQ(accounts.LineOf("carol"), 0u);
}

// Lookups must still work once the contents have changed owner, by construction and by assignment.
// The target of the assignment starts out with bob, who must be gone afterwards.
TEST(AccountsFileTest, AMovedSetKeepsItsAccounts) {
  TAccounts accounts = TAccounts::Parse("alice:" + kHash + "\n", "accounts");
  TAccounts moved(std::move(accounts));
  ASSERT_NE(moved.Find("alice"), nullptr);
  EXPECT_EQ(*moved.Find("alice"), kHash);
  TAccounts assigned = TAccounts::Parse("bob:" + kOtherHash + "\n", "accounts");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.Size(), 1u);
  EXPECT_EQ(assigned.Find("bob"), nullptr);
  ASSERT_NE(assigned.Find("alice"), nullptr);
  EXPECT_EQ(*assigned.Find("alice"), kHash);
}

// The message is the expected beginning of the error, not always its whole text.
struct BadCase {
  const char* name;
  std::string text;
  std::string message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class AccountsFileError : public testing::TestWithParam<BadCase> {};

// Weak hashes refused, so that every row is a bad line (the rows of Costs
// are only with that setting).
TEST_P(AccountsFileError, NamesTheLineAndNeverShowsTheHash) {
  // Getting past Parse is itself the failure, hence ADD_FAILURE. An exception of another type
  // leaves the test body and GoogleTest reports it.
  try {
    TAccounts::Parse(GetParam().text, "accounts", TWeakHashes::kRefuse);
    ADD_FAILURE() << "no ConfigError";
  } catch (const ConfigError& error) {
    const std::string message = error.what();
    // Compares as many characters as are expected. A message that is too short yields a shorter
    // string and fails as well.
    EXPECT_EQ(message.substr(0, GetParam().message.size()), GetParam().message);
    // The first eight characters of salt and digest are searched for too, so that a shortened
    // excerpt of the hash is also caught. The search is case-sensitive: the "Argon2id" in the
    // error text does not trip over "argon2".
    for (const char* part : {kSalt, kDigest, "argon2", "CTFhFdXP", "c29tZXNh"})
      EXPECT_EQ(message.find(part), std::string::npos) << message;
  }
}

const std::string kNotHash = "accounts:1: not an Argon2id hash";
// Stops at the parenthesis, so these cases do not depend on the list of minimums;
// TheMinimumMessageListsEveryConfiguration checks the full text.
const std::string kBelow = "accounts:1: hash parameters below the minimum (";
const std::string kBadUser = "accounts:1: invalid user ID";
// Built from kHash at start-up. Globals of one file are initialised from top to bottom, so this
// must stay below it.
const std::string kGood = "alice:" + kHash + "\n";

std::string Line(const std::string& hash) { return "alice:" + hash + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Lines, AccountsFileError,
    testing::Values(BadCase{"NoColon", "alice\n", "accounts:1: expected UserID:HASH"},
                    BadCase{"OnlyAHash", kHash + "\n", "accounts:1: expected UserID:HASH"},
                    BadCase{"LineNumberCountsCommentsAndBlanks", "# c\n\n" + kGood + "bob\n",
                            "accounts:4: expected UserID:HASH"},
                    BadCase{"LineNumberWithCrlf", kGood + "\r\n\r\nbob\r\n", "accounts:4: expected UserID:HASH"},
                    BadCase{"Duplicate", kGood + "# again\nalice:" + kOtherHash + "\n",
                            "accounts:3: duplicate user ID: alice (first on line 1)"},
                    BadCase{"DuplicateAfterTrimming", kGood + "  alice:" + kHash + "\r\n",
                            "accounts:2: duplicate user ID: alice (first on line 1)"},
                    BadCase{"FirstBadLineWins", "bob\n" + kGood + kGood, "accounts:1: expected UserID:HASH"}),
    [](const auto& info) { return std::string(info.param.name); });

// Control characters inside a user ID are refused, even the tab and carriage return that are
// trimmed at the ends of a line. The Nul case needs its length of 7, or the string would stop
// after "al" and have no colon.
INSTANTIATE_TEST_SUITE_P(UserIDs, AccountsFileError,
                         testing::Values(BadCase{"Empty", ":" + kHash + "\n", kBadUser},
                                         BadCase{"Tab", "al\tice:" + kHash + "\n", kBadUser},
                                         BadCase{"Escape", "al\x1b[31mice:" + kHash + "\n", kBadUser},
                                         BadCase{"Delete", "al\x7fice:" + kHash + "\n", kBadUser},
                                         BadCase{"Nul", std::string("al\0ice:", 7) + kHash + "\n", kBadUser},
                                         BadCase{"CarriageReturnInside", "al\rice:" + kHash + "\n", kBadUser}),
                         [](const auto& info) { return std::string(info.param.name); });

// Changes the first occurrence only. If the text does not contain it, find gives npos and replace
// throws std::out_of_range, so a mistyped case cannot pass unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// Most cases spoil one part of kHash. 4294967296 is 2^32, one more than 32 bits hold. "AB" makes
// the digest 45 characters, and the one left over after 11 groups of four has too few bits for a
// byte. Ending in d, value 29, instead of c, value 28, sets a bit that belongs to no byte. The
// short salt is 7 bytes where libsodium wants 8, the short digest 15 where it wants 16. 10000
// lanes need 80000 KiB, at 8 KiB a lane, and have 47104.
INSTANTIATE_TEST_SUITE_P(
    Hashes, AccountsFileError,
    testing::Values(BadCase{"Missing", "alice:\n", kNotHash}, BadCase{"Plain", "alice:hunter2\n", kNotHash},
                    BadCase{"Argon2i", Line(Replaced(kHash, "argon2id", "argon2i")), kNotHash},
                    BadCase{"Argon2d", Line(Replaced(kHash, "argon2id", "argon2d")), kNotHash},
                    BadCase{"UpperCase", Line(Replaced(kHash, "argon2id", "ARGON2ID")), kNotHash},
                    BadCase{"OldVersion", Line(Replaced(kHash, "v=19", "v=16")), kNotHash},
                    BadCase{"NoVersion", Line(Replaced(kHash, "v=19$", "")), kNotHash},
                    BadCase{"NoLanes", Line(Replaced(kHash, ",p=1", "")), kNotHash},
                    BadCase{"FieldsSwapped", Line(Replaced(kHash, "m=19456,t=2", "t=2,m=19456")), kNotHash},
                    BadCase{"ExtraField", Line(Replaced(kHash, "p=1", "p=1,x=3")), kNotHash},
                    BadCase{"LeadingZero", Line(Replaced(kHash, "m=19456", "m=019456")), kNotHash},
                    BadCase{"MemoryPast32Bits", Line(Replaced(kHash, "m=19456", "m=4294967296")), kNotHash},
                    BadCase{"NoSalt", Line(Replaced(kHash, std::string(kSalt) + "$", "")), kNotHash},
                    BadCase{"NoDigest", Line(Replaced(kHash, std::string("$") + kDigest, "")), kNotHash},
                    BadCase{"EmptyDigest", Line(Replaced(kHash, kDigest, "")), kNotHash},
                    BadCase{"FieldAfterTheDigest", Line(kHash + "$"), kNotHash},
                    BadCase{"PaddedSalt", Line(Replaced(kHash, kSalt, std::string(kSalt) + "==")), kNotHash},
                    BadCase{"PaddedDigest", Line(kHash + "="), kNotHash},
                    BadCase{"UrlSafeAlphabet", Line(Replaced(kHash, "c29t", "c2-_")), kNotHash},
                    BadCase{"SpaceBeforeTheHash", Line(" " + kHash), kNotHash},
                    BadCase{"BlankInside", Line(Replaced(kHash, "$c29t", "$ c29t")), kNotHash},
                    BadCase{"DigestLengthNoBase64Has", Line(Replaced(kHash, kDigest, std::string(kDigest) + "AB")),
                            kNotHash},
                    BadCase{"StrayBitsInTheLastCharacter", Line(Replaced(kHash, "GRPPc", "GRPPd")), kNotHash},
                    // Well formed, but what libsodium refuses to decode.
                    BadCase{"SaltTooShort", Line(Replaced(kHash, kSalt, "c29tZXNhbA")), kNotHash},
                    BadCase{"DigestTooShort", Line(Replaced(kHash, kDigest, "CTFhFdXPJO1aFaMaO6Mm")), kNotHash},
                    BadCase{"TooManyLanesForTheMemory", Line(Hash(47104, 1, 10000)), kNotHash},
                    BadCase{"LongerThanLibsodiumReads", Line(kTooLongHash), kNotHash}),
    [](const auto& info) { return std::string(info.param.name); });

// A hash must reach the memory and the passes of one and the same row. In RowsDoNotMix, 7168 KiB
// is enough with 5 passes, but 4 passes need 9216. Likewise 19456 KiB with one pass is held to the
// 47104 of that row. Zero passes or lanes fall below the minimum however much memory there is, and
// are not reported as a malformed hash.
INSTANTIATE_TEST_SUITE_P(Costs, AccountsFileError,
                         testing::Values(BadCase{"Below47104x1", Line(Hash(47103, 1)), kBelow},
                                         BadCase{"Below19456x2InMemory", Line(Hash(19455, 2)), kBelow},
                                         BadCase{"Below19456x2InPasses", Line(Hash(19456, 1)), kBelow},
                                         BadCase{"Below12288x3", Line(Hash(12287, 3)), kBelow},
                                         BadCase{"Below9216x4", Line(Hash(9215, 4)), kBelow},
                                         BadCase{"Below7168x5", Line(Hash(7167, 5)), kBelow},
                                         BadCase{"RowsDoNotMix", Line(Hash(7168, 4)), kBelow},
                                         BadCase{"HugeMemoryNoPasses", Line(Hash(4000000, 0)), kBelow},
                                         BadCase{"NoLanes", Line(Hash(19456, 2, 0)), kBelow},
                                         BadCase{"LineNumber", kGood + Line(Hash(8, 1)),
                                                 "accounts:2: hash parameters below the minimum ("}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AccountsFileTest, TheMinimumMessageListsEveryConfiguration) {
  try {
    TAccounts::Parse(Line(Hash(1024, 1)), "accounts", TWeakHashes::kRefuse);
    ADD_FAILURE() << "no ConfigError";
  } catch (const ConfigError& error) {
    // Compares the whole text, so a change to the minimums or to their order has to be made here
    // too.
    EXPECT_STREQ(error.what(),
                 "accounts:1: hash parameters below the minimum (m=47104,t=1 or m=19456,t=2 or m=12288,t=3 or "
                 "m=9216,t=4 or m=7168,t=5, p>=1)");
  }
}

// The hash must be below every minimum yet still usable; the parameters are written as the warning
// shows them.
struct WeakCase {
  const char* name;
  std::string hash;
  std::string parameters;
};

void PrintTo(const WeakCase& c, std::ostream* os) { *os << c.name; }

class AccountsWeakHash : public testing::TestWithParam<WeakCase> {};

// By default a hash below every minimum is kept as it is, behind a warning
// that names its line, its user and its parameters, never the hash; with
// weak hashes refused it is a bad line.
TEST_P(AccountsWeakHash, IsKeptWithAWarningOrRefusedWhenAsked) {
  const std::string text = "alice:" + kHash + "\n# tool-made\nbob:" + GetParam().hash + "\n";
  const TAccounts accounts = TAccounts::Parse(text, "accounts");
  ASSERT_NE(accounts.Find("bob"), nullptr);
  EXPECT_EQ(*accounts.Find("bob"), GetParam().hash);
  EXPECT_EQ(accounts.Warnings(),
            std::vector<std::string>{"accounts:3: bob: hash parameters " + GetParam().parameters +
                                     " below the minimum; verified as they are"});
  try {
    TAccounts::Parse(text, "accounts", TWeakHashes::kRefuse);
    ADD_FAILURE() << "no ConfigError";
  } catch (const ConfigError& error) {
    // Replacing ":1:" by ":3:" keeps the length, so cutting the message to the size of kBelow
    // still fits.
    EXPECT_EQ(std::string(error.what()).substr(0, kBelow.size()), Replaced(kBelow, ":1:", ":3:"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Costs, AccountsWeakHash,
    testing::Values(WeakCase{"ToolDefault", support::kToolDefaultHash, "m=4096,t=3,p=1"},
                    WeakCase{"Tool8192x1", support::kTool8192x1Hash, "m=8192,t=1,p=1"},
                    WeakCase{"ToolTwoLanes", support::kToolTwoLanesHash, "m=4096,t=2,p=2"},
                    WeakCase{"JustBelow19456x2", Hash(19455, 2), "m=19455,t=2,p=1"},
                    WeakCase{"LibsodiumsLeastMemory", Hash(8, 1), "m=8,t=1,p=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Argon2 cannot run without a pass or a lane, nor libsodium with less
// memory than 8 KiB a lane: such hashes are refused whatever the setting.
TEST(AccountsFileTest, HashesThatCannotBeVerifiedAreRefusedEvenWhenWeakOnesAreNot) {
  // The first two lack a pass or a lane and count as below the minimum. The others lack memory and
  // count as no hash at all: 7 KiB for one lane that needs 8, and 15 KiB for two that need 16.
  for (const auto& [hash, message] : std::vector<std::pair<std::string, std::string>>{
           {Hash(19456, 0), kBelow}, {Hash(19456, 2, 0), kBelow}, {Hash(7, 1), kNotHash}, {Hash(15, 1, 2), kNotHash}}) {
    try {
      // No third argument, so the lenient default is in force and the refusal does not come from
      // kRefuse.
      TAccounts::Parse(Line(hash), "accounts");
      ADD_FAILURE() << hash << ": no ConfigError";
    } catch (const ConfigError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, message.size()), message) << hash;
    }
  }
}

// The file's warnings name a user ID as the log shows it.
TEST(AccountsFileTest, AWeakHashsWarningQuotesItsUserID) {
  // The user ID is a, one backslash and b. The warning writes the backslash as \x5c, four
  // characters, which makes the compared beginning 19 characters long.
  const TAccounts accounts = TAccounts::Parse("a\\b:" + Hash(4096, 3) + "\n", "accounts");
  ASSERT_EQ(accounts.Warnings().size(), 1u);
  EXPECT_EQ(accounts.Warnings()[0].substr(0, 19), "accounts:1: a\\x5cb:");
}

class AccountsFileOnDisk : public testing::Test {
 protected:
  // The process ID keeps test processes that run side by side from sharing a file.
  void SetUp() override { path_ = testing::TempDir() + "accounts-test-" + std::to_string(getpid()); }
  // The result is ignored because a test may not have created the file.
  void TearDown() override { unlink(path_.c_str()); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Load opens it. Opening replaces earlier contents, and binary mode leaves line ends
  // as given.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string path_;
};

TEST_F(AccountsFileOnDisk, LoadReadsTheFileAndNamesItInErrors) {
  Write(kGood);
  const TAccounts accounts = TAccounts::Load(path_);
  ASSERT_NE(accounts.Find("alice"), nullptr);
  EXPECT_EQ(*accounts.Find("alice"), kHash);

  Write(kGood + "bob\n");
  try {
    TAccounts::Load(path_);
    ADD_FAILURE() << "no ConfigError";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), path_ + ":2: expected UserID:HASH");
  }
}

TEST_F(AccountsFileOnDisk, AFileThatCannotBeReadIsAConfigError) {
  // Nothing has written path_ in this test, so it does not exist. The directory covers a path that
  // exists but has no bytes to read. The reasons are the system's own error texts.
  for (const auto& [path, why] :
       {std::pair{path_, "No such file or directory"}, std::pair{testing::TempDir(), "Is a directory"}}) {
    try {
      TAccounts::Load(path);
      ADD_FAILURE() << "no ConfigError for " << path;
    } catch (const ConfigError& error) {
      EXPECT_EQ(std::string(error.what()), path + ": cannot read: " + why);
    }
  }
}

TEST(PasswordHashTest, AHashVerifiesItsPasswordOnly) {
  const std::string password = "correct horse battery staple";
  const std::string hash = HashPassword(password);
  // New hashes get the cost of 19456 KiB and 2 passes, one of the accepted minimums, so they cause
  // no warning in an accounts file.
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
  EXPECT_EQ(hash.find(password), std::string::npos);
  EXPECT_TRUE(VerifyPassword(hash, password));
  // The last view is empty and has a null data pointer, so VerifyPassword must cope with that as
  // well as with near misses.
  for (const std::string_view wrong :
       {std::string_view("correct horse battery stapl"), std::string_view("correct horse battery staple "),
        std::string_view("Correct horse battery staple"), std::string_view()})
    EXPECT_FALSE(VerifyPassword(hash, wrong)) << wrong;
}

// Hashes of another tool, below the minimum, verify at the cost they carry.
TEST(PasswordHashTest, AToolsWeakHashesVerifyAsTheyAre) {
  // The cost comes from the hash text and not from what HashPassword uses now, so old or foreign
  // hashes go on working.
  for (const char* hash : {support::kToolDefaultHash, support::kTool8192x1Hash, support::kToolTwoLanesHash}) {
    EXPECT_TRUE(VerifyPassword(hash, support::kToolPassword)) << hash;
    EXPECT_FALSE(VerifyPassword(hash, "pass words")) << hash;
  }
}

TEST(PasswordHashTest, TheWholePasswordCountsPastANulByte) {
  // Nine bytes, the NUL included. Code that stopped at the NUL would hash just "pass" and then
  // accept it below.
  const std::string_view password("pass\0word", 9);
  const std::string hash = HashPassword(password);
  EXPECT_TRUE(VerifyPassword(hash, password));
  EXPECT_FALSE(VerifyPassword(hash, "pass"));
}

// Equal passwords must give different texts, since the salt is new for each call. Both texts then
// go through Parse and are verified as read back, so the format written is one the parser takes.
TEST(PasswordHashTest, EveryHashHasItsOwnSaltAndPassesTheFileCheck) {
  const std::string first = HashPassword("secret");
  const std::string second = HashPassword("secret");
  EXPECT_NE(first, second);
  const TAccounts accounts = TAccounts::Parse("alice:" + first + "\nbob:" + second + "\n", "accounts");
  ASSERT_NE(accounts.Find("alice"), nullptr);
  EXPECT_TRUE(VerifyPassword(*accounts.Find("alice"), "secret"));
  EXPECT_TRUE(VerifyPassword(*accounts.Find("bob"), "secret"));
}

// Nothing at all, a bare prefix, a hash cut off inside its salt, and one of 183 characters, well
// past the 127 that libsodium reads. The answer must be false, not an exception.
TEST(PasswordHashTest, AMalformedHashVerifiesNothing) {
  for (const std::string& hash :
       {std::string(), std::string("$argon2id$"), kHash.substr(0, 40), kHash + kDigest + kDigest})
    EXPECT_FALSE(VerifyPassword(hash, "secret")) << hash;
}

// The login pool verifies on several threads at once.
TEST(PasswordHashTest, VerifiesOnManyThreadsAtOnce) {
  const std::string hash = HashPassword("secret");
  // Each thread writes its own elements. These are int because std::vector<bool> packs neighbours
  // into shared words, and writing those from several threads would be a data race. A leftover -1
  // would mean a check that stored no result.
  std::vector<int> right(4, -1), wrong(4, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < right.size(); ++i)
    threads.emplace_back([&, i] {
      right[i] = VerifyPassword(hash, "secret");
      wrong[i] = VerifyPassword(hash, "secreT");
    });
  // Joining makes the threads' writes visible here, so the results may be read without a lock.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right, std::vector<int>(4, 1));
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The pieces are appended in order, so their number and sizes decide how often the text has to
// grow.
struct WipedCase {
  const char* name;
  std::vector<std::string> pieces;
};

void PrintTo(const WipedCase& c, std::ostream* os) { *os << c.name; }

class WipedStringKeeps : public testing::TestWithParam<WipedCase> {};

// Growing and moving copy the bytes to new buffers before wiping the old.
TEST_P(WipedStringKeeps, ItsTextThroughGrowthAndMoves) {
  // A plain string takes the same pieces and serves as the reference.
  std::string expected;
  TWipedString text;
  for (const std::string& piece : GetParam().pieces) {
    text.Append(piece);
    expected += piece;
  }
  EXPECT_EQ(text.Str(), expected);
  TWipedString moved(std::move(text));
  EXPECT_EQ(moved.Str(), expected);
  // A moved-from std::string has unspecified contents; here the source must be empty, so that no
  // copy of the text stays behind in it.
  EXPECT_TRUE(text.Empty());
  // Starts with a long text of its own, so the assignment has to replace a buffer already in use.
  TWipedString assigned("something else, long enough to live on the heap");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.Str(), expected);
  EXPECT_TRUE(moved.Empty());
}

// The two pieces of ten make 20 characters, more than the 15 that libstdc++ keeps inside a string,
// so the second one forces a move to the heap. ManyGrowths reaches 1600 bytes in steps of 16. The
// NUL pieces carry explicit lengths and make 4 bytes, all of which must survive.
INSTANTIATE_TEST_SUITE_P(Cases, WipedStringKeeps,
                         testing::Values(WipedCase{"Nothing", {}}, WipedCase{"Short", {"pw"}},
                                         WipedCase{"ShortPieces", {"a", "b", "c"}},
                                         WipedCase{"PastTheInlineBuffer", {"0123456789", "abcdefghij"}},
                                         WipedCase{"ManyGrowths", std::vector<std::string>(100, "0123456789abcdef")},
                                         WipedCase{"NulBytes", {std::string("a\0b", 3), std::string("\0", 1)}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
