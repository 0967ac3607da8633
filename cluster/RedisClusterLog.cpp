/*
 * Keeps one node's membership of a cluster through callbacks on an event loop, moving between
 * joining and joined as connections, timers and Redis answers report. A join is a chain,
 * BeginJoin, ClaimKey, TakeSnapshot, Announce, Joined, in which an answer starts the next step.
 * Callbacks capture attempt_ and compare it later, so raising it is what cancels work still in
 * flight. Once joined, timers refresh the node's key, watch its deadline and sweep the other
 * nodes' keys, while the reader hands entries to Read. Lose takes the node back to joining under a
 * new id.
 */
#include "cluster/RedisClusterLog.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "cluster/ClusterScripts.h"
#include "cluster/ClusterSnapshot.h"

namespace {

// Runs in the first member initialiser, so bad settings throw before any connection object is
// built from them.
TClusterSettings Checked(TClusterSettings settings) {
  if (settings.ttlMs < TRedisClusterLog::kLeastTtlMs)
    throw std::invalid_argument("cluster: a TTL of " + std::to_string(settings.ttlMs) + " ms is too short");
  // Halving the keep avoids the overflow that doubling the TTL could bring. With a TTL of 3000 ms,
  // a keep of 6000 passes, while 5999 halves to 2999 and is refused.
  if (settings.keepMs / 2 < settings.ttlMs)
    throw std::invalid_argument("cluster: the stream must keep entries for twice the TTL at least");
  // Its up entry would be passed over by every node.
  if (settings.node.size() > settings.limits.maxNameBytes)
    throw std::invalid_argument("cluster: the node's name is longer than entries may hold");
  return settings;
}

// What an entry's fields and the reply's framing add to its text, at most.
constexpr std::size_t kEntryOverheadBytes = 4096;

// A Redis that takes longer than the TTL to connect or to answer has let
// the node go anyway; and after a loss the node must be back within a TTL
// to refresh its key, so it tries again soon.
TRedisOptions ConnectionOptions(const TClusterSettings& settings, const TTlsClientContext* tls) {
  // A TTL of 3000 ms gives timeouts of 3000 ms and waits between connection attempts that start at
  // 300 ms and are capped at 1500 ms.
  TRedisOptions options;
  options.connectTimeoutMs = settings.ttlMs;
  options.replyTimeoutMs = settings.ttlMs;
  options.firstBackoffMs = std::max<std::uint32_t>(settings.ttlMs / 10, 1);
  options.maxBackoffMs = settings.ttlMs / 2;
  // One read brings a batch of entries, each up to the largest text.
  options.maxReplyBytes =
      std::max(options.maxReplyBytes, TClusterReader::kBatch * (settings.limits.maxTextBytes + kEntryOverheadBytes));
  // The lambda holds a bare pointer: tls_ is declared before both connections, so it is destroyed
  // after them.
  if (tls) options.transport = [tls](int fd, const TRedisUrl& url) { return tls->Connect(fd, url.host); };
  return options;
}

// Joins two 32-bit draws into one id. Zero is drawn again because former_ uses it for "no former
// node".
std::uint64_t NewNode() {
  std::random_device device;
  std::uint64_t node = 0;
  while (node == 0) node = std::uint64_t{device()} << 32 | device();
  return node;
}

}  // namespace

// The initialisers lean on the members' declaration order: the checked settings come first, then
// the TLS context, then the connections that use it, then the outbox and reader that refer to the
// connections. With a TTL of 3000 ms the reader gets 1500 ms for blocking and 4500 ms for being
// overdue.
TRedisClusterLog::TRedisClusterLog(EventLoop& loop, TClusterSettings settings)
    : settings_(Checked(std::move(settings))),
      keys_(settings_.cluster),
      tls_(settings_.redis.tls ? std::make_unique<TTlsClientContext>(settings_.tls) : nullptr),
      append_(std::string(ClusterScripts::kAppend)),
      snapshot_(std::string(ClusterScripts::kSnapshot)),
      commands_(std::make_unique<TRedisConnection>(loop, settings_.redis, ConnectionOptions(settings_, tls_.get()))),
      reading_(std::make_unique<TRedisConnection>(loop, settings_.redis, ConnectionOptions(settings_, tls_.get()))),
      outbox_(*commands_, keys_, append_, settings_.keepMs),
      // Blocked for half a TTL, and overdue a TTL after that.
      reader_(*reading_, keys_.Stream(), settings_.ttlMs / 2, settings_.ttlMs / 2 + settings_.ttlMs, settings_.limits),
      random_(std::random_device{}()),
      refresh_(loop, [this] { Refresh(); }),
      deadline_(loop, [this] { DeadlinePassed(); }),
      sweep_(loop, [this] { Sweep(); }),
      retry_(loop, [this] { BeginJoin(); }) {
  commands_->OnReady = [this] { CommandsReady(); };
  commands_->OnLost = [this](const std::string& reason) { CommandsLost(reason); };
  reading_->OnReady = [this] { reader_.Reconnected(); };
  reading_->OnLost = [this](const std::string&) { reader_.Interrupted(); };
  outbox_.OnRefused = [this](const std::string& why) { Lose(why); };
  outbox_.OnAnswered = [this] { NoteWritable(); };
  reader_.OnEntry = [this](const TClusterEntry& entry) { Read(entry); };
  reader_.OnLost = [this](const std::string& why) { Lose(why); };
}

TRedisClusterLog::~TRedisClusterLog() = default;

// Works once, since no path leads back to Idle. The phase must change before NoteWritable, which
// ignores Idle, so that the time spent on the first join counts as held.
void TRedisClusterLog::Start(TEvents events) {
  if (phase_ != TPhase::Idle) return;
  events_ = std::move(events);
  phase_ = TPhase::Joining;
  NoteWritable();
  commands_->Start();
  reading_->Start();
  // If the connection is not ready yet, this only draws an id; CommandsReady then begins the join
  // again and claims a key.
  BeginJoin();
}

bool TRedisClusterLog::Writable() const {
  return phase_ == TPhase::Joined && refreshed_ && commands_->Ready() && outbox_.Size() < kWritableEntries &&
         outbox_.Bytes() < kWritableBytes;
}

// Takes the entry in any phase and does not enforce the limits Writable tests. An entry that may
// not go yet stays queued until Joined or an answered Refresh sends it, unless Lose clears the
// outbox first.
void TRedisClusterLog::Append(TClusterEntry entry) {
  outbox_.Add(std::move(entry));
  if (phase_ == TPhase::Joined && refreshed_) outbox_.Send();
  NoteWritable();
}

TRedisClusterLog::TCounters TRedisClusterLog::Counters() const {
  TCounters counters;
  counters.joined = Joined();
  counters.nodes = static_cast<std::size_t>(
      std::count_if(nodes_.begin(), nodes_.end(), [](const auto& node) { return !node.second; }));
  counters.nodesGone = gone_;
  counters.joins = joins_;
  counters.losses = losses_;
  counters.entriesApplied = applied_;
  counters.entriesRefused = reader_.Counters().refused;
  counters.duplicatesDropped = reader_.Counters().duplicates;
  counters.streamLagMs = reader_.Counters().lagMs;
  counters.appendsWaiting = outbox_.Size();
  counters.reconnects = commands_->Counters().reconnects + reading_->Counters().reconnects;
  // Adds the span still open, so the figure grows while the node is held and not only once it is
  // released.
  counters.heldMs = heldMs_ + (held_ ? clock_.Now() - heldSince_ : 0);
  return counters;
}

void TRedisClusterLog::CommandsReady() {
  // Both scripts are loaded on each new connection ahead of the join or refresh below, whose later
  // steps run them.
  append_.Load(*commands_);
  snapshot_.Load(*commands_);
  if (downSince_) {
    const std::uint64_t down = clock_.Now() - *downSince_;
    downSince_.reset();
    Log::Write(Log::Level::Info, "cluster", [&] {
      return "cluster: Redis at " + settings_.redis.Redacted() + " is back after " + std::to_string(down) + " ms";
    });
  }
  // A running retry_ means JoinFailed set a wait; its timer will begin the join, so a reconnect
  // does not cut the wait short.
  if (phase_ == TPhase::Joining && !retry_.Running()) BeginJoin();
  // Refreshing now rather than at the next tick of a third of a TTL lets the queued appends go
  // sooner, and tells early if the key has lapsed.
  if (phase_ == TPhase::Joined) Refresh();
  NoteWritable();
}

// A joined node keeps its id and phase here: whether it survives the outage is for the deadline,
// or the first refresh afterwards, to decide. A join under way is abandoned by raising attempt_,
// and CommandsReady starts another.
void TRedisClusterLog::CommandsLost(const std::string& reason) {
  // Appends wait until the key is known to live on the next connection.
  refreshed_ = false;
  outbox_.Rewind();
  if (phase_ == TPhase::Joining) ++attempt_;
  // Set on the first loss only, so failed reconnects do not log again and the outage is measured
  // from its beginning.
  if (!downSince_) {
    downSince_ = clock_.Now();
    // The reason names the address, which the URL says already.
    std::string_view what = reason;
    if (const std::string address = settings_.redis.Address() + ": "; what.starts_with(address))
      what.remove_prefix(address.size());
    Log::Write(Log::Level::Warn, "cluster",
               [&] { return "cluster: lost Redis at " + settings_.redis.Redacted() + ": " + std::string(what); });
  }
  NoteWritable();
}

// Each attempt takes a fresh id, so the timers of the previous one must stop and its answers must
// no longer match attempt_. A key claimed by an abandoned attempt is left to lapse.
void TRedisClusterLog::BeginJoin() {
  ++attempt_;
  node_ = NewNode();
  outbox_.Renumber(node_);
  refresh_.Stop();
  deadline_.Stop();
  sweep_.Stop();
  retry_.Stop();
  if (commands_->Ready()) ClaimKey();
}

void TRedisClusterLog::ClaimKey() {
  const std::uint64_t attempt = attempt_;
  // Taken before the command is sent, because Redis may start the TTL at any moment from then on.
  const std::uint64_t sentAt = clock_.Now();
  commands_->Command({"SET", keys_.Node(node_), settings_.node, "NX", "PX", std::to_string(settings_.ttlMs)},
                     [this, attempt, sentAt](const TRedisAnswer& answer) {
                       if (!JoinAnswer(attempt, answer)) return;
                       const TRespReply& reply = answer.Reply();
                       // Another node has this id: draw another.
                       if (reply.IsNil()) {
                         BeginJoin();
                         return;
                       }
                       if (reply.IsError()) {
                         JoinFailed("SET refused: " + Log::Quote(reply.Text()));
                         return;
                       }
                       Confirmed(sentAt);
                       // Refreshing starts while the join is still under way, so that a slow
                       // snapshot does not let the key lapse.
                       refresh_.Start(settings_.ttlMs / 3, true);
                       TakeSnapshot();
                     });
}

// Sends the gone, the DEL and the snapshot without waiting in between, relying on one connection
// being served in order. If the gone is refused, JoinFailed raises attempt_, and the snapshot's
// answer is then dropped.
void TRedisClusterLog::TakeSnapshot() {
  const std::uint64_t attempt = attempt_;
  // The node this one was goes first, so that the snapshot holds none of
  // its sessions; a gone that another node wrote already adds nothing.
  if (former_ != 0) {
    const std::uint64_t former = former_;
    auto declared = [this, attempt, former](const TRedisAnswer& answer) {
      if (!JoinAnswer(attempt, answer)) return;
      if (answer.Reply().IsError()) {
        JoinFailed("declaring node " + ClusterNodeText(former) + " gone refused: " + Log::Quote(answer.Reply().Text()));
        return;
      }
      // Cleared only on a good answer, so a join that fails earlier leaves the next attempt to
      // declare the old node gone again.
      if (former_ == former) former_ = 0;
    };
    outbox_.Write(outbox_.Number(TClusterEntry::Gone(node_, former)), std::move(declared));
    // The answer does not matter: the key has a TTL and lapses by itself if the DEL is lost.
    commands_->Command({"DEL", keys_.Node(former)}, [](const TRedisAnswer&) {});
  }
  snapshot_.Run(*commands_, {keys_.Stream(), keys_.Directory()}, {}, [this, attempt](const TRedisAnswer& answer) {
    if (!JoinAnswer(attempt, answer)) return;
    const TRespReply& reply = answer.Reply();
    if (reply.IsError()) {
      JoinFailed("the snapshot refused: " + Log::Quote(reply.Text()));
      return;
    }
    std::vector<std::string_view> strings;
    for (const TRespReply& element : reply.Elements()) {
      if (element.Type() != TRespReply::TType::Bulk) {
        JoinFailed("a snapshot of another shape");
        return;
      }
      strings.push_back(element.Text());
    }
    // A malformed snapshot becomes a failed join with a retry, instead of an exception escaping
    // into the event loop.
    try {
      const TClusterSnapshot snapshot = TClusterSnapshot::Parse(strings);
      Announce(std::make_shared<TClusterDirectory>(snapshot), snapshot.lastID);
    } catch (const std::invalid_argument& failure) {
      JoinFailed(failure.what());
    }
  });
}

// The up entry enters the stream after the snapshot's position, so this node later reads its own
// up back, and Read then adds it to nodes_. It is written directly because entries queued by
// Append wait for Joined.
void TRedisClusterLog::Announce(std::shared_ptr<TClusterDirectory> directory, std::string position) {
  const std::uint64_t attempt = attempt_;
  outbox_.Write(outbox_.Number(TClusterEntry::Up(node_, settings_.node)),
                [this, attempt, directory, position](const TRedisAnswer& answer) {
                  if (!JoinAnswer(attempt, answer)) return;
                  if (answer.Reply().IsError()) {
                    JoinFailed("the up entry refused: " + Log::Quote(answer.Reply().Text()));
                    return;
                  }
                  Joined(directory, position);
                });
}

// On false the caller must simply return: the answer is out of date, or the failure has been
// handled here or is left to the reconnect.
bool TRedisClusterLog::JoinAnswer(std::uint64_t attempt, const TRedisAnswer& answer) {
  if (attempt != attempt_) return false;
  // Redis flushed its scripts: the next attempt sends them whole.
  if (TRedisScript::NoScript(answer)) {
    BeginJoin();
    return false;
  }
  if (answer.Answered()) return true;
  // A lost connection starts the join again once it is back; a command
  // refused at once waits for a retry.
  if (answer.Failure() != TRedisFailure::Lost) JoinFailed(answer.Reason());
  return false;
}

void TRedisClusterLog::Joined(std::shared_ptr<TClusterDirectory> directory, const std::string& position) {
  phase_ = TPhase::Joined;
  ++joins_;
  // The key was claimed on this same connection, so no further refresh is needed before appends
  // may go.
  refreshed_ = true;
  nodes_.clear();
  declaring_.clear();
  for (const TClusterNode& node : directory->Nodes()) nodes_[node.id] = node.gone;
  Log::Write(Log::Level::Info, "cluster", [&] {
    return "cluster: joined " + settings_.redis.Redacted() + " as node " + ClusterNodeText(node_) + " (" +
           Log::Quote(settings_.node) + ") at " + position;
  });
  // The joined handler may destroy this object or cause a loss. The weak pointer is tested first,
  // since attempt_ may be read only while the object lives.
  const std::weak_ptr<char> alive = life_;
  const std::uint64_t attempt = attempt_;
  if (events_.joined) events_.joined(std::move(*directory));
  if (alive.expired() || attempt != attempt_) return;
  // Reading begins after the handler has received the directory, so no entry arrives ahead of the
  // state it changes.
  reader_.Begin(position);
  ArmSweep();
  outbox_.Send();
  NoteWritable();
}

// The phase stays Joining. Raising attempt_ discards whatever answers are still to come, and
// stopping the timers leaves the claimed key to run out during the wait.
void TRedisClusterLog::JoinFailed(const std::string& why) {
  ++attempt_;
  refresh_.Stop();
  deadline_.Stop();
  retry_.Start(settings_.ttlMs, false);
  Log::Write(Log::Level::Warn, "cluster", [&] {
    return "cluster: could not join " + settings_.redis.Redacted() + ": " + why + "; trying again in " +
           std::to_string(settings_.ttlMs) + " ms";
  });
}

// Acts only when joined, so several signs of one loss count once. State is reset before the lost
// handler is told, so a handler that calls back in finds the node joining and not writable.
void TRedisClusterLog::Lose(const std::string& why) {
  if (phase_ != TPhase::Joined) return;
  const std::string reason = settings_.redis.Address() + ": " + why;
  phase_ = TPhase::Joining;
  ++losses_;
  ++attempt_;
  former_ = node_;
  refreshed_ = false;
  outbox_.Clear();
  reader_.Stop();
  nodes_.clear();
  declaring_.clear();
  refresh_.Stop();
  deadline_.Stop();
  sweep_.Stop();
  // What the reading connection waits for belongs to the node it was.
  reading_->Stop();
  reading_->Start();
  Log::Write(Log::Level::Warn, "cluster", [&] {
    return "cluster: node " + ClusterNodeText(node_) + " lost in " + settings_.redis.Redacted() + ": " + why +
           "; joining again as a new node";
  });
  NoteWritable();
  const std::weak_ptr<char> alive = life_;
  if (events_.lost) events_.lost(reason);
  // The handler may have destroyed this object, so nothing of it is touched until that has been
  // ruled out.
  if (alive.expired() || phase_ != TPhase::Joining) return;
  BeginJoin();
}

// XX sets the key only if it still exists, so a node the others may have given up cannot revive
// it; the nil answer reveals the lapse instead. A refresh left unanswered is ignored here, as the
// deadline covers it.
void TRedisClusterLog::Refresh() {
  if (phase_ == TPhase::Idle || !commands_->Ready()) return;
  const std::uint64_t attempt = attempt_;
  const std::uint64_t sentAt = clock_.Now();
  commands_->Command({"SET", keys_.Node(node_), settings_.node, "XX", "PX", std::to_string(settings_.ttlMs)},
                     [this, attempt, sentAt](const TRedisAnswer& answer) {
                       if (attempt != attempt_ || !answer.Answered()) return;
                       const TRespReply& reply = answer.Reply();
                       if (reply.IsNil()) {
                         if (phase_ == TPhase::Joined)
                           Lose("its key has lapsed: the others take it for gone, or Redis lost its data");
                         else
                           JoinFailed("its key lapsed while it joined");
                         return;
                       }
                       // Whether the key outlives a refused refresh is the deadline's to tell.
                       if (reply.IsError()) return;
                       Confirmed(sentAt);
                       // The first refresh answered after a reconnect proves the key survived,
                       // which releases the appends held since CommandsLost.
                       if (phase_ == TPhase::Joined && !refreshed_) {
                         refreshed_ = true;
                         outbox_.Send();
                         NoteWritable();
                       }
                     });
}

// Counts the TTL from sending, not from the answer, so the node gives up no later than Redis lets
// the key go. Sent at 1000 ms and answered at 1040 with a TTL of 3000, the deadline is 4000, 2960
// ms away. The maximum keeps an older send time from pulling the deadline back.
void TRedisClusterLog::Confirmed(std::uint64_t sentAt) {
  confirmedAt_ = std::max(confirmedAt_, sentAt);
  const std::uint64_t due = confirmedAt_ + settings_.ttlMs;
  const std::uint64_t now = clock_.Now();
  deadline_.Start(static_cast<std::uint32_t>(due > now ? due - now : 0), false);
}

void TRedisClusterLog::DeadlinePassed() {
  const std::uint64_t due = confirmedAt_ + settings_.ttlMs;
  const std::uint64_t now = clock_.Now();
  // If the timer fires before the time is really up, it is set again for the remainder.
  if (now < due) {
    deadline_.Start(static_cast<std::uint32_t>(due - now), false);
    return;
  }
  // The key may have lapsed, and the others may have declared the node
  // gone already: without waiting for Redis to say so.
  const std::string why = "no refresh of its key answered for " + std::to_string(settings_.ttlMs) + " ms";
  if (phase_ == TPhase::Joined)
    Lose(why + ": the others take it for gone");
  else if (phase_ == TPhase::Joining)
    JoinFailed(why);
}

void TRedisClusterLog::Sweep() {
  // Armed before the checks, so a sweep skipped while Redis is away does not end the series.
  ArmSweep();
  if (phase_ != TPhase::Joined || !commands_->Ready()) return;
  const std::uint64_t attempt = attempt_;
  for (const auto& [node, gone] : nodes_) {
    if (gone || node == node_ || declaring_.contains(node)) continue;
    commands_->Command({"EXISTS", keys_.Node(node)}, [this, attempt, node](const TRedisAnswer& answer) {
      if (attempt != attempt_ || !answer.Answered()) return;
      const TRespReply& reply = answer.Reply();
      if (reply.Type() != TRespReply::TType::Integer || reply.Number() != 0) return;
      // Checked again because the answer comes later: a gone may have been read meanwhile, or an
      // earlier sweep's answer may have declared the node already.
      if (IsGone(node) || declaring_.contains(node)) return;
      declaring_.insert(node);
      Log::Write(Log::Level::Info, "cluster", [&] {
        return "cluster: the key of node " + ClusterNodeText(node) + " has lapsed in " + settings_.redis.Redacted() +
               ": declaring it gone";
      });
      Append(TClusterEntry::Gone(node_, node));
    });
  }
}

void TRedisClusterLog::ArmSweep() {
  // Half a TTL, give or take a tenth, so that the nodes do not all look
  // at once.
  const std::uint32_t tenth = settings_.ttlMs / 10;
  // With a TTL of 3000 ms, a tenth is 300, so the delay falls between 1200 and 1800 ms.
  const std::uint32_t delay =
      settings_.ttlMs / 2 - tenth + std::uniform_int_distribution<std::uint32_t>(0, 2 * tenth)(random_);
  sweep_.Start(delay, false);
}

// Keeps nodes_ in step with the stream before the owner sees the entry. A gone that counts for
// nothing is still passed on and counted as applied, unless it names this node.
void TRedisClusterLog::Read(const TClusterEntry& entry) {
  if (entry.kind == TClusterEntryKind::Gone) {
    // As the directory does: a gone node's word counts for nothing.
    const bool counts = !IsGone(entry.node) && !IsGone(entry.goneNode);
    // Its own gone is never passed to the owner, who hears of the loss through Lose instead.
    if (entry.goneNode == node_) {
      if (counts) Lose("declared gone by node " + ClusterNodeText(entry.node));
      return;
    }
    declaring_.erase(entry.goneNode);
    if (counts) {
      nodes_[entry.goneNode] = true;
      ++gone_;
      reader_.Forget(entry.goneNode);
    }
  } else if (entry.kind == TClusterEntryKind::Up && !IsGone(entry.node)) {
    // Leaves a node that is already known as it is, so a repeated up changes nothing.
    nodes_.try_emplace(entry.node, false);
  }
  ++applied_;
  if (events_.entry) events_.entry(entry);
}

// A node not yet named counts as not gone.
bool TRedisClusterLog::IsGone(std::uint64_t node) const {
  const auto found = nodes_.find(node);
  return found != nodes_.end() && found->second;
}

// Acts only when the state flips: held from 1000 ms and writable again at 1250 adds 250 to
// heldMs_. Calls in between change nothing, so it may be called freely.
void TRedisClusterLog::NoteWritable() {
  if (phase_ == TPhase::Idle) return;
  const bool held = !Writable();
  if (held == held_) return;
  const std::uint64_t now = clock_.Now();
  if (held)
    heldSince_ = now;
  else
    heldMs_ += now - heldSince_;
  held_ = held;
}
