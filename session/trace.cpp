/*
 * Renders a session's trace steps as console text and builds the messages for events outside a
 * session, such as a failed connect or login. print_trace looks up a step's byte ranges in the
 * output that holds them, so it must run before that output is cleared. Its text passes through a
 * fixed buffer that is printed when full and once more when the writer goes out of scope.
 */
#include "session/trace.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "modbus/hex.h"

namespace rtusim::session {

namespace {

// Trace text gathered in a fixed buffer and handed to the console a buffer at a time: a trace
// needs no heap, and the digits of a large frame never sit in memory all at once.
class trace_writer {
 public:
  explicit trace_writer(console_sink& console) : console_(console) {}
  // Prints what is left; the returns in print_trace rely on it.
  ~trace_writer() { flush(); }
  // A copy would print the same buffered text a second time.
  trace_writer(const trace_writer&) = delete;
  trace_writer& operator=(const trace_writer&) = delete;

  trace_writer& text(std::string_view text) {
    while (!text.empty()) {
      // Flushing just when more text waits guarantees progress: with 4090 characters used, a text
      // of 10 puts in 6, flushes, then puts in 4.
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
      // A byte's two digits stay in one print, so a single free place is left unused. After "cmd:"
      // 4092 places remain, enough for 2046 bytes before the first flush.
      if (room() < 2) flush();
      const std::size_t n = std::min(bytes.size(), room() / 2);
      modbus::write_hex(buffer_.data() + used_, bytes.data(), n);
      used_ += 2 * n;
      bytes = bytes.subspan(n);
    }
    return *this;
  }

  // Printable bytes as they are, others in hexadecimal.
  trace_writer& shown(std::span<const std::uint8_t> bytes) {
    // One unprintable byte turns the whole span to hexadecimal: 41 42 shows as AB, but 41 09 as
    // 4109.
    const bool printable = std::all_of(bytes.begin(), bytes.end(),
                                       [](std::uint8_t b) { return b >= 0x20 && b < 0x7F; });
    if (!printable) return hex(bytes);
    return text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

 private:
  std::size_t room() const { return buffer_.size() - used_; }

  void flush() {
    if (used_ > 0) console_.print(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

  console_sink& console_;
  // Left uninitialised; the first used_ characters are the ones that hold text.
  std::array<char, 4096> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

void print_trace(const session_output& out, const trace_step& traced, console_sink& console) {
  trace_writer trace(console);
  const auto bytes = out.bytes_of(traced.bytes);
  switch (traced.kind) {
    case trace_kind::answer:
      trace.text("cmd:").hex(bytes).text("\nresp:").hex(out.bytes_of(traced.answer)).text("\n\n");
      return;
    case trace_kind::error_command:
      trace.text("error cmd:").hex(bytes).text("\n");
      return;
    case trace_kind::heartbeat:
      trace.text("heartbeat: ").shown(bytes).text("\n");
      return;
    case trace_kind::incomplete_request:
      trace.text("incomplete request:").hex(bytes).text("\n");
      return;
    case trace_kind::closed:
      trace.text("connection closed by server.\n");
      return;
    case trace_kind::receive_failed:
      // The one message without a line end: whatever the console prints next follows on its line.
      trace.text("receive data from server failed, ret = -1, err = ")
          .text(std::to_string(traced.number));
      return;
    case trace_kind::no_data:
      trace.text("no data for ")
          .text(std::to_string(traced.number))
          .text(" s: restarting the link\n");
      return;
  }
}

std::string connect_failed_text(std::string_view host, std::string_view port) {
  return "connect server(" + std::string(host) + "," + std::string(port) + ") failed\n";
}

std::string login_failed_text() {
  return "send login data failed\n";
}

std::string login_sent_text(std::string_view shown_login) {
  return "login data: " + std::string(shown_login) + "\n";
}

std::string silent_on_purpose_text() {
  return "silent on purpose\n";
}

std::string reset_on_purpose_text() {
  return "link reset on purpose\n";
}

std::string closed_on_purpose_text() {
  return "link closed on purpose\n";
}

// Puts a space before each name: "a" and "b" give "fault: a b", and no names give "fault:" alone.
std::string faults_text(std::span<const std::string_view> names) {
  std::string line = "fault:";
  for (const std::string_view name : names) line.append(" ").append(name);
  return line + "\n";
}

}  // namespace rtusim::session
