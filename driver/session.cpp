#include "driver/session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "link/heartbeat.h"
#include "modbus/hex.h"

namespace rtusim {

namespace {

// Trace text gathered in a fixed buffer and handed to the console a buffer at a time: a trace
// needs no heap, and the digits of a large frame never sit in memory all at once.
class trace_writer {
 public:
  explicit trace_writer(console_sink& console) : console_(console) {}

  trace_writer& text(std::string_view text) {
    while (!text.empty()) {
      if (room() == 0) flush();
      const std::size_t n = std::min(text.size(), room());
      std::memcpy(buffer_.data() + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
    return *this;
  }

  trace_writer& hex(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (room() < 2) flush();
      const std::size_t n = std::min(bytes.size(), room() / 2);
      modbus::write_hex(buffer_.data() + used_, bytes.data(), n);
      used_ += 2 * n;
      bytes = bytes.subspan(n);
    }
    return *this;
  }

  void flush() {
    if (used_ > 0) console_.print(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

 private:
  std::size_t room() const { return buffer_.size() - used_; }

  console_sink& console_;
  std::array<char, 4096> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

device_session::device_session(console_sink& console, link_sink& link, unsigned seed,
                               modbus::value_fill fill)
    : console_(console),
      link_(link),
      fill_(std::move(fill)),
      random_(modbus::seeded_random(seed)) {}

void device_session::received(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> request;
  while (!ended_) {
    const link::gathered taken = link::take_request(pending_, bytes, request);
    if (taken == link::gathered::more_needed) return;
    answer(request, taken == link::gathered::request);
  }
}

void device_session::answer(std::span<const std::uint8_t> request, bool whole) {
  // Only the reads of 8 bytes get an answer; every other request is traced as an error command.
  modbus::response_frame response;
  if (whole && request.size() == modbus::request_frame{}.size()) {
    modbus::request_frame read;
    std::copy(request.begin(), request.end(), read.begin());
    response = modbus::build_response(read, fill_, random_);
  }
  trace_writer trace(console_);
  if (observer_ != nullptr) observer_->frame(frame_event::request, request);
  if (response.empty()) {
    trace.text("error cmd:").hex(request).text("\n").flush();
    ++counts_.unanswered;
    if (observer_ != nullptr) observer_->frame(frame_event::error_command, request);
    return;
  }
  ++counts_.answers;
  // The trace comes first, so that it is on the console even when the send then fails.
  trace.text("cmd:").hex(request).text("\nresp:").hex(response).text("\n\n").flush();
  if (observer_ != nullptr) observer_->frame(frame_event::answer, response);
  if (!link_.send(response)) ended_ = true;
}

void device_session::receive_timed_out() {
  if (ended_) return;
  if (const auto held = link::held_bytes(pending_); !held.empty()) {
    trace_writer(console_).text("incomplete request:").hex(held).text("\n").flush();
    ended_ = true;
    return;
  }
  // A heartbeat that cannot be sent is not noticed here: the next receive shows the broken link.
  if (observer_ != nullptr) observer_->frame(frame_event::heartbeat, link::heartbeat_bytes());
  link_.send(link::heartbeat_bytes());
  ++counts_.heartbeats;
  console_.print("heartbeat: " + std::string(link::heartbeat_text) + "\n");
}

void device_session::link_closed() {
  if (ended_) return;
  console_.print("connection closed by server.\n");
  end_with_receive_failure(0);
}

void device_session::link_failed(int error) {
  if (ended_) return;
  end_with_receive_failure(error);
}

void device_session::end_with_receive_failure(int error) {
  // The one message without a line end: whatever the console prints next follows on its line.
  console_.print("receive data from server failed, ret = -1, err = " + std::to_string(error));
  ended_ = true;
}

}  // namespace rtusim
