/*
 * Splits a received byte stream into packets that end in a terminator. Bytes are appended, then
 * taken off the front by moving an offset, and erased only at the next append or discard. A packet
 * handed out is a view into the buffer, so it must be used before then.
 */
#include "relay/StreamFramer.h"

#include <algorithm>
#include <cstring>

void TStreamFramer::DropTaken() {
  buffer_.erase(0, taken_);
  scanned_ -= taken_;
  if (knownEnd_ != kNone) knownEnd_ -= taken_;
  taken_ = 0;
  lastStart_ = 0;
}

void TStreamFramer::AppendReceived(std::string_view data) {
  if (data.empty()) return;
  // Resets lastStart_ too, so the last packet can no longer be put back or wiped.
  DropTaken();
  buffer_.append(data);
}

std::uint32_t TStreamFramer::FindEnd() {
  if (knownEnd_ != kNone) return knownEnd_;
  scanned_ = std::max(scanned_, taken_);
  const std::size_t length = buffer_.size() - scanned_;
  const void* found = length ? std::memchr(buffer_.data() + scanned_, kTerminator, length) : nullptr;
  if (!found) {
    scannedTotal_ += length;
    // A packet arriving in pieces is scanned once: the next search starts at the new bytes.
    scanned_ = static_cast<Offset>(buffer_.size());
    return kNone;
  }
  knownEnd_ = static_cast<Offset>(static_cast<const char*>(found) - buffer_.data());
  scannedTotal_ += knownEnd_ + 1 - scanned_;
  scanned_ = knownEnd_ + 1;
  return knownEnd_;
}

bool TStreamFramer::ExtractPacket(std::string_view& packet) {
  packet = {};
  const Offset end = FindEnd();
  if (end == kNone) return false;
  packet = std::string_view(buffer_).substr(taken_, end - taken_);
  lastStart_ = taken_;
  taken_ = end + 1;
  knownEnd_ = kNone;
  return true;
}

void TStreamFramer::PutBack() {
  if (lastStart_ == taken_) return;
  // Scanning resumes behind the packet given back: a terminator found
  // further on since (by HasPacket) is found again.
  scanned_ = taken_;
  // With "ab" and its terminator taken, taken_ goes from 3 to 0 and knownEnd_ is 2.
  knownEnd_ = taken_ - 1;
  taken_ = lastStart_;
}

void TStreamFramer::WipeLastPacket() { explicit_bzero(buffer_.data() + lastStart_, taken_ - lastStart_); }

bool TStreamFramer::HasPacket() { return FindEnd() != kNone; }

void TStreamFramer::DiscardTaken() {
  DropTaken();
  // An empty buffer keeps no memory.
  if (buffer_.empty()) std::string().swap(buffer_);
}

void TStreamFramer::ReleaseSpareMemory() {
  DiscardTaken();
  // With 100 bytes left, only a capacity above 264 is shrunk.
  if (buffer_.capacity() > 2 * buffer_.size() + 64) buffer_.shrink_to_fit();
}
