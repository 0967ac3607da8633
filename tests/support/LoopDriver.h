#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "loop/EventLoop.h"
#include "tests/support/Patience.h"

namespace support {

// Steps the loop in short slices until done() holds. Fails, naming how long
// it waited and how many events ran, once limit has passed.
testing::AssertionResult PumpUntil(EventLoop& loop, const std::function<bool()>& done,
                                   std::chrono::milliseconds limit = kPatience);

// Steps the loop for the whole span; returns the number of events dispatched.
int PumpFor(EventLoop& loop, std::chrono::milliseconds span);

}  // namespace support
