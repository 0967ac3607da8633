// The text block on the hot path: parsing a packet and reading values, and
// joining it back, against plain scans of the same bytes for NUL, CR and LF.

#include "text/StringList.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSmallPacket = "SendTo=All\r\nUserID=alice\r\nNote=hello there\r\n";

// About 64 KiB of name=value lines of mixed lengths, CR LF after each.
std::string LargePacket() {
  constexpr std::size_t kSize = 64 * 1024;
  std::string packet;
  for (std::size_t i = 0; packet.size() < kSize; ++i) {
    packet += "Key" + std::to_string(i) + "=" + std::string(i * 7 % 48, 'v') + "\r\n";
  }
  packet.resize(kSize);
  return packet;
}

// How many bytes of text are NUL, CR or LF: the bytes that parsing stops at.
// Summed in blocks small enough for a byte-wide sum, so that the compiler
// turns the loop into vector code.
std::size_t CountStops(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t stops = 0;
  for (std::size_t block = 0; block < text.size(); block += 255) {
    const std::size_t block_end = std::min(text.size(), block + 255);
    unsigned char sum = 0;
    for (std::size_t i = block; i < block_end; ++i) {
      sum += (s[i] == '\0') + (s[i] == '\r') + (s[i] == '\n');
    }
    stops += sum;
  }
  return stops;
}

void BM_ParseSmallPacketReadTwoValues(benchmark::State& state) {
  for (auto _ : state) {
    TStringList list;
    list.SetText(kSmallPacket);
    benchmark::DoNotOptimize(list.Values("SendTo"));
    benchmark::DoNotOptimize(list.Values("UserID"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSmallPacket.size()));
}
BENCHMARK(BM_ParseSmallPacketReadTwoValues);

void BM_ScanSmallPacket(benchmark::State& state) {
  for (auto _ : state) {
    std::string_view text = kSmallPacket;
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(CountStops(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSmallPacket.size()));
}
BENCHMARK(BM_ScanSmallPacket);

void BM_ParseLargePacket(benchmark::State& state) {
  const std::string packet = LargePacket();
  for (auto _ : state) {
    TStringList list;
    list.SetText(packet);
    benchmark::DoNotOptimize(list.Text().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_ParseLargePacket);

void BM_JoinLargePacket(benchmark::State& state) {
  TStringList list;
  list.SetText(LargePacket());
  const std::size_t size = list.Text().size();
  for (auto _ : state) {
    std::string out;
    list.AppendTextTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_JoinLargePacket);

void BM_ScanLargePacket(benchmark::State& state) {
  const std::string packet = LargePacket();
  for (auto _ : state) {
    std::string_view text = packet;
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(CountStops(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_ScanLargePacket);

// memchr for one byte that never occurs: the speed limit of any scan.
void BM_MemchrLargePacket(benchmark::State& state) {
  const std::string packet = LargePacket();
  for (auto _ : state) {
    const char* data = packet.data();
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(std::memchr(data, '\0', packet.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_MemchrLargePacket);

}  // namespace

BENCHMARK_MAIN();
