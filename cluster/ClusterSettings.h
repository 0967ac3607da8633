#pragma once

#include <cstdint>
#include <string>

#include "cluster/ClusterEntry.h"
#include "redis/RedisUrl.h"
#include "tls/TlsClientContext.h"

// How a node takes part in a cluster: the Redis that holds the shared
// stream, which chat of that Redis it is, what the node is called, and the
// two spans its safety rests on.
struct TClusterSettings {
  // redis:// or rediss://, whose server is checked against tls.
  TRedisUrl redis;
  // Several chats may share one Redis: each keeps its keys under its own
  // name.
  std::string cluster = "chat";
  // For people: in the node's up entry and its key in Redis.
  std::string node;
  // How long the node's key lives without a refresh. The others declare a
  // node gone once its key has lapsed, and a node that could not refresh
  // it for this long takes itself for gone. On a LAN Redis answers within
  // a millisecond, so 3 s rides out a restart of Redis or a short outage,
  // and still lets the users of a crashed node go within seconds.
  std::uint32_t ttlMs = 3000;
  // How long the stream keeps entries. A node that has not read an entry
  // by the time it is trimmed has lost its place in the order, so this is
  // how far behind a node may fall; a minute is far beyond any lag on a
  // LAN, and holds only a minute of chat in Redis's memory. Entries are
  // trimmed by the writer's clock against the ids Redis's clock gave, so
  // it must be at least twice the TTL, with clocks agreeing within that.
  std::uint32_t keepMs = 60000;
  // For rediss://: whom to trust, and the certificate to show.
  TTlsClientSettings tls;
  // What entries read may hold; longer ones are passed over. Every node
  // must take what any of them writes.
  TClusterEntryLimits limits;
};
