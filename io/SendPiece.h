#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

// Bytes to send and what keeps them alive. Bytes without an owner belong to
// the caller: whatever the socket cannot take at once is copied. Bytes with
// an owner are kept by holding the owner until they are written, so shared
// buffers reach many connections without a copy each; but a few bytes are
// copied rather than keep a whole large buffer alive, so that unsent output
// never holds much more memory than it counts.
struct TSendPiece {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
  // The memory the owner keeps alive.
  std::size_t ownerSize = 0;
};
