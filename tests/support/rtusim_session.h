#pragma once

#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"

namespace rtusim::test {

// A real rtusim process logged in to a loopback listener that the test plays the server on.
struct rtusim_session {
  loopback_listener listener = listen_on_loopback();
  running_program program;
  owned_socket server;
  std::string login;  // the login text as received

  explicit rtusim_session(const std::string& product = "dev1");
};

}  // namespace rtusim::test
