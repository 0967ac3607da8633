#include "relay/SendQueue.h"

#include "relay/StreamFramer.h"

void TSendQueue::Forget() {
  if (!taken_) return;
  taken_ = false;
  for (Entry& entry : entries_) {
    if (entry.text.capacity() <= spare_.capacity()) continue;
    spare_.swap(entry.text);
    spare_.clear();
    break;
  }
  entries_.clear();
}

void TSendQueue::Append(std::string_view text) {
  Forget();
  if (listening_) CloseRun(log_->End());
  if (entries_.empty() || entries_.back().text.empty()) {
    entries_.emplace_back();
    entries_.back().text.swap(spare_);
  }
  std::string& own = entries_.back().text;
  own.append(text);
  own.push_back(TStreamFramer::kTerminator);
  own_ += text.size() + 1;
}

void TSendQueue::Listen(TBroadcastLog& log) {
  if (listening_) return;
  Forget();
  log_ = &log;
  listening_ = true;
  open_ = log.End();
  if (!anchored_) SetAnchor(open_);
}

void TSendQueue::StopListening() {
  if (!listening_) return;
  Forget();
  CloseRun(log_->End());
  listening_ = false;
  if (runs_ == 0) DropAnchor();
}

void TSendQueue::Skip(Position start, std::size_t keepAtMost) {
  if (!listening_) return;
  Forget();
  CloseRun(start);
  open_ = log_->End();
  // Nothing of the log before the skipped broadcast is queued: the anchor
  // moves past it, so that a client sending to the others keeps no log.
  // Runs queued before the gap would keep the gap alive with them; a
  // sender that never polls would keep all it sent. They are copied once
  // that comes to more than the queue may keep: each byte at most once.
  if (runs_ > 0 && Kept() > keepAtMost) CopyRuns();
  if (runs_ == 0) SetAnchor(open_);
}

void TSendQueue::CloseRun(Position at) {
  if (open_ < at) {
    entries_.push_back({std::string(), open_, at});
    ++runs_;
    runBytes_ += static_cast<std::size_t>(at - open_);
  }
  open_ = at;
}

void TSendQueue::CopyRuns() {
  for (Entry& entry : entries_)
    if (entry.text.empty()) entry.text = log_->Text(entry.from, entry.to);
  own_ += runBytes_;
  runBytes_ = 0;
  runs_ = 0;
}

void TSendQueue::SetAnchor(Position at) {
  if (anchored_) {
    log_->MoveAnchor(first_, at);
  } else {
    log_->Anchor(at);
    anchored_ = true;
  }
  first_ = at;
}

void TSendQueue::DropAnchor() {
  if (!anchored_) return;
  log_->Unanchor(first_);
  anchored_ = false;
}

void TSendQueue::Take(std::vector<TSendPiece>& pieces) {
  Forget();
  for (const Entry& entry : entries_) {
    if (!entry.text.empty())
      pieces.push_back({entry.text, nullptr, 0});
    else
      log_->AppendPieces(entry.from, entry.to, pieces);
  }
  if (listening_) log_->AppendPieces(open_, log_->End(), pieces);
  // The pieces keep the chunks they view; the own texts stay in entries_
  // until the queue next changes.
  taken_ = true;
  own_ = 0;
  runBytes_ = 0;
  runs_ = 0;
  if (listening_) {
    open_ = log_->End();
    SetAnchor(open_);
  } else {
    DropAnchor();
  }
}

void TSendQueue::Clear() {
  taken_ = false;
  entries_.clear();
  own_ = 0;
  runBytes_ = 0;
  runs_ = 0;
  listening_ = false;
  DropAnchor();
}

void TSendQueue::ReleaseSpareMemory() {
  std::string().swap(spare_);
  if (taken_ || entries_.empty()) {
    taken_ = false;
    std::vector<Entry>().swap(entries_);
  }
}

std::int64_t TSendQueue::FillKey() const {
  const Position end = listening_ ? open_ : (log_ ? log_->End() : 0);
  return static_cast<std::int64_t>(own_ + runBytes_) - static_cast<std::int64_t>(end);
}

std::string TSendQueue::Text() const {
  std::string text;
  if (!taken_)
    for (const Entry& entry : entries_) text += entry.text.empty() ? log_->Text(entry.from, entry.to) : entry.text;
  if (listening_) text += log_->Text(open_, log_->End());
  return text;
}

std::size_t TSendQueue::MemoryHeld() const {
  std::size_t bytes = entries_.capacity() * sizeof(Entry);
  if (spare_.capacity() > std::string().capacity()) bytes += spare_.capacity() + 1;
  for (const Entry& entry : entries_) {
    // A string's own inline buffer is no heap memory.
    if (entry.text.capacity() > std::string().capacity()) bytes += entry.text.capacity() + 1;
  }
  return bytes;
}
