#pragma once

#include <cstdint>
#include <vector>

// Percentiles of exact samples, for figures drawn from a few hundred or
// thousand of them: the Histogram's buckets, about 3% wide, would blur a
// ratio of two medians that is to be read against 1.0.
//
// The smallest sample with at least the fraction q (0..1] of all at or
// below it (the nearest rank); 0 when there are none.
std::int64_t NearestRank(std::vector<std::int64_t> samples, double q);
