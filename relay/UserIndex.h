#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

class TEasySocketInfo;

// The logged-in records of the open connections by user ID, so that finding
// a user is one lookup instead of a walk over every connection. Of several
// records with one ID, the one on the newest connection is found, as a walk
// down the connection list would meet it first. The router keeps the index
// up to date as records log in and out or change their ID.
class TUserIndex {
 public:
  void Add(TEasySocketInfo& info);
  void Remove(TEasySocketInfo& info);
  // The record, listed under oldID, now has another user ID.
  void Rename(TEasySocketInfo& info, std::string_view oldID);
  // The logged-in record of the newest connection with this ID, or nullptr.
  TEasySocketInfo* Newest(std::string_view userID) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  void RemoveFrom(std::string_view userID, TEasySocketInfo& info);

  // Almost every ID has one record; the few others share a key.
  std::unordered_multimap<std::string, TEasySocketInfo*, Hash, std::equal_to<>> FByID;
};
