#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace rtusim::rtupoll {

// What happened on one device's connection, as the server saw it.
enum class poll_event {
  connect,    // a connection was accepted
  login,      // the login text (its code left out)
  request,    // a request went out
  answer,     // an answer that passed the checks; detail: "good" or "late"
  error,      // detail: the poll error (bytes that failed a check, or none for no answer)
  heartbeat,  // a heartbeat came
  close,      // detail: why the connection ended
};

// Told of every event of every session of a loop, for a server that records them (rtupoll's
// transcript). peer is "address:port"; device the product it logged in with, shown printable, or
// empty before the login.
class poll_observer {
 public:
  virtual void observe(std::string_view peer, std::string_view device, poll_event event,
                       std::span<const std::uint8_t> bytes, std::string_view detail) = 0;

 protected:
  ~poll_observer() = default;
};

}  // namespace rtusim::rtupoll
