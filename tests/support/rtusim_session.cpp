/*
 * Starts rtusim against a loopback listener, accepts its connection and reads its login. The
 * struct's member order matters: the listener's port must be known before the program starts.
 */
#include "support/rtusim_session.h"

namespace rtusim::test {

rtusim_session::rtusim_session(const std::string& product)
    : program({RTUSIM_BINARY, "-i", "127.0.0.1", "-p", std::to_string(listener.port), "-d", product,
               "-a", "code", "-n", "parser"}),
      server(accept_within(listener, 10000)) {
  const std::string expected = "*" + product + "#code#parser*";
  // The expected text only sets how many bytes to read, 18 for "dev1"; comparing them is left to
  // the test.
  const auto received = read_exactly(server.get(), expected.size(), 10000);
  login.assign(received.begin(), received.end());
}

}  // namespace rtusim::test
