/*
 * Holds the test's tick in file-level variables, since the source given to Tick is a free function
 * with no object to read from.
 */
#include "tests/support/FakeTick.h"

#include <cstdlib>

#include "base/Tick.h"

namespace support {
namespace {

std::uint32_t fakeNow = 0;
std::uint32_t step = 0;
bool installed = false;

std::uint32_t FakeSource() {
  const std::uint32_t now = fakeNow;
  // The step counts after the reading: from 100 with step 5, two readings give 100 and 105.
  fakeNow += step;
  return now;
}

}  // namespace

FakeTick::FakeTick(std::uint32_t start) {
  // Two at once would restore the real tick under the other's feet.
  if (installed) std::abort();
  installed = true;
  fakeNow = start;
  step = 0;
  Tick::SetSource(&FakeSource);
}

FakeTick::~FakeTick() {
  Tick::SetSource(nullptr);
  installed = false;
}

void FakeTick::Set(std::uint32_t now) { fakeNow = now; }

void FakeTick::Advance(std::uint32_t ms) { fakeNow += ms; }

std::uint32_t FakeTick::Now() const { return fakeNow; }

void FakeTick::StepEachReading(std::uint32_t ms) { step = ms; }

}  // namespace support
