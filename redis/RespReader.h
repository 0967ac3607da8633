#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "redis/RespReply.h"

struct redisReader;

// Bytes that are no reply of the Redis protocol, or a reply too large to
// keep: the connection that read them cannot go on.
class ERespError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cuts replies out of the bytes a Redis server sends, through hiredis's
// reader, which does no I/O of its own. Bytes are fed as they arrive, in
// pieces of any size; Take hands out each complete reply in turn.
//
// Memory is bounded twice: the bytes fed and not yet parsed, and the
// memory one reply takes as it is built. Either past the limit throws, as
// bytes that break the protocol do; after a throw the reader is spent.
class TRespReader {
 public:
  // Redis lets a bulk string reach 512 MiB, which is far more than a node
  // may hold for one reply while it serves its clients. The replies this
  // server asks for (batches of stream entries, a snapshot of the users)
  // are a few megabytes at most; 64 MiB leaves them room and still stops a
  // broken or hostile server before it takes the node's memory.
  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;

  explicit TRespReader(std::size_t limit = kDefaultLimit);
  ~TRespReader();
  TRespReader(const TRespReader&) = delete;
  TRespReader& operator=(const TRespReader&) = delete;

  void Feed(std::string_view bytes);
  // The next complete reply; nullopt until its last byte has been fed.
  std::optional<TRespReply> Take();
  // Bytes fed and not yet part of a reply handed out.
  std::size_t Unparsed() const;

  // What the reply being built holds so far, against the limit. Public
  // for hiredis's reply functions, which build it.
  struct TBuild {
    std::size_t limit = 0;
    std::size_t used = 0;
    // Why a reply function refused to build; hiredis only says "out of
    // memory".
    std::string refusal;
  };

 private:
  [[noreturn]] void Fail();

  struct TFree {
    void operator()(redisReader* reader) const;
  };
  std::unique_ptr<redisReader, TFree> reader_;
  TBuild build_;
  std::string failure_;
};
