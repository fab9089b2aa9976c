#include "driver/service_loop.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "driver/console.h"
#include "driver/request_buffer.h"
#include "modbus/hex.h"
#include "modbus/responder.h"
#include "net/tcp_client.h"

namespace rtusim {

namespace {

constexpr std::string_view heartbeat = "*##*";

// The digits of a large frame go out in pieces of this size, so that the 256 KiB of digits of the
// largest register frame never sit in memory at once.
constexpr std::size_t trace_chunk = 16 * 1024;

void append_traced_hex(std::string& trace, const std::uint8_t* data, std::size_t length) {
  if (2 * length <= trace_chunk) {
    modbus::append_hex(trace, data, length);
    return;
  }
  print(trace);
  trace.clear();
  char digits[trace_chunk];
  while (length > 0) {
    const std::size_t part = std::min(length, trace_chunk / 2);
    modbus::write_hex(digits, data, part);
    print(std::string_view(digits, 2 * part));
    data += part;
    length -= part;
  }
}

// The answers to the requests of one receive go out together: their traces in one write, then
// their frames in one send, so each trace still comes before its frame. A batch holds at most
// batch_limit bytes of frames; a larger frame goes out on its own.
constexpr std::size_t batch_limit = 16 * 1024;

struct reply_batch {
  std::string trace;
  std::vector<std::uint8_t> frames;
};

// Writes the traces held, then sends the frames held; false when the send failed.
bool flush(int socket, reply_batch& batch) {
  if (!batch.trace.empty()) print(batch.trace);
  batch.trace.clear();
  const bool sent =
      batch.frames.empty() || net::tcp_send(socket, batch.frames.data(), batch.frames.size()) >= 0;
  batch.frames.clear();
  return sent;
}

// Traces and answers every whole request held; false when a response could not be sent.
bool answer_requests(int socket, request_buffer& pending, reply_batch& batch) {
  modbus::request_frame request;
  while (take_request(pending, request)) {
    const modbus::response_frame response = modbus::build_response(request);
    std::string& trace = batch.trace;
    trace += response.empty() ? "error cmd:" : "cmd:";
    modbus::append_hex(trace, request.data(), request.size());
    trace += '\n';
    if (response.empty()) continue;
    trace += "resp:";
    append_traced_hex(trace, response.data(), response.size());
    trace += "\n\n";
    if (response.size() > batch_limit) {
      if (!flush(socket, batch) || net::tcp_send(socket, response.data(), response.size()) < 0) {
        return false;
      }
    } else {
      batch.frames.insert(batch.frames.end(), response.begin(), response.end());
      if (batch.frames.size() >= batch_limit && !flush(socket, batch)) return false;
    }
  }
  return flush(socket, batch);
}

}  // namespace

int run_service_loop(int socket) {
  request_buffer pending;
  reply_batch batch;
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
        std::string trace = "incomplete request:";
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
    if (!answer_requests(socket, pending, batch)) break;
  }
  net::tcp_close(socket);
  return 0;
}

}  // namespace rtusim
