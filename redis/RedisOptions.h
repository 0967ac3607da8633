#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "io/Transport.h"
#include "redis/RedisBackoff.h"
#include "redis/RedisUrl.h"
#include "redis/RespReader.h"

// How a Redis connection behaves: its deadlines, its backoff, its bounds
// and the transport its bytes travel through.
struct TRedisOptions {
  // The transport over a connected descriptor, which it owns from the call
  // on (closing it if it throws: the attempt then fails). Null: plain TCP.
  using TransportFactory = std::function<std::unique_ptr<TTransport>(int fd, const TRedisUrl& url)>;

  // From the attempt's start until it is ready: TCP, the transport's
  // handshake, AUTH and SELECT.
  std::uint32_t connectTimeoutMs = 5000;
  // For each reply, counted from the one before it (Redis answers in
  // order, so a blocking command ahead holds the rest back); a command may
  // ask for more.
  std::uint32_t replyTimeoutMs = 5000;
  std::uint32_t firstBackoffMs = 100;
  std::uint32_t maxBackoffMs = 10000;
  // Encoded commands not yet written; past it a command is refused.
  std::size_t maxUnsentBytes = std::size_t{8} << 20;
  std::size_t maxReplyBytes = TRespReader::kDefaultLimit;
  TransportFactory transport;
  // The backoff's random source; tests fix it.
  TRedisBackoff::Random random;
};
