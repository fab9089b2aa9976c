#include <string_view>

#include "tools/rtupoll/merge.h"
#include "tools/rtupoll/poll_server.h"
#include "tools/rtupoll/settings.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "merge") {
    return rtusim::rtupoll::run_merge(argc - 1, argv + 1);
  }
  rtusim::rtupoll::poll_settings settings;
  if (const auto status = rtusim::rtupoll::read_settings(argc, argv, settings)) return *status;
  return rtusim::rtupoll::run_poll_server(settings);
}
