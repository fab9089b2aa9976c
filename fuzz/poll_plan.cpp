// The poll plan reader fed any text as a plan file: it either says what is wrong or gives steps
// from which every request can be made, each within the limits of its function.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "modbus/functions.h"
#include "tools/rtupoll/poll_plan_file.h"
#include "tools/rtupoll/poll_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("rtusim-fuzz-plan-" + std::to_string(getpid())))
          .string();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  rtusim::rtupoll::poll_settings settings;
  const std::string why = rtusim::rtupoll::read_poll_plan(path, settings.steps);
  if (!why.empty()) return 0;
  if (settings.steps.empty() || settings.steps.size() > rtusim::rtupoll::most_plan_steps) {
    std::abort();
  }
  for (const rtusim::rtupoll::step_settings& step : settings.steps) {
    const auto* function = rtusim::modbus::function_of(static_cast<std::uint8_t>(step.function));
    if (function == nullptr || step.count == 0 || step.count > function->max_quantity ||
        step.address + step.count > 65536 || step.name.empty()) {
      std::abort();
    }
  }
  settings.plan_file = path;
  const rtusim::rtupoll::poll_plan plan(settings);
  if (plan.steps.size() != settings.steps.size()) std::abort();
  return 0;
}
