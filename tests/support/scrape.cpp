#include "support/scrape.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace rtusim::test {

figures scrape(int port) {
  const program_result got = run_program({"/usr/bin/curl", "-sS", "--fail", "--max-time", "5",
                                          "http://127.0.0.1:" + std::to_string(port) + "/metrics"},
                                         10000);
  figures samples;
  if (got.exit_status != 0) return samples;
  std::istringstream lines(got.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

figures scrape_until(int port, const std::function<bool(const figures&)>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  figures last = scrape(port);
  while (!done(last) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    last = scrape(port);
  }
  return last;
}

}  // namespace rtusim::test
