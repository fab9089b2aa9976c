#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace rtusim::test {

// Takes the heartbeats out of a device's bytes: what goes on to the serial line. A heartbeat's
// start at the end stays in pending for the bytes to come; the rest leaves it.
std::vector<std::uint8_t> without_heartbeats(std::vector<std::uint8_t>& pending);

// A serial line for a master on this machine: a pseudo-terminal whose other end is the TCP link
// of a device that dialled the test. The bridge accepts the link, eats the device's login, and
// then copies the bytes both ways, the device's heartbeats left out, until it is destroyed.
class pty_bridge {
 public:
  // Waits at most timeout_ms for the device to dial and again for its login.
  pty_bridge(const loopback_listener& listener, int timeout_ms);
  ~pty_bridge();
  pty_bridge(const pty_bridge&) = delete;
  pty_bridge& operator=(const pty_bridge&) = delete;

  // What went wrong in setting it up; empty when the bridge copies.
  const std::string& failure() const { return failure_; }
  const std::string& login() const { return login_; }
  // The terminal a master opens as its serial port.
  const std::string& serial_port() const { return serial_port_; }

 private:
  void copy_both_ways();

  owned_socket link_;
  int terminal_ = -1;     // the pseudo-terminal's master side
  int serial_side_ = -1;  // its slave side, held open so that the master side never hangs up
  int wake_[2] = {-1, -1};
  std::string failure_;
  std::string login_;
  std::string serial_port_;
  std::vector<std::uint8_t> from_device_;  // bytes after the login, held until they are whole
  std::thread copier_;
};

}  // namespace rtusim::test
