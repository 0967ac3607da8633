// The shared order in a real redis-server, with two or three logs on one
// loop: what they append comes back to each in one order, a joining node
// starts from the directory the whole stream gives, and Redis going away,
// briefly or for good, with its data or without, ends as the TTL says.
// Cuts and stalls between one node and Redis go through a proxy of the
// test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "cluster/ClusterDirectory.h"
#include "cluster/RedisClusterLog.h"
#include "loop/EventLoop.h"
#include "tests/cluster/DirectoryText.h"
#include "tests/cluster/TcpProxy.h"
#include "tests/support/Descriptors.h"
#include "tests/support/LoopDriver.h"
#include "tests/support/RedisClient.h"
#include "tests/support/RedisServer.h"
#include "tests/tls/TestCertificate.h"

// For failures: what tells entries apart here.
static void PrintTo(const TClusterEntry& entry, std::ostream* out) {
  *out << "{n=" << ClusterNodeText(entry.node) << " s=" << entry.sequence << " k=" << static_cast<int>(entry.kind)
       << " c=" << entry.connectionOrder << " u=" << Log::Quote(entry.userID) << " t=" << Log::Quote(entry.text) << "}";
}

namespace {

using namespace std::chrono_literals;
using cluster_test::DirectoryText;
using cluster_test::TcpProxy;
using support::PumpFor;
using support::PumpUntil;
using support::RedisReply;
using testing::HasSubstr;

// Short, so that what waits for the TTL waits little.
constexpr std::uint32_t kTtlMs = 300;

// One log, and what it told.
class Node {
 public:
  Node(EventLoop& loop, TClusterSettings settings) : log_(loop, std::move(settings)) {
    log_.Start({.joined =
                    [this](TClusterDirectory directory) {
                      joins.push_back(std::move(directory));
                      ids.push_back(log_.Node());
                    },
                .entry = [this](const TClusterEntry& entry) { entries.push_back(entry); },
                .lost = [this](const std::string& why) { losses.push_back(why); }});
  }

  TRedisClusterLog& ClusterLog() { return log_; }
  bool Joined() const { return log_.Joined(); }

  void Relay(const std::string& text, std::uint64_t connection = 1) {
    log_.Append(TClusterEntry::Relay(log_.Node(), connection, TRoute::All, "", text));
  }
  void Claim(std::uint64_t connection, const std::string& user) {
    log_.Append(TClusterEntry::Claim(log_.Node(), connection, user, user + " N."));
  }
  void Leave(std::uint64_t connection) { log_.Append(TClusterEntry::Leave(log_.Node(), connection)); }

  // The entries read of the kinds the test appends, leaving out the ups
  // and gones the logs write themselves.
  std::vector<TClusterEntry> Written() const {
    std::vector<TClusterEntry> written;
    for (const TClusterEntry& entry : entries) {
      if (entry.kind != TClusterEntryKind::Up && entry.kind != TClusterEntryKind::Gone) written.push_back(entry);
    }
    return written;
  }
  // The gones read of node.
  std::size_t GonesOf(std::uint64_t node) const {
    return std::count_if(entries.begin(), entries.end(), [&](const TClusterEntry& entry) {
      return entry.kind == TClusterEntryKind::Gone && entry.goneNode == node;
    });
  }
  bool HasRelay(const std::string& text) const {
    return std::any_of(entries.begin(), entries.end(), [&](const TClusterEntry& entry) {
      return entry.kind == TClusterEntryKind::Relay && entry.text == text;
    });
  }

  std::vector<TClusterDirectory> joins;
  std::vector<std::uint64_t> ids;
  std::vector<TClusterEntry> entries;
  std::vector<std::string> losses;

 private:
  TRedisClusterLog log_;
};

class RedisClusterLogTest : public testing::Test {
 protected:
  void SetUp() override {
    Log::SetSink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override { Log::SetSink(nullptr); }

  TClusterSettings Settings(const std::string& name, int port, std::uint32_t ttlMs = kTtlMs) {
    TClusterSettings settings;
    settings.redis = TRedisUrl::Parse(std::string("redis://127.0.0.1:").append(std::to_string(port)));
    settings.node = name;
    settings.ttlMs = ttlMs;
    return settings;
  }

  Node& Add(const std::string& name, int port = 0, std::uint32_t ttlMs = kTtlMs) {
    nodes_.push_back(std::make_unique<Node>(loop_, Settings(name, port ? port : redis_.Port(), ttlMs)));
    return *nodes_.back();
  }

  testing::AssertionResult AllJoined() {
    return PumpUntil(loop_, [&] {
      return std::all_of(nodes_.begin(), nodes_.end(), [](const auto& node) { return node->Joined(); });
    });
  }

  // Every node has read the relay, once each is told to.
  testing::AssertionResult AllRead(const std::string& text) {
    return PumpUntil(loop_, [&] {
      return std::all_of(nodes_.begin(), nodes_.end(), [&](const auto& node) { return node->HasRelay(text); });
    });
  }

  // The stream from its start: ids and fields, as Redis holds it.
  std::vector<std::pair<std::string, TClusterFields>> Stream(const std::string& cluster = "chat") {
    const RedisReply reply = client_.Command({"XRANGE", std::string("{").append(cluster).append("}:stream"), "-", "+"});
    std::vector<std::pair<std::string, TClusterFields>> stream;
    for (std::size_t i = 0; i < reply->elements; ++i) {
      const redisReply& item = *reply->element[i];
      TClusterFields fields;
      const redisReply& pairs = *item.element[1];
      for (std::size_t j = 0; j + 1 < pairs.elements; j += 2) {
        fields.emplace_back(std::string(pairs.element[j]->str, pairs.element[j]->len),
                            std::string(pairs.element[j + 1]->str, pairs.element[j + 1]->len));
      }
      stream.emplace_back(std::string(item.element[0]->str, item.element[0]->len), std::move(fields));
    }
    return stream;
  }

  // The stream's entries decoded, copies and all.
  std::vector<TClusterEntry> StreamEntries() {
    std::vector<TClusterEntry> entries;
    for (const auto& [id, fields] : Stream()) {
      const TClusterDecoded decoded = TClusterEntry::Decode(fields, TClusterEntryLimits{});
      if (decoded) entries.push_back(*decoded.entry);
    }
    return entries;
  }

  std::size_t GonesInStream(std::uint64_t node) {
    const std::vector<TClusterEntry> entries = StreamEntries();
    return std::count_if(entries.begin(), entries.end(), [&](const TClusterEntry& entry) {
      return entry.kind == TClusterEntryKind::Gone && entry.goneNode == node;
    });
  }

  bool Logged(const std::string& text) const {
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // Declared first, so that it checks after everything else has gone.
  support::DescriptorLeakCheck leaks_;
  std::vector<std::string> log_;
  support::RedisServer redis_;
  support::RedisClient client_{redis_.Port()};
  EventLoop loop_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(RedisClusterLogTest, WhatEachNodeAppendsComesBackToAllInOneOrder) {
  Node& a = Add("a");
  Node& b = Add("b");
  Node& c = Add("c");
  ASSERT_TRUE(AllJoined());
  ASSERT_EQ(a.losses.size() + b.losses.size() + c.losses.size(), 0u);
  EXPECT_NE(a.ClusterLog().Node(), b.ClusterLog().Node());

  // Appended in the same turns, so that the three pipelines interleave in
  // Redis; relays and presence entries mixed in each.
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    for (Node* node : {&a, &b, &c}) {
      const std::uint64_t connection = static_cast<std::uint64_t>(i) + 1;
      std::string text = "Text=";
      text.append(std::to_string(i));
      node->Relay(text, connection);
      node->Claim(connection, std::string("u").append(std::to_string(i % 3)));
      if (i % 2) node->Leave(connection);
    }
    loop_.RunOnce(0);
  }
  // Each node's last: once all have come, everything has.
  a.Relay("end a");
  b.Relay("end b");
  c.Relay("end c");
  ASSERT_TRUE(AllRead("end a"));
  ASSERT_TRUE(AllRead("end b"));
  ASSERT_TRUE(AllRead("end c"));

  const std::vector<TClusterEntry> order = a.Written();
  ASSERT_EQ(order.size(), 3u * (2 * kRounds + kRounds / 2 + 1));
  EXPECT_EQ(b.Written(), order);
  EXPECT_EQ(c.Written(), order);
  EXPECT_EQ(StreamEntries().size(), order.size() + 3) << "one up of each node besides";

  // Each node's own, in the order it appended them, numbered in a row.
  for (Node* node : {&a, &b, &c}) {
    std::vector<TClusterEntry> own;
    for (const TClusterEntry& entry : order) {
      if (entry.node == node->ClusterLog().Node()) own.push_back(entry);
    }
    for (std::size_t i = 1; i < own.size(); ++i) EXPECT_EQ(own[i].sequence, own[i - 1].sequence + 1);
    ASSERT_GE(own.size(), 5u);
    EXPECT_EQ(own[0].kind, TClusterEntryKind::Relay);
    EXPECT_EQ(own[1].kind, TClusterEntryKind::Claim);
    EXPECT_EQ(own[2].kind, TClusterEntryKind::Relay);
    EXPECT_EQ(own[3].kind, TClusterEntryKind::Claim);
    EXPECT_EQ(own[4].kind, TClusterEntryKind::Leave);
  }
  const TRedisClusterLog::TCounters counters = b.ClusterLog().Counters();
  EXPECT_TRUE(counters.joined);
  EXPECT_EQ(counters.entriesApplied, b.entries.size());
  EXPECT_EQ(counters.duplicatesDropped, 0u);
  EXPECT_EQ(counters.appendsWaiting, 0u);
}

TEST_F(RedisClusterLogTest, AJoiningNodeStartsFromTheDirectoryTheWholeStreamGives) {
  Node& a = Add("a");
  Node& b = Add("b");
  ASSERT_TRUE(AllJoined());
  // Claims that displace each other across the nodes, and leaves.
  a.Claim(1, "ann");
  b.Claim(1, "bob");
  b.Claim(2, "ann");
  a.Claim(2, "cid");
  a.Leave(1);
  b.Claim(3, "cid");
  a.Relay("settled a");
  b.Relay("settled b");
  ASSERT_TRUE(AllRead("settled a"));
  ASSERT_TRUE(AllRead("settled b"));

  Node& c = Add("c");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return c.Joined(); }));
  ASSERT_EQ(c.joins.size(), 1u);
  TClusterDirectory replayed;
  for (const TClusterEntry& entry : StreamEntries()) replayed.Apply(entry);
  // The stream has c's up after the snapshot's position.
  replayed.Up(c.ClusterLog().Node(), "");
  TClusterDirectory joined = c.joins[0];
  joined.Up(c.ClusterLog().Node(), "");
  EXPECT_EQ(joined, replayed) << "joined:\n" << DirectoryText(joined) << "replayed:\n" << DirectoryText(replayed);

  // a holds the same once it has applied what it read.
  TClusterDirectory atA = a.joins[0];
  for (const TClusterEntry& entry : a.entries) atA.Apply(entry);
  atA.Up(c.ClusterLog().Node(), "");
  EXPECT_EQ(atA, replayed) << "a:\n" << DirectoryText(atA);
  // bob, and ann's second claim once the first left; cid's second waits.
  EXPECT_EQ(joined.Users().size(), 2u);
}

// Redis's answers are held back while the node appends, so that its
// entries are in the stream and it does not know; then its connections
// are cut. It sends them again, and every node reads each once.
TEST_F(RedisClusterLogTest, ACutShorterThanTheTtlLosesNothingAndRepeatsNothing) {
  TcpProxy proxy(redis_.Port());
  Node& a = Add("a");
  // Long enough a TTL that the cut cannot outlast it on a slow machine.
  Node& b = Add("b", proxy.Port(), 2000);
  ASSERT_TRUE(AllJoined());

  proxy.HoldAnswers(true);
  constexpr int kHeld = 300;
  for (int i = 0; i < kHeld; ++i) {
    std::string text = "Text=";
    text.append(std::to_string(i));
    b.Relay(text);
    if (i % 10 == 0) b.Claim(static_cast<std::uint64_t>(i) + 1, "bob");
  }
  EXPECT_FALSE(b.ClusterLog().Writable()) << "the outbox is past its bound";
  EXPECT_TRUE(a.ClusterLog().Writable());
  ASSERT_TRUE(PumpUntil(loop_, [&] { return StreamEntries().size() >= 2 + kHeld + kHeld / 10; }));
  proxy.Cut();
  proxy.HoldAnswers(false);
  b.Relay("after");
  ASSERT_TRUE(AllRead("after"));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return b.ClusterLog().Writable(); }));

  // The stream holds copies; no node read one.
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> copies;
  for (const TClusterEntry& entry : StreamEntries()) ++copies[{entry.node, entry.sequence}];
  EXPECT_TRUE(std::any_of(copies.begin(), copies.end(), [](const auto& copy) { return copy.second > 1; }))
      << "the cut left nothing unanswered to send again";
  const std::vector<TClusterEntry> order = a.Written();
  EXPECT_EQ(order.size(), kHeld + kHeld / 10 + 1u);
  EXPECT_EQ(b.Written(), order);
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_EQ(order[i].sequence, order[i - 1].sequence + 1);
  EXPECT_GT(a.ClusterLog().Counters().duplicatesDropped, 0u);
  EXPECT_GT(b.ClusterLog().Counters().duplicatesDropped, 0u);
  EXPECT_GT(b.ClusterLog().Counters().reconnects, 0u);
  EXPECT_GT(b.ClusterLog().Counters().heldMs, 0u);
  EXPECT_TRUE(a.losses.empty());
  EXPECT_TRUE(b.losses.empty());
  EXPECT_EQ(b.ids.size(), 1u);
}

TEST_F(RedisClusterLogTest, ARedisRestartedWithItsDataWithinTheTtlLosesNothing) {
  // Long enough a TTL that a restart fits in it on a slow machine.
  constexpr std::uint32_t kTtl = 3000;
  Node& a = Add("a", 0, kTtl);
  Node& b = Add("b", 0, kTtl);
  ASSERT_TRUE(AllJoined());
  a.Relay("before");
  ASSERT_TRUE(AllRead("before"));

  client_.Command({"SAVE"});
  redis_.Kill();
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !a.ClusterLog().Writable() && !b.ClusterLog().Writable(); }));
  // Appends made meanwhile wait, and go once Redis is back.
  a.Relay("while away");
  b.Claim(1, "bob");
  redis_.Restart();
  b.Relay("after");
  ASSERT_TRUE(AllRead("after"));
  ASSERT_TRUE(AllRead("while away"));

  for (const auto& node : nodes_) {
    EXPECT_TRUE(node->losses.empty());
    EXPECT_EQ(node->ids.size(), 1u);
  }
  EXPECT_EQ(b.Written(), a.Written());
  EXPECT_EQ(a.Written().size(), 4u);
  EXPECT_TRUE(Logged("cluster: lost Redis at redis://127.0.0.1:"));
  EXPECT_TRUE(Logged("is back after"));
}

// Only b's path to Redis stalls: b knows it is gone once its TTL has
// passed, a finds its key lapsed and declares it gone, and b joins again
// as a new node once it can, its own gone of the old one adding nothing.
TEST_F(RedisClusterLogTest, ANodeCutOffForLongerThanTheTtlIsLostAndSeenGoneOnce) {
  TcpProxy proxy(redis_.Port());
  Node& a = Add("a");
  Node& b = Add("b", proxy.Port());
  ASSERT_TRUE(AllJoined());
  const std::uint64_t first = b.ClusterLog().Node();
  a.Relay("before");
  ASSERT_TRUE(AllRead("before"));

  proxy.Freeze(true);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !b.losses.empty(); }));
  EXPECT_THAT(b.losses[0], HasSubstr(std::string("127.0.0.1:").append(std::to_string(proxy.Port()))));
  EXPECT_THAT(b.losses[0], HasSubstr("no refresh of its key answered for 300 ms"));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return a.GonesOf(first) == 1; }));
  EXPECT_TRUE(Logged("declaring it gone"));

  proxy.Freeze(false);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return b.ids.size() == 2; }));
  EXPECT_NE(b.ids[1], first);
  b.Relay("back");
  ASSERT_TRUE(AllRead("back"));
  EXPECT_EQ(a.GonesOf(first), 1u);
  EXPECT_EQ(GonesInStream(first), 1u);
  EXPECT_TRUE(a.losses.empty());
  EXPECT_EQ(b.losses.size(), 1u);
  EXPECT_TRUE(b.joins[1].IsGone(first));
  EXPECT_FALSE(b.joins[1].IsGone(a.ClusterLog().Node()));
  // a, and b as the node it is now.
  EXPECT_EQ(a.ClusterLog().Counters().nodes, 2u);
  EXPECT_EQ(a.ClusterLog().Counters().nodesGone, 1u);
}

TEST_F(RedisClusterLogTest, ARedisStoppedForLongerThanTheTtlLosesEveryNode) {
  Node& a = Add("a");
  Node& b = Add("b");
  ASSERT_TRUE(AllJoined());
  const std::vector<std::uint64_t> first{a.ClusterLog().Node(), b.ClusterLog().Node()};

  redis_.Pause();
  // Lost without waiting for Redis to come back.
  const bool lost = PumpUntil(loop_, [&] { return !a.losses.empty() && !b.losses.empty(); });
  redis_.Resume();
  ASSERT_TRUE(lost);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return a.ids.size() == 2 && b.ids.size() == 2; }));
  a.Relay("again");
  ASSERT_TRUE(AllRead("again"));
  for (const std::uint64_t node : first) EXPECT_EQ(GonesInStream(node), 1u) << ClusterNodeText(node);
  // Each new node holds the other's old one gone once: in its snapshot,
  // or read after it.
  EXPECT_EQ(a.GonesOf(first[1]) + (a.joins[1].IsGone(first[1]) ? 1 : 0), 1u);
  EXPECT_EQ(b.GonesOf(first[0]) + (b.joins[1].IsGone(first[0]) ? 1 : 0), 1u);
  EXPECT_EQ(a.losses.size(), 1u);
  EXPECT_EQ(b.losses.size(), 1u);
  EXPECT_NE(a.ids[1], first[0]);
  EXPECT_NE(b.ids[1], first[1]);
}

TEST_F(RedisClusterLogTest, ARedisRestartedEmptyLosesEveryNodeAndEachJoinsAgainAsANewOne) {
  Node& a = Add("a");
  Node& b = Add("b");
  ASSERT_TRUE(AllJoined());
  a.Relay("before");
  ASSERT_TRUE(AllRead("before"));

  redis_.Kill();
  redis_.Restart();
  ASSERT_TRUE(PumpUntil(loop_, [&] { return a.ids.size() == 2 && b.ids.size() == 2; }));
  EXPECT_EQ(a.losses.size(), 1u);
  EXPECT_EQ(b.losses.size(), 1u);
  EXPECT_NE(a.ids[1], a.ids[0]);
  EXPECT_NE(b.ids[1], b.ids[0]);
  b.Relay("after");
  ASSERT_TRUE(AllRead("after"));
  EXPECT_EQ(a.ClusterLog().Counters().losses, 1u);
  EXPECT_EQ(a.ClusterLog().Counters().joins, 2u);
}

// b's connections are cut; before it is back the stream gains two entries
// and is trimmed to the second, past the last entry b read.
TEST_F(RedisClusterLogTest, ANodeWhoseStreamWasTrimmedPastWhatItReadIsLost) {
  TcpProxy proxy(redis_.Port());
  Node& a = Add("a");
  Node& b = Add("b", proxy.Port(), 2000);
  ASSERT_TRUE(AllJoined());
  a.Relay("before");
  ASSERT_TRUE(AllRead("before"));

  proxy.Cut();
  std::vector<std::string> added;
  for (int s = 1; s <= 2; ++s) {
    const RedisReply id = client_.Command({"XADD", "{chat}:stream", "*", "v", "1", "n", "00000000000000ee", "s",
                                           std::to_string(s), "k", "relay", "c", "0", "r", "all", "t", "x"});
    added.emplace_back(id->str, id->len);
  }
  client_.Command({"XTRIM", "{chat}:stream", "MINID", added[1]});
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !b.losses.empty(); }));
  EXPECT_THAT(b.losses[0], HasSubstr("the stream no longer holds"));
  EXPECT_THAT(b.losses[0], HasSubstr("trimmed past it"));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return b.ids.size() == 2; }));
  a.Relay("after");
  ASSERT_TRUE(AllRead("after"));
  // a read on through its own connection, which was never cut.
  EXPECT_TRUE(a.losses.empty());
  EXPECT_EQ(b.losses.size(), 1u);
}

TEST_F(RedisClusterLogTest, AnEntryOfAnotherFormatIsPassedOverAndCounted) {
  Node& a = Add("a");
  Add("b");
  ASSERT_TRUE(AllJoined());
  a.Relay("one");
  ASSERT_TRUE(AllRead("one"));
  client_.Command({"XADD", "{chat}:stream", "*", "v", "2", "n", "00000000000000ee", "s", "1", "k", "poll"});
  client_.Command({"XADD", "{chat}:stream", "*", "v", "1", "n", "00000000000000ee", "k", "relay"});
  a.Relay("two");
  ASSERT_TRUE(AllRead("two"));

  for (const auto& node : nodes_) {
    ASSERT_EQ(node->Written().size(), 2u);
    EXPECT_EQ(node->Written()[1].text, "two");
    EXPECT_EQ(node->ClusterLog().Counters().entriesRefused, 2u);
    EXPECT_TRUE(node->losses.empty());
  }
  EXPECT_TRUE(Logged("another format in field v"));
  EXPECT_TRUE(Logged("missing field s"));
}

TEST_F(RedisClusterLogTest, ANodeDeclaredGoneByAnotherIsLostAndJoinsAgain) {
  Node& a = Add("a");
  Node& b = Add("b");
  ASSERT_TRUE(AllJoined());
  const std::uint64_t first = b.ClusterLog().Node();
  a.ClusterLog().Append(TClusterEntry::Gone(a.ClusterLog().Node(), first));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return b.ids.size() == 2; }));
  ASSERT_EQ(b.losses.size(), 1u);
  EXPECT_THAT(b.losses[0],
              HasSubstr(std::string("declared gone by node ").append(ClusterNodeText(a.ClusterLog().Node()))));
  // b's own gone of the node it was adds nothing: a got there first.
  b.Relay("back");
  ASSERT_TRUE(AllRead("back"));
  EXPECT_EQ(GonesInStream(first), 1u);
  EXPECT_EQ(b.GonesOf(first), 0u) << "a node does not hand on its own gone";
}

// The claim goes again as EVAL behind the relays sent after it, which are
// in the stream first: it must not be taken for a copy of an older entry.
TEST_F(RedisClusterLogTest, PresenceEntriesGoOnWhenRedisHasForgottenTheScripts) {
  Node& a = Add("a");
  Node& b = Add("b");
  ASSERT_TRUE(AllJoined());
  client_.Command({"SCRIPT", "FLUSH"});
  a.Claim(1, "ann");
  a.Relay("one");
  a.Claim(2, "bob");
  a.Relay("two");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return a.Written().size() == 4 && b.Written().size() == 4; }));
  const std::vector<TClusterEntry> order = a.Written();
  EXPECT_EQ(b.Written(), order);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].text, "one");
  EXPECT_EQ(order[1].text, "two");
  EXPECT_EQ(order[2].userID, "ann");
  EXPECT_EQ(order[3].userID, "bob");
  EXPECT_EQ(b.ClusterLog().Counters().duplicatesDropped, 0u);
  EXPECT_TRUE(a.losses.empty());
}

TEST_F(RedisClusterLogTest, ClustersOfOtherNamesShareTheRedisApart) {
  Node& a = Add("a");
  TClusterSettings other = Settings("z", redis_.Port());
  other.cluster = "other";
  nodes_.push_back(std::make_unique<Node>(loop_, other));
  Node& z = *nodes_.back();
  ASSERT_TRUE(AllJoined());
  a.Relay("chat");
  z.Relay("other");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return a.HasRelay("chat") && z.HasRelay("other"); }));
  PumpFor(loop_, 50ms);
  EXPECT_EQ(a.Written().size(), 1u);
  EXPECT_EQ(z.Written().size(), 1u);
  EXPECT_EQ(Stream("other").size(), 2u);
  EXPECT_EQ(client_.Command({"EXISTS", z.ClusterLog().Keys().Node(z.ClusterLog().Node())})->integer, 1);
}

TEST_F(RedisClusterLogTest, SettingsThatCannotWorkAreRefused) {
  TClusterSettings settings = Settings("a", redis_.Port());
  settings.ttlMs = 10;
  EXPECT_THROW(TRedisClusterLog(loop_, settings), std::invalid_argument);
  settings.ttlMs = 1000;
  settings.keepMs = 1999;
  EXPECT_THROW(TRedisClusterLog(loop_, settings), std::invalid_argument);
  settings.keepMs = 2000;
  settings.cluster = "a}b";
  EXPECT_THROW(TRedisClusterLog(loop_, settings), std::invalid_argument);
  settings.cluster = "";
  EXPECT_THROW(TRedisClusterLog(loop_, settings), std::invalid_argument);
  settings.cluster = "chat";
  settings.node = std::string(settings.limits.maxNameBytes + 1, 'n');
  EXPECT_THROW(TRedisClusterLog(loop_, settings), std::invalid_argument);
  settings.node.pop_back();
  EXPECT_NO_THROW(TRedisClusterLog(loop_, settings));
}

// Over TLS, the server's certificate checked against the test's CA.
TEST(RedisClusterLogTlsTest, JoinsAndReadsOverTls) {
  TTestCertificate authority(TTestCertificate::Authority{}, "relay test CA");
  TTestCertificate certificate(authority, "localhost");
  support::RedisServer redis(
      {}, support::RedisServer::TlsFiles{certificate.CertFile(), certificate.KeyFile(), authority.CertFile()});
  EventLoop loop;
  TClusterSettings settings;
  settings.redis = TRedisUrl::Parse(redis.Url());
  settings.node = "tls";
  settings.ttlMs = 1000;
  settings.tls.caFile = authority.CertFile();
  Node node(loop, settings);
  ASSERT_TRUE(PumpUntil(loop, [&] { return node.Joined(); }));
  node.Relay("over tls");
  ASSERT_TRUE(PumpUntil(loop, [&] { return node.HasRelay("over tls"); }));
  EXPECT_TRUE(node.losses.empty());
}

}  // namespace
