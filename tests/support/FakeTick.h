#pragma once

#include <cstdint>

namespace support {

// Replaces the system's millisecond tick for its lifetime with a value the
// test sets, and puts the real tick back when it goes. One at a time.
class FakeTick {
 public:
  explicit FakeTick(std::uint32_t start = 0);
  ~FakeTick();
  FakeTick(const FakeTick&) = delete;
  FakeTick& operator=(const FakeTick&) = delete;

  void Set(std::uint32_t now);
  // Moves the tick on by ms, wrapping past 4294967295 as the real one does.
  void Advance(std::uint32_t ms);
  std::uint32_t Now() const;
  // Moves the tick on by ms after every reading of it, from now on.
  void StepEachReading(std::uint32_t ms);
};

}  // namespace support
