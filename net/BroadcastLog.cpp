#include "net/BroadcastLog.h"

#include <algorithm>

#include "net/EasySocketInfo.h"

TBroadcastLog::Position TBroadcastLog::Append(std::string_view text) {
  const Position start = End();
  FBytes.append(text);
  FBytes.push_back(TEasySocketInfo::kTerminator);
  return start;
}

std::string_view TBroadcastLog::Between(Position from, Position to) const {
  return std::string_view(FBytes).substr(static_cast<std::size_t>(from - FBase),
                                         static_cast<std::size_t>(to - from));
}

void TBroadcastLog::DropBefore(Position from) {
  const auto count = static_cast<std::size_t>(from - FBase);
  if (count == FBytes.size())
    FBytes.clear();
  else
    FBytes.erase(0, count);
  FBase = from;
  // A listener far behind keeps the log long; the next walk waits until the
  // log has doubled, so that walks stay rare against what is appended.
  FDropAt = std::max(kDropStart, 2 * FBytes.size());
}

void TBroadcastLog::ReleaseSpareMemory() {
  if (FBytes.empty())
    std::string().swap(FBytes);
  else if (FBytes.capacity() > 2 * FBytes.size())
    FBytes.shrink_to_fit();
}

void TBroadcastLog::Join(std::int64_t reach) {
  ++FListeners;
  NoteReach(reach);
}
