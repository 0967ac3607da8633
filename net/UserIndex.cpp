/*
 * Keeps record pointers per user ID, sorted by ConnectionOrder, so that the newest is last.
 */
#include "net/UserIndex.h"

#include <algorithm>

#include "net/EasySocketInfo.h"

namespace {

bool OlderConnection(const TEasySocketInfo* a, const TEasySocketInfo* b) {
  return a->ConnectionOrder < b->ConnectionOrder;
}

}  // namespace

void TUserIndex::Add(TEasySocketInfo& info) {
  std::vector<TEasySocketInfo*>& records = FByID[info.UserID()];
  // Logins need not follow connection order: with 3 and 8 listed, 5 goes between them.
  records.insert(std::upper_bound(records.begin(), records.end(), &info, OlderConnection), &info);
}

void TUserIndex::Remove(TEasySocketInfo& info) { RemoveFrom(info.UserID(), info); }

void TUserIndex::Rename(TEasySocketInfo& info, std::string_view oldID) {
  // info already carries its new ID here, so only oldID leads to the old list.
  RemoveFrom(oldID, info);
  Add(info);
}

void TUserIndex::RemoveFrom(std::string_view userID, TEasySocketInfo& info) {
  const auto found = FByID.find(userID);
  if (found == FByID.end()) return;
  std::vector<TEasySocketInfo*>& records = found->second;
  std::erase(records, &info);
  // Newest calls back(), which needs a non-empty list.
  if (records.empty()) FByID.erase(found);
}

TEasySocketInfo* TUserIndex::Newest(std::string_view userID) const {
  const auto found = FByID.find(userID);
  return found == FByID.end() ? nullptr : found->second.back();
}
