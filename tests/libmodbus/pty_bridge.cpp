/*
 * Joins a device's TCP link to a pseudo-terminal, so that a program opening a serial port talks to
 * the device. The constructor blocks through the link, the login, the terminal and the wake pipe
 * in that order, and starts the copying thread only when all of them are up; a step that fails
 * leaves its reason in failure_ and no thread. From then on that thread does the reading and
 * writing, and from_device_ carries an unfinished heartbeat from one receive to the next.
 */
#include "pty_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "link/heartbeat.h"
#include "link/login.h"

namespace rtusim::test {

namespace {

// Writes every byte; to a socket without the signal a closed peer would raise.
bool write_whole(int fd, std::span<const std::uint8_t> bytes, bool socket = false) {
  while (!bytes.empty()) {
    const ssize_t written = socket ? send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                   : write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // The kernel may take only part of the bytes, so the next turn goes on from the first one it
    // left.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> without_heartbeats(std::vector<std::uint8_t>& pending) {
  std::vector<std::uint8_t> kept;
  const std::span<const std::uint8_t> all(pending);
  std::size_t at = 0;
  while (at < all.size()) {
    const auto rest = all.subspan(at);
    // With "*#" pending the scan stops and holds both bytes; with '*' then 1 no heartbeat can
    // follow, so the star passes as data.
    if (link::starts_with_heartbeat(rest)) {
      at += link::heartbeat_text.size();
    } else if (link::is_heartbeat_prefix(rest)) {
      break;
    } else {
      kept.push_back(all[at++]);
    }
  }
  // Erasing waits until the scan is over, because all is a view of pending's own storage.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  return kept;
}

pty_bridge::pty_bridge(const loopback_listener& listener, int timeout_ms) {
  link_ = accept_within(listener, timeout_ms);
  if (link_.get() < 0) {
    failure_ = "no device dialled";
    return;
  }
  // The login, read a byte at a time so that nothing after it is taken with it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  link::device_login login;
  while (login.status == link::login_status::incomplete &&
         std::chrono::steady_clock::now() < until) {
    const auto byte = read_exactly(link_.get(), 1, timeout_ms);
    if (byte.empty()) break;
    login_ += static_cast<char>(byte[0]);
    // The whole text is parsed again after each byte, and the loop ends at the byte that closes
    // the login.
    login = link::read_login(login_);
  }
  if (login.status != link::login_status::complete) {
    failure_ = "no login came: " + login_;
    return;
  }
  terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) {
    failure_ = "no pseudo-terminal";
    return;
  }
  serial_port_ = ptsname(terminal_);
  serial_side_ = open(serial_port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (serial_side_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    failure_ = "cannot open " + serial_port_;
    return;
  }
  copier_ = std::thread([this] { copy_both_ways(); });
}

pty_bridge::~pty_bridge() {
  if (copier_.joinable()) {
    // A byte in the pipe ends the poll, which has no timeout. The join comes before the closing,
    // since the thread still uses these descriptors.
    const std::uint8_t stop = 1;
    write_whole(wake_[1], std::span(&stop, 1));
    copier_.join();
  }
  for (const int fd : {terminal_, serial_side_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void pty_bridge::copy_both_ways() {
  std::uint8_t buffer[512];
  for (;;) {
    pollfd watched[3] = {{link_.get(), POLLIN, 0}, {terminal_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[2].revents != 0) return;
    // Any event counts, not just POLLIN: a hangup or an error then shows in the receive's result
    // and ends the copying.
    if (watched[0].revents != 0) {
      const ssize_t got = recv(link_.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return;  // the device ended its link: the master hears nothing more
      from_device_.insert(from_device_.end(), buffer, buffer + got);
      if (!write_whole(terminal_, without_heartbeats(from_device_))) return;
    }
    if (watched[1].revents != 0) {
      const ssize_t got = read(terminal_, buffer, sizeof buffer);
      if (got <= 0) return;
      if (!write_whole(link_.get(), std::span(buffer, static_cast<std::size_t>(got)), true)) return;
    }
  }
}

}  // namespace rtusim::test
