#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/SendPiece.h"
#include "relay/BroadcastLog.h"

// The packets queued for one client, in the order they were queued, each
// followed by its 0x07: texts of its own (notices, direct messages) and,
// while it listens, runs of the broadcast log, which are referenced, never
// copied. The queue anchors the log at the oldest byte it still needs.
//
// A run of the log that the client's own message to the others left out is
// a gap. A gap is not queued and never counts in Size(), but the anchor
// before it keeps its bytes alive: once what the queue keeps would pass the
// bound Skip is given, the runs are copied and the anchor let go.
class TSendQueue {
 public:
  using Position = TBroadcastLog::Position;

  TSendQueue() = default;
  ~TSendQueue() { Clear(); }
  TSendQueue(const TSendQueue&) = delete;
  TSendQueue& operator=(const TSendQueue&) = delete;

  // Appends text and one 0x07 of the queue's own.
  void Append(std::string_view text);
  // From now on, what the log appends is queued too, after what is queued
  // now. A queue listens to one log all its life.
  void Listen(TBroadcastLog& log);
  // What the log appends from now on is no longer queued; what was queued
  // of it stays.
  void StopListening();
  bool Listening() const { return listening_; }
  // The log's last broadcast, which starts at start, is the client's own
  // and not for it: the queue skips it. Its own texts and the log it keeps
  // alive stay within keepAtMost bytes, or within Size() when that is more.
  void Skip(Position start, std::size_t keepAtMost);

  // The whole queue as pieces to send, in order: its own texts (without
  // owners: the socket copies whatever it cannot take at once) and the
  // log's runs (with the chunks that keep them). The queue is empty
  // afterwards; the pieces stay valid until the queue next changes, so the
  // caller hands them on at once.
  void Take(std::vector<TSendPiece>& pieces);
  // Drops everything queued and lets go of the log.
  void Clear();
  // Gives back the memory of an empty queue.
  void ReleaseSpareMemory();

  // Bytes queued; gaps are not.
  std::size_t Size() const {
    return own_ + runBytes_ + (listening_ ? static_cast<std::size_t>(log_->End() - open_) : 0);
  }
  // Its own texts and the bytes of the log its anchor keeps alive, gaps
  // included.
  std::size_t Kept() const { return own_ + (anchored_ ? static_cast<std::size_t>(log_->End() - first_) : 0); }
  // Size() less the log's end: a key that orders listeners by how full
  // their queues are and that broadcasts leave unchanged.
  std::int64_t FillKey() const;
  // A copy of what is queued, gaps left out: what a poll answer would carry.
  std::string Text() const;
  // Heap memory the queue holds of its own (the log's chunks not counted).
  std::size_t MemoryHeld() const;

 private:
  // An own text, or, when text is empty, the log's run [from, to).
  struct Entry {
    std::string text;
    Position from = 0;
    Position to = 0;
  };

  // Ends the run into the log at the log's end; the next one starts there.
  void CloseRun(Position at);
  // Turns the runs among entries_ into texts of the queue's own, so that
  // nothing before the open run needs the log.
  void CopyRuns();
  void SetAnchor(Position at);
  void DropAnchor();

  // Drops the entries the last Take handed out, keeping the memory of the
  // first own text for the next one: a busy client's queue fills again at
  // once.
  void Forget();

  std::vector<Entry> entries_;
  std::string spare_;
  std::size_t own_ = 0;
  // Bytes of the runs among entries_.
  std::size_t runBytes_ = 0;
  TBroadcastLog* log_ = nullptr;
  // While listening, the queue continues into the log from here.
  Position open_ = 0;
  // The anchor: the oldest byte of the log still needed.
  Position first_ = 0;
  // Runs of the log among entries_.
  std::uint32_t runs_ = 0;
  bool listening_ = false;
  bool anchored_ = false;
  // The entries were handed out by Take: they are no longer queued, but the
  // pieces view them until the queue next changes.
  bool taken_ = false;
};
