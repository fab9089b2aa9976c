/*
 * Measures the checksum and the building of a read response at several sizes. Input is made before
 * the timed loop, and the byte counts turn the timings into throughput.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "modbus/crc16.h"
#include "modbus/master.h"
#include "modbus/responder.h"

namespace {

void crc16(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  // The cast keeps the product modulo 256; 31 is odd, so all 256 byte values appear before the
  // pattern repeats (k = 9 gives 279 - 256 = 23).
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 31);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtusim::modbus::crc16_modbus(data.data(), data.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(crc16)->Arg(8)->Arg(256)->Arg(128 << 10);

void build_response(benchmark::State& state) {
  const auto request =
      rtusim::modbus::make_read_request(1, 3, 0, static_cast<std::uint16_t>(state.range(0)));
  rtusim::modbus::random_state random = rtusim::modbus::seeded_random(1);
  const rtusim::modbus::value_fill fill = rtusim::modbus::fill_random_pairs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtusim::modbus::build_response(request, fill, random));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(rtusim::modbus::response_byte_count(request) +
                                                    rtusim::modbus::response_overhead));
}
// 65535 is the largest count that survives the cast to 16 bits above; 65536 would become 0.
BENCHMARK(build_response)->Arg(2)->Arg(125)->Arg(65535);

}  // namespace

BENCHMARK_MAIN();
