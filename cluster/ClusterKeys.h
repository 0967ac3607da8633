#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The names of one cluster's keys in Redis, all under "{<cluster>}:", so
// that several chats may share one Redis; the braces are a hash tag, which
// a Redis cluster would keep in one slot, as scripts that touch several
// keys need.
class TClusterKeys {
 public:
  // std::invalid_argument for an empty name, or one with a brace, which
  // would end the hash tag early.
  explicit TClusterKeys(std::string_view cluster);

  const std::string& Stream() const { return stream_; }
  // The directory and the sessions by node, as the scripts keep them.
  const std::string& Directory() const { return directory_; }
  const std::string& Sessions() const { return sessions_; }
  // A node's liveness key, which holds its name while it lives.
  std::string Node(std::uint64_t node) const;

 private:
  std::string prefix_;
  std::string stream_;
  std::string directory_;
  std::string sessions_;
};
