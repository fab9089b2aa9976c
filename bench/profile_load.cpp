// Loading a profile of many entries: the overlap check must not grow with the square of them.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tools/rtufleet/profile/load_profile.h"

namespace {

// A profile of count one-coil entries, in reverse address order so that sorting has work to do.
std::string write_profile(long count) {
  char name[] = "/tmp/profile-bench-XXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  std::ofstream file(name);
  file << "[[units]]\nunit = 1\n";
  for (long k = count - 1; k >= 0; --k) file << "[[units.coils]]\naddress = " << k << "\n";
  return name;
}

void load_entries(benchmark::State& state) {
  const std::string path = write_profile(state.range(0));
  for (auto _ : state) {
    rtusim::profile::fleet_profile loaded;
    const std::string error = rtusim::profile::load_fleet_profile(path, loaded);
    if (!error.empty()) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(loaded);
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(load_entries)->Arg(4096)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
