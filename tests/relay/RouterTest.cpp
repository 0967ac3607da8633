// Routing among many listeners: what a broadcast costs must not grow with
// the number of them, whatever their queues hold.
#include "relay/LocalRouter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "io/ServerSocket.h"
#include "relay/EasySocketInfo.h"

namespace {

// Listeners without connections: routing needs none as long as no queue
// meets its cap.
class RouterTest : public testing::Test {
 protected:
  RouterTest() {
    for (int i = 0; i < kListeners; ++i) {
      records_.push_back(std::make_unique<TEasySocketInfo>(nullptr, &limits_, i + 1));
      records_.back()->SetUserID("user" + std::to_string(i));
      records_.back()->SetLoggedIn(true);
      router_.Join(*records_.back());
    }
  }

  static constexpr int kListeners = 3000;
  EventLoop loop_;
  TServerSocket server_{loop_};
  TServerLimits limits_;
  TRelayCounters counters_;
  TLocalRouter router_{server_, limits_, counters_};
  std::vector<std::unique_ptr<TEasySocketInfo>> records_;
};

// A sender whose own queue is near its cap sends to the others over and
// over: no broadcast looks at the listeners one by one, neither for the cap
// nor for backpressure, and every queue reads as if each had been queued.
TEST_F(RouterTest, BroadcastsFromASenderNearItsCapVisitNoListener) {
  TEasySocketInfo& sender = *records_.front();
  const std::string big(limits_.maxSendBuffer - 1000, 's');
  router_.SendTo(&sender, big);
  ASSERT_EQ(router_.Listeners(), static_cast<std::size_t>(kListeners));
  const std::uint64_t visited = router_.RecordsVisited();

  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::string text = "SendTo=Other\r\nN=" + std::to_string(i) + "\r\n";
    EXPECT_EQ(router_.HoldFor(sender, TRoute::Other, "", text.size() + 1), 0u);
    router_.SendToOther(&sender, text);
    expected += text + "\a";
  }

  EXPECT_EQ(router_.RecordsVisited(), visited) << "broadcasts walked the listeners";
  EXPECT_EQ(sender.QueuedText(), big + "\a") << "the sender got its own packets";
  for (const auto& record : records_) {
    if (record.get() == &sender) continue;
    ASSERT_EQ(record->QueuedText(), expected) << record->UserID();
  }
}

// The backpressure check stops at the first attentive queue with room,
// having moved the full queues that stopped polling out of its way once.
// The metrics' counts: a packet sent once reaches as many queues as it is
// queued in, and a text for nobody counts as neither.
TEST_F(RouterTest, CountsEveryPacketSentAndEveryQueueItReached) {
  const std::uint64_t listeners = kListeners;
  router_.SendToAll("SendTo=All");
  router_.SendToOther(records_[1].get(), "SendTo=Other");
  router_.SendToUser("user7", "SendTo=UserID");
  router_.SendToUser("nobody", "SendTo=UserID");
  router_.SendTo(nullptr, "lost");
  EXPECT_EQ(counters_.broadcasts, 2u);
  EXPECT_EQ(counters_.directSends, 1u);
  EXPECT_EQ(counters_.deliveries, listeners + (listeners - 1) + 1);
  EXPECT_EQ(records_[1]->QueuedText(), "SendTo=All\a");
  EXPECT_EQ(records_[7]->QueuedText(), "SendTo=All\aSendTo=Other\aSendTo=UserID\a");
}

TEST_F(RouterTest, QueuesThatStoppedPollingAreLookedAtOnlyOnce) {
  for (auto& record : records_) {
    record->AnswerPoll();
    router_.QueueChanged(*record);
  }
  const std::string big(limits_.queueSoftLimit, 'f');
  for (int i = 0; i < 10; ++i) router_.SendTo(records_[static_cast<std::size_t>(i)].get(), big);
  for (auto& record : records_) record->LastPoll -= limits_.attentiveMs;

  const std::uint64_t visited = router_.RecordsVisited();
  EXPECT_EQ(router_.HoldFor(*records_.back(), TRoute::All, "", 100), 0u);
  EXPECT_EQ(router_.RecordsVisited() - visited, 10u);
  EXPECT_EQ(router_.HoldFor(*records_.back(), TRoute::All, "", 100), 0u);
  EXPECT_EQ(router_.RecordsVisited() - visited, 10u) << "the second check looked at them again";
}

// Only a listener that has shown since its login that it reads holds a
// sender back: a login that never polls would otherwise stall every sender
// for the attentive time, and a new one could come before that is over.
struct ReadingCase {
  const char* name;
  // What the listener does, told to the router as the packet server would.
  std::function<void(TRouter&, TEasySocketInfo&)> before;
  bool holds;
};

void PrintTo(const ReadingCase& c, std::ostream* out) { *out << c.name; }

void PollLongAgo(TRouter& router, TEasySocketInfo& listener) {
  listener.AnswerPoll();
  router.QueueChanged(listener);
  listener.LastPoll -= listener.Limits().attentiveMs;
}

class ShownReading : public RouterTest, public testing::WithParamInterface<ReadingCase> {};

TEST_P(ShownReading, DecidesWhetherAFullQueueHoldsTheSender) {
  TEasySocketInfo& sender = *records_[0];
  TEasySocketInfo& listener = *records_[1];
  GetParam().before(router_, listener);
  router_.SendTo(&listener, std::string(limits_.queueSoftLimit, 'f'));
  for (TRoute route : {TRoute::All, TRoute::Other, TRoute::User}) {
    const std::uint32_t wait = router_.HoldFor(sender, route, listener.UserID(), 100);
    EXPECT_EQ(wait > 0, GetParam().holds) << "route " << static_cast<int>(route) << ": a wait of " << wait << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShownReading,
    testing::Values(ReadingCase{"FreshLogin", [](TRouter&, TEasySocketInfo&) {}, false},
                    ReadingCase{"PolledSinceItsLogin",
                                [](TRouter& r, TEasySocketInfo& l) {
                                  l.AnswerPoll();
                                  r.QueueChanged(l);
                                },
                                true},
                    ReadingCase{"PolledOnlyBeforeItsLogin",
                                [](TRouter& r, TEasySocketInfo& l) {
                                  l.SetLoggedIn(false);
                                  r.Leave(l);
                                  l.AnswerPoll();
                                  l.SetLoggedIn(true);
                                  r.Join(l);
                                },
                                false},
                    ReadingCase{"PolledLongAgo", [](TRouter& r, TEasySocketInfo& l) { PollLongAgo(r, l); }, false},
                    ReadingCase{"PushTakenSinceItsLogin",
                                [](TRouter& r, TEasySocketInfo& l) {
                                  l.PushTaken();
                                  r.QueueChanged(l);
                                },
                                true},
                    ReadingCase{"PushTakenLongAfterAPoll",
                                [](TRouter& r, TEasySocketInfo& l) {
                                  PollLongAgo(r, l);
                                  l.PushTaken();
                                  r.QueueChanged(l);
                                },
                                true},
                    ReadingCase{"PushedLongAfterAPoll",
                                [](TRouter& r, TEasySocketInfo& l) {
                                  PollLongAgo(r, l);
                                  l.Push();
                                  r.QueueChanged(l);
                                },
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
