#pragma once

#include <cstddef>
#include <cstdint>

// The limits that keep one client, or a few, from taking the server's
// memory or drowning the others. Each is a setting; the defaults are far
// above what ordinary chat, and the benchmarks' busiest clients, ever reach.
struct TServerLimits {
  // The share of maxClients one address may have, as maxClientsPerAddress
  // says.
  std::size_t ClientsPerAddress() const {
    if (maxClientsPerAddress > 0) return maxClientsPerAddress;
    return maxClients > 0 ? (maxClients + 3) / 4 : 0;
  }

  // Received bytes not yet taken as packets: a packet can be no longer.
  // Passing it closes the connection.
  std::size_t maxRecvBuffer = 1u << 20;
  // Packets queued for a client that has not polled for them. A queue that
  // would pass it is closed.
  std::size_t maxSendBuffer = 4u << 20;
  // Bytes handed to a connection that its transport has not taken yet.
  std::size_t maxUnsentOutput = 4u << 20;
  // The longest user ID a login may carry; a longer one is refused.
  std::size_t maxUserIDLength = 256;
  // Connections at which a new one takes the place of the oldest that has
  // not logged in (or not finished its handshake), or, when every one has,
  // is closed before its greeting; 0 for no limit but the process's
  // descriptors.
  std::size_t maxClients = 0;
  // Connections from one address (an IPv6 address's /64) beyond which a
  // new one from it is closed at once; 0 for a quarter of maxClients, and
  // none without that.
  std::size_t maxClientsPerAddress = 0;
  // TLS handshakes one address may start a second, and twice that at once;
  // those past it are closed before the handshake. 0 for no limit.
  std::size_t tlsHandshakesPerSecond = 20;

  // Backpressure: a packet is relayed only while it takes no attentive
  // recipient's queue past this mark; otherwise its sender waits, unread,
  // until the recipients have polled. A recipient that has not polled for
  // attentiveMs holds nobody back: its queue meets the cap instead.
  std::size_t queueSoftLimit = 2u << 20;
  std::uint32_t attentiveMs = 2000;

  // Flood throttling: every packet costs its size plus packetCost bytes of
  // a sender's allowance (and a command what it queues for its sender, such
  // as a user list), which refills at senderBytesPerSecond up to
  // senderBurstBytes. A sender in debt is not read until it is paid off; one
  // that was throttled and has not had a break since (its allowance never
  // refilled in full) for maxThrottledMs is closed. Polls cost nothing: they
  // are how a client drains its queue. A rate of 0 turns throttling off.
  std::size_t senderBytesPerSecond = 4u << 20;
  std::size_t senderBurstBytes = 1u << 20;
  std::size_t packetCost = 64;
  std::uint32_t maxThrottledMs = 30000;
};
