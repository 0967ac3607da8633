#include "Samples.h"

#include <algorithm>
#include <cmath>

std::int64_t NearestRank(std::vector<std::int64_t> samples, double q) {
  if (samples.empty()) return 0;
  const double n = static_cast<double>(samples.size());
  // q·n can land a hair above a whole rank (0.07 × 100 is 7.000000000000001),
  // which would push the answer one sample up.
  const double rank = std::clamp(std::ceil(q * n - 1e-9), 1.0, n);
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(rank) - 1;
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}
