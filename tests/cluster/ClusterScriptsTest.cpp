// The Lua scripts against a real redis-server: Redis's copy of the
// directory, kept by the append script, must stay the directory that
// applying the same entries in C++ gives, and the stream must replay to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/ClusterDirectory.h"
#include "cluster/ClusterScripts.h"
#include "cluster/ClusterSnapshot.h"
#include "tests/cluster/DirectoryText.h"
#include "tests/support/RedisClient.h"
#include "tests/support/RedisServer.h"

namespace {

using namespace std::string_literals;
using cluster_test::DirectoryText;
using Reply = support::RedisReply;

const std::string kStream = "{chat}:stream";
const std::string kDirectory = "{chat}:directory";
const std::string kByNode = "{chat}:sessions";

std::string Text(const redisReply& reply) { return std::string(reply.str, reply.len); }

class ClusterScriptsTest : public testing::Test {
 protected:
  void SetUp() override {
    appendSha_ = Load(ClusterScripts::kAppend);
    snapshotSha_ = Load(ClusterScripts::kSnapshot);
  }

  std::string Load(std::string_view script) {
    const Reply reply = redis_.Command({"SCRIPT", "LOAD", std::string(script)});
    EXPECT_EQ(reply->type, REDIS_REPLY_STRING) << (reply->str ? reply->str : "");
    return Text(*reply);
  }

  // The fields as a writer sends them, numbered in the order written.
  TClusterFields Fields(TClusterEntry entry) {
    entry.sequence = ++sequence_;
    return entry.Encode();
  }

  Reply Eval(const TClusterEntry& entry, const std::string& minID) {
    std::vector<std::string> args = {"EVALSHA", appendSha_, std::to_string(ClusterScripts::kAppendKeys),
                                     kStream, kDirectory, kByNode, minID};
    for (auto& [name, value] : Fields(entry)) {
      args.push_back(name);
      args.push_back(value);
    }
    return redis_.Command(args);
  }

  // The new entry's id, or "" when the script added none.
  std::string Append(const TClusterEntry& entry, const std::string& minID = "0") {
    const Reply reply = Eval(entry, minID);
    if (reply->type == REDIS_REPLY_NIL) return "";
    EXPECT_EQ(reply->type, REDIS_REPLY_STRING) << (reply->str ? reply->str : "");
    return reply->type == REDIS_REPLY_STRING ? Text(*reply) : "";
  }

  // Relays go into the stream as they are.
  std::string Relay(const TClusterEntry& entry) {
    std::vector<std::string> args = {"XADD", kStream, "*"};
    for (auto& [name, value] : Fields(entry)) {
      args.push_back(name);
      args.push_back(value);
    }
    const Reply reply = redis_.Command(args);
    EXPECT_EQ(reply->type, REDIS_REPLY_STRING);
    return Text(*reply);
  }

  TClusterSnapshot Snapshot() {
    const Reply reply =
        redis_.Command({"EVALSHA", snapshotSha_, std::to_string(ClusterScripts::kSnapshotKeys), kStream, kDirectory});
    EXPECT_EQ(reply->type, REDIS_REPLY_ARRAY) << (reply->str ? reply->str : "");
    std::vector<std::string_view> strings;
    for (std::size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i < reply->elements; ++i) {
      EXPECT_EQ(reply->element[i]->type, REDIS_REPLY_STRING) << "at " << i;
      strings.emplace_back(reply->element[i]->str, reply->element[i]->len);
    }
    return TClusterSnapshot::Parse(strings);
  }

  // The stream from its first entry: ids and decoded entries.
  std::vector<std::pair<std::string, TClusterEntry>> ReadStream() {
    std::vector<std::pair<std::string, TClusterEntry>> entries;
    std::string from = "-";
    for (;;) {
      const Reply reply = redis_.Command({"XRANGE", kStream, from, "+", "COUNT", "500"});
      EXPECT_EQ(reply->type, REDIS_REPLY_ARRAY);
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) return entries;
      for (std::size_t i = 0; i < reply->elements; ++i) {
        const redisReply& item = *reply->element[i];
        std::vector<TClusterFieldView> fields;
        const redisReply& pairs = *item.element[1];
        for (std::size_t j = 0; j + 1 < pairs.elements; j += 2) {
          fields.emplace_back(std::string_view(pairs.element[j]->str, pairs.element[j]->len),
                              std::string_view(pairs.element[j + 1]->str, pairs.element[j + 1]->len));
        }
        const TClusterDecoded decoded = TClusterEntry::Decode(fields, TClusterEntryLimits{});
        EXPECT_TRUE(decoded) << decoded.refusal.Text();
        if (decoded) entries.emplace_back(Text(*item.element[0]), *decoded.entry);
      }
      from = "(" + entries.back().first;
    }
  }

  long long Length() { return redis_.Command({"XLEN", kStream})->integer; }

  support::RedisServer server_;
  support::RedisClient redis_{server_.Port()};
  std::string appendSha_;
  std::string snapshotSha_;
  std::uint64_t sequence_ = 0;
};

// Entries drawn so that they meet: a few user IDs (bytes of every kind),
// a few nodes and connections. A node that goes is replaced by a new one,
// and a gone one still writes now and then. Most leaves are of sessions
// the directory holds, a displaced one's above all, as its leave follows.
class TEntrySource {
 public:
  explicit TEntrySource(std::uint32_t seed) : random_(seed) {
    for (int i = 0; i < 4; ++i) live_.push_back(NewNode());
  }

  TClusterEntry Next(const TClusterDirectory& directory) {
    const std::size_t roll = Pick(100);
    const std::uint64_t writer = Writer();
    const std::uint64_t c = Pick(6);
    if (roll < 45) {
      return TClusterEntry::Claim(writer, c, kUsers[Pick(kUsers.size())], kNames[Pick(kNames.size())]);
    }
    if (roll < 85) return Leave(directory, writer, c);
    if (roll < 94) return TClusterEntry::Up(writer, kNames[Pick(kNames.size())]);
    if (roll < 98) return TClusterEntry::Relay(writer, c, TRoute::User, kUsers[Pick(kUsers.size())], "Text=hi\r\n");
    // Gone: mostly of a live node, sometimes of one gone already.
    const bool again = !gone_.empty() && Pick(4) == 0;
    const std::size_t index = Pick(again ? gone_.size() : live_.size());
    const std::uint64_t goneNode = again ? gone_[index] : live_[index];
    if (!again) {
      gone_.push_back(goneNode);
      live_[index] = NewNode();
    }
    return TClusterEntry::Gone(writer, goneNode);
  }

 private:
  inline static const std::vector<std::string> kUsers = {"ann", "bob", "", "a\0b\x07\r\n"s, "\xff\xfe"};
  inline static const std::vector<std::string> kNames = {"", "Ann", "\xea\xb0\x80\0"s};

  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  TClusterEntry Leave(const TClusterDirectory& directory, std::uint64_t writer, std::uint64_t c) {
    std::vector<TClusterSession> sessions = directory.Sessions();
    if (sessions.empty() || Pick(4) == 0) return TClusterEntry::Leave(writer, c);
    std::vector<TClusterSession> displaced;
    for (const TClusterSession& session : sessions) {
      if (session.state == TClusterSessionState::Displaced) displaced.push_back(session);
    }
    if (!displaced.empty() && Pick(3) != 0) sessions = displaced;
    const TSessionRef ref = sessions[Pick(sessions.size())].ref;
    return TClusterEntry::Leave(ref.node, ref.connectionOrder);
  }

  std::uint64_t NewNode() {
    std::uint64_t node = 0;
    while (node == 0) node = random_();
    return node;
  }

  std::uint64_t Writer() {
    if (!gone_.empty() && Pick(10) == 0) return gone_[Pick(gone_.size())];
    return live_[Pick(live_.size())];
  }

  std::mt19937_64 random_;
  std::vector<std::uint64_t> live_;
  std::vector<std::uint64_t> gone_;
};

TEST_F(ClusterScriptsTest, RedisKeepsTheDirectoryThatTheEntriesGiveAndTheStreamReplaysToIt) {
  constexpr int kEntries = 3000;
  constexpr int kSnapshotEvery = 500;
  TEntrySource source(20270104);
  TClusterDirectory directory;
  std::string lastID = "0-0";
  int added = 0;
  int ignoredGones = 0;
  int departures = 0;
  int activations = 0;
  int displacedActive = 0;
  int displacedWaiting = 0;
  // What a node joining at each snapshot starts from.
  std::vector<std::pair<std::string, TClusterDirectory>> joins;

  for (int i = 1; i <= kEntries; ++i) {
    const TClusterEntry entry = source.Next(directory);
    if (entry.kind == TClusterEntryKind::Relay) {
      lastID = Relay(entry);
      ++added;
    } else {
      const bool repeatedGone = entry.kind == TClusterEntryKind::Gone && directory.IsGone(entry.goneNode);
      const std::string id = Append(entry);
      if (repeatedGone) {
        EXPECT_EQ(id, "") << "a gone of a node gone already, at entry " << i;
        ++ignoredGones;
      } else {
        EXPECT_NE(id, "") << "entry " << i;
        lastID = id;
        ++added;
      }
    }
    const TClusterChanges changes = directory.Apply(entry);
    departures += static_cast<int>(changes.departed.size());
    activations += static_cast<int>(changes.activated.size());
    for (const TClusterSession& session : changes.displaced) {
      ++(session.Announced() ? displacedActive : displacedWaiting);
    }

    if (i % kSnapshotEvery == 0) {
      SCOPED_TRACE("after entry " + std::to_string(i));
      const TClusterSnapshot snapshot = Snapshot();
      EXPECT_EQ(snapshot.lastID, lastID);
      const TClusterDirectory fromRedis(snapshot);
      ASSERT_EQ(fromRedis, directory) << "Redis:\n" << DirectoryText(fromRedis) << "C++:\n" << DirectoryText(directory);
      joins.emplace_back(snapshot.lastID, fromRedis);
    }
  }

  const auto stream = ReadStream();
  ASSERT_EQ(static_cast<int>(stream.size()), added);
  EXPECT_EQ(stream.back().first, lastID);
  TClusterDirectory replayed;
  for (const auto& [id, entry] : stream) replayed.Apply(entry);
  EXPECT_EQ(replayed, directory) << "replayed:\n" << DirectoryText(replayed) << "C++:\n" << DirectoryText(directory);

  // A node that joined at a snapshot and read the stream after its
  // position holds the same directory as those that read it all.
  for (auto& [position, joined] : joins) {
    SCOPED_TRACE("joined at " + position);
    auto after = std::find_if(stream.begin(), stream.end(), [&](const auto& item) { return item.first == position; });
    ASSERT_NE(after, stream.end());
    for (++after; after != stream.end(); ++after) joined.Apply(after->second);
    EXPECT_EQ(joined, directory);
  }

  // The draw met every case it is there for.
  EXPECT_GT(ignoredGones, 0);
  EXPECT_GT(departures, 0);
  EXPECT_GT(activations, 100);
  EXPECT_GT(displacedActive, 0);
  EXPECT_GT(displacedWaiting, 0);
  EXPECT_GT(directory.Users().size(), 0u);
}

TEST_F(ClusterScriptsTest, AnEmptyStreamSnapshotsAsNoEntryAndNoDirectory) {
  const TClusterSnapshot snapshot = Snapshot();
  EXPECT_EQ(snapshot.lastID, "0-0");
  EXPECT_EQ(TClusterDirectory(snapshot), TClusterDirectory());
}

TEST_F(ClusterScriptsTest, ARepeatedGoneAddsNothingAndARelayIsNoPresenceEntry) {
  ASSERT_NE(Append(TClusterEntry::Claim(0xa, 1, "ann", "")), "");
  ASSERT_NE(Append(TClusterEntry::Gone(0xb, 0xa)), "");
  EXPECT_EQ(Length(), 2);
  const Reply again = Eval(TClusterEntry::Gone(0xc, 0xa), "0");
  EXPECT_EQ(again->type, REDIS_REPLY_NIL);
  EXPECT_EQ(Length(), 2);

  const Reply relay = Eval(TClusterEntry::Relay(0xb, 1, TRoute::All, "", "x"), "0");
  EXPECT_EQ(relay->type, REDIS_REPLY_ERROR);
  EXPECT_EQ(Length(), 2);
}

TEST_F(ClusterScriptsTest, AppendsTrimTheStreamBelowTheGivenID) {
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) ids.push_back(Append(TClusterEntry::Up(0xa, std::to_string(i))));
  ASSERT_EQ(Length(), 600);
  const std::string keepFrom = ids[450];
  for (int i = 0; i < 10; ++i) ids.push_back(Append(TClusterEntry::Leave(0xa, 1), keepFrom));
  // Trimming is by whole nodes of the stream: some entries below the id
  // go, and none from it on.
  EXPECT_LT(Length(), 610);
  const Reply kept = redis_.Command({"XRANGE", kStream, keepFrom, "+"});
  EXPECT_EQ(kept->elements, 160u);
  // The directory is the one the entries gave all the same.
  const TClusterSnapshot snapshot = Snapshot();
  ASSERT_EQ(snapshot.nodes.size(), 1u);
  EXPECT_EQ(snapshot.nodes[0].name, "599");
}

}  // namespace
