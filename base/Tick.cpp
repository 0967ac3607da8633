#include "base/Tick.h"

#include <ctime>

namespace Tick {
namespace {

std::uint32_t SystemTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

Source currentSource = &SystemTick;

}  // namespace

std::uint32_t Now() { return currentSource(); }

void SetSource(Source source) { currentSource = source ? source : &SystemTick; }

}  // namespace Tick
