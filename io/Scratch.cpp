/*
 * Keeps three fixed buffers in static storage, so that using one needs no allocation.
 */
#include "io/Scratch.h"

#include <array>
#include <cstring>

namespace {

constexpr std::size_t kScratchBytes = 64 * 1024;

}  // namespace

std::span<char> Scratch::Received() {
  static std::array<char, kScratchBytes> scratch;
  return scratch;
}

std::span<char> Scratch::Raw() {
  static std::array<char, kScratchBytes> scratch;
  return scratch;
}

std::span<char> Scratch::Discard() {
  static std::array<char, kScratchBytes + 1> scratch;
  return scratch;
}

void Scratch::WipeReceived() {
  // Not memset, which the compiler may drop when the bytes are not read again.
  for (const std::span<char> scratch : {Received(), Raw()}) explicit_bzero(scratch.data(), scratch.size());
}
