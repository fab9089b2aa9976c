#include "driver/service_loop.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/tcp_client.h"
#include "session/device_session.h"
#include "session/trace.h"

namespace rtusim {

namespace {

// While open, the answers to the requests of one receive go out together: their traces in one
// write, then their frames in one send, so each trace still comes before its frame and a burst of
// requests costs two system calls instead of two per request. Neither part holds more than
// batch_limit bytes: beyond it the traces are written early, which keeps them before their frames,
// and the frames held go out. While closed, texts and bytes go out at once, in the order given.
class reply_batch final : public session::console_sink {
 public:
  reply_batch(platform::socket_handle socket, session::console_sink& console)
      : socket_(socket), console_(console) {}

  void open() { open_ = true; }

  // Writes the traces held, then sends the frames held; false when the send failed.
  bool close() {
    open_ = false;
    return send_held();
  }

  void print(std::string_view text) override {
    if (!open_) {
      console_.print(text);
      return;
    }
    trace_ += text;
    if (trace_.size() >= batch_limit) write_traces();
  }

  bool send(std::span<const std::uint8_t> bytes) {
    if (!open_) return send_now(bytes);
    if (frames_.size() + bytes.size() > batch_limit && !send_held()) return false;
    if (bytes.size() > batch_limit) return send_now(bytes);
    frames_.insert(frames_.end(), bytes.begin(), bytes.end());
    return true;
  }

 private:
  static constexpr std::size_t batch_limit = 16 * 1024;

  void write_traces() {
    if (!trace_.empty()) console_.print(trace_);
    trace_.clear();
  }

  bool send_held() {
    write_traces();
    const bool sent = send_now(frames_);
    frames_.clear();
    return sent;
  }

  bool send_now(std::span<const std::uint8_t> bytes) const {
    return bytes.empty() || net::tcp_send(socket_, bytes.data(), bytes.size()) >= 0;
  }

  platform::socket_handle socket_;
  session::console_sink& console_;
  bool open_ = false;
  std::string trace_;
  std::vector<std::uint8_t> frames_;
};

// Does what the session asked, in order; false once an answer could not be sent, which ends the
// run without a message. A heartbeat that cannot be sent is not noticed here: the next receive
// shows the broken link.
bool perform(session::session_output& out, reply_batch& batch) {
  bool sent = true;
  for (const session::step& step : out.steps) {
    if (const auto* trace = std::get_if<session::trace_step>(&step)) {
      session::print_trace(out, *trace, batch);
    } else if (const auto* send = std::get_if<session::send_step>(&step)) {
      sent = batch.send(out.bytes_of(send->bytes)) || send->kind == session::send_kind::heartbeat;
      if (!sent) break;
    }
  }
  out.clear();
  return sent;
}

}  // namespace

int run_service_loop(platform::socket_handle socket, session::console_sink& console,
                     unsigned seed) {
  reply_batch batch(socket, console);
  const session::session_settings settings;
  session::random_pairs answers(seed);
  // The loop's own time: the socket's receive timeout is the heartbeat period, so each timeout
  // moves it on by one period.
  session::time_point now{};
  session::device_session session(settings, answers, now);
  session::session_output out;
  std::array<std::uint8_t, 4096> received;
  while (!session.ended()) {
    int error = 0;
    const int count = net::tcp_receive(socket, received.data(), received.size(), error);
    if (count > 0) {
      batch.open();
      session.received(std::span(received).first(static_cast<std::size_t>(count)), now, out);
      const bool sent = perform(out, batch);
      if (!batch.close() || !sent) break;
      continue;
    }
    if (count == 0) {
      now += settings.heartbeat_period;
      session.time_passed(now, out);
    } else if (error == 0) {
      session.link_closed(out);
    } else {
      session.link_failed(error, out);
    }
    perform(out, batch);
  }
  net::tcp_close(socket);
  platform::stop_socket_layer();
  return 0;
}

}  // namespace rtusim
