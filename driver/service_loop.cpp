#include "driver/service_loop.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "driver/console.h"
#include "driver/request_buffer.h"
#include "modbus/hex.h"
#include "modbus/responder.h"
#include "net/tcp_client.h"

namespace rtusim {

namespace {

constexpr std::string_view heartbeat = "*##*";

// Trace text beyond this goes out before more is added, so that the 256 KiB of digits of the
// largest register frame never sit in memory at once.
constexpr std::size_t trace_chunk = 16 * 1024;

void append_traced_hex(std::string& trace, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const std::size_t part = std::min(length, trace_chunk / 2);
    modbus::append_hex(trace, data, part);
    data += part;
    length -= part;
    if (trace.size() >= trace_chunk) {
      print(trace);
      trace.clear();
    }
  }
}

// Traces and answers every whole request held; false when a response could not be sent. The trace
// of a request goes out in one write (a large frame's in a few), before its response, so it shows
// even if the send fails.
bool answer_requests(int socket, request_buffer& pending, std::string& trace) {
  modbus::request_frame request;
  while (take_request(pending, request)) {
    const modbus::response_frame response = modbus::build_response(request);
    trace.clear();
    trace += response.empty() ? "error cmd:" : "cmd:";
    modbus::append_hex(trace, request.data(), request.size());
    trace += '\n';
    if (!response.empty()) {
      trace += "resp:";
      append_traced_hex(trace, response.data(), response.size());
      trace += "\n\n";
    }
    print(trace);
    if (!response.empty() && net::tcp_send(socket, response.data(), response.size()) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

int run_service_loop(int socket) {
  request_buffer pending;
  std::string trace;
  for (;;) {
    const auto space = receive_space(pending);
    const int received = net::tcp_receive(socket, space.data(), space.size());
    const int error = errno;
    if (received < 0) {
      print("receive data from server failed, ret = " + std::to_string(received) +
            ", err = " + std::to_string(error));
      break;
    }
    if (received == 0) {
      const auto held = held_bytes(pending);
      if (!held.empty()) {
        trace = "incomplete request:";
        modbus::append_hex(trace, held.data(), held.size());
        trace += '\n';
        print(trace);
        break;
      }
      net::tcp_send(socket, heartbeat.data(), heartbeat.size());
      print("heartbeat: " + std::string(heartbeat) + "\n");
      continue;
    }
    commit_received(pending, static_cast<std::size_t>(received));
    if (!answer_requests(socket, pending, trace)) break;
  }
  net::tcp_close(socket);
  return 0;
}

}  // namespace rtusim
