/*
 * Files each record in a multimap under its user ID and tells records that share an ID apart by
 * their address.
 */
#include "relay/UserIndex.h"

#include "relay/EasySocketInfo.h"

void TUserIndex::Add(TEasySocketInfo& info) { FByID.emplace(info.UserID(), &info); }

void TUserIndex::Remove(TEasySocketInfo& info) { RemoveFrom(info.UserID(), info); }

// The record already carries its new ID, so its old entry can be found only through oldID.
void TUserIndex::Rename(TEasySocketInfo& info, std::string_view oldID) {
  RemoveFrom(oldID, info);
  Add(info);
}

// Erases just the entry that points at info; others under the ID stay, and an absent one changes
// nothing.
void TUserIndex::RemoveFrom(std::string_view userID, TEasySocketInfo& info) {
  auto [at, end] = FByID.equal_range(userID);
  for (; at != end; ++at) {
    if (at->second == &info) {
      FByID.erase(at);
      return;
    }
  }
}

TEasySocketInfo* TUserIndex::Newest(std::string_view userID) const {
  TEasySocketInfo* newest = nullptr;
  auto [at, end] = FByID.equal_range(userID);
  for (; at != end; ++at) {
    if (!newest || at->second->ConnectionOrder > newest->ConnectionOrder) newest = at->second;
  }
  return newest;
}
