// What a login costs the pool that verifies passwords: one Argon2id hash
// at the cost new hashes are made with, and one verification, alone and on
// several threads at once (they share the memory bandwidth).

#include <benchmark/benchmark.h>

#include <string>

#include "auth/Accounts.h"

namespace {

constexpr const char* kPassword = "correct horse battery staple";

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HashPassword(kPassword));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword(benchmark::State& state) {
  const std::string hash = HashPassword(kPassword);
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword(hash, kPassword));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
