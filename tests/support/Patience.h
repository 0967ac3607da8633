#pragma once

#include <chrono>

namespace support {

// How long a test waits for something that should happen at once. Generous,
// so that a loaded machine or a sanitizer build does not fail a sound test;
// a fault still fails instead of hanging the suite.
inline constexpr std::chrono::milliseconds kPatience{10000};

}  // namespace support
