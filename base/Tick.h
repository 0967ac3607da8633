#pragma once

#include <cstdint>

// The 32-bit millisecond tick: a monotonic counter that wraps to 0 after
// 4294967295 ms, as the idle rule expects. Tests replace the source so that
// idle and wrap-around cases run without waiting.
namespace Tick {

using Source = std::uint32_t (*)();

std::uint32_t Now();

// Installs a replacement source; nullptr restores the system clock.
void SetSource(Source source);

}  // namespace Tick
