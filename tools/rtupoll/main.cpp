#include "tools/rtupoll/poll_server.h"
#include "tools/rtupoll/settings.h"

int main(int argc, char** argv) {
  rtusim::rtupoll::poll_settings settings;
  if (const auto status = rtusim::rtupoll::read_settings(argc, argv, settings)) return *status;
  return rtusim::rtupoll::run_poll_server(settings);
}
