#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtusim::rtupoll {

// One request each device gets again and again, at its own interval: a block a SCADA polls.
struct step_settings {
  std::string name;  // letters, digits, '_', '-' and '.', as a metric label takes it
  int unit = 1;
  int function = 3;
  std::uint16_t address = 0;
  std::uint16_t count = 1;                  // of a read; of a write, how many values
  std::vector<std::uint16_t> write_values;  // with a write function: what each request writes
  double interval_s = 1;                    // between the step's polls, each on its own schedule
};

inline constexpr std::size_t most_plan_steps = 256;

// The steps of the poll plan (TOML, one [[step]] table each) at path; returns an empty text, or
// why the file is no plan: "FILE:LINE: step[K].KEY: expected ...".
std::string read_poll_plan(const std::string& path, std::vector<step_settings>& steps);

}  // namespace rtusim::rtupoll
