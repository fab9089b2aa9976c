#include <string_view>

#include "platform/platform.h"
#include "tools/rtupoll/merge.h"
#include "tools/rtupoll/poll_server.h"
#include "tools/rtupoll/poll_workers.h"
#include "tools/rtupoll/settings.h"

int main(int argc, char** argv) {
  // Before any socket or file: one must never take the console's place and carry its text.
  rtusim::platform::open_closed_standard_streams();
  if (argc >= 2 && std::string_view(argv[1]) == "merge") {
    return rtusim::rtupoll::run_merge(argc - 1, argv + 1);
  }
  rtusim::rtupoll::poll_settings settings;
  if (const auto status = rtusim::rtupoll::read_settings(argc, argv, settings)) return *status;
  if (settings.workers >= 0) return rtusim::rtupoll::run_poll_workers(settings, argc, argv);
  return rtusim::rtupoll::run_poll_server(settings);
}
