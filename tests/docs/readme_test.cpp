#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/crc16.h"
#include "session/device_session.h"
#include "support/console.h"

namespace rtusim::modbus {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The runs of hex digits that follow "cmd:" or "resp:" in the text, as a trace line shows a frame
// ("error cmd:" included). A marker that no digit follows is prose about the trace, not a frame.
std::vector<std::string> traced_frames(std::string_view text) {
  std::vector<std::string> frames;
  for (const std::string_view marker : {"cmd:", "resp:"}) {
    for (std::size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
      std::size_t end = at + marker.size();
      while (end < text.size() && hex_value(text[end]) >= 0) ++end;
      if (end > at + marker.size()) {
        frames.emplace_back(text.substr(at + marker.size(), end - at - marker.size()));
      }
    }
  }
  return frames;
}

// The bytes of a run of hex digits, two digits a byte; empty when the count of digits is odd.
std::vector<std::uint8_t> frame_bytes(const std::string& digits) {
  std::vector<std::uint8_t> bytes;
  if (digits.size() % 2 != 0) return bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1])));
  }
  return bytes;
}

std::string readme_text() {
  std::ifstream in(RTUSIM_README);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct scan_case {
  const char* name;
  const char* text;
  std::vector<std::string> frames;
};

TEST(readme, traced_frames_are_found_as_the_trace_shows_them) {
  const std::vector<scan_case> cases = {
      {"request", "cmd:010300000002c40b\n", {"010300000002c40b"}},
      {"unanswered request", "error cmd:010600010003980b\n", {"010600010003980b"}},
      {"response", "resp:01030400AC00077BD0\n", {"01030400AC00077BD0"}},
      {"prose about the trace", "- `cmd:` and `resp:` show a request", {}},
      {"ends at the first other character", "x resp:0103g cmd:01", {"01", "0103"}},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(traced_frames(c.text), c.frames);
  }
}

TEST(readme, every_traced_frame_has_a_valid_crc) {
  const std::string text = readme_text();
  ASSERT_FALSE(text.empty()) << "cannot read " << RTUSIM_README;
  const std::vector<std::string> frames = traced_frames(text);
  ASSERT_FALSE(frames.empty()) << "the README shows no cmd: or resp: line";
  for (const std::string& digits : frames) {
    SCOPED_TRACE(digits);
    const std::vector<std::uint8_t> bytes = frame_bytes(digits);
    ASSERT_EQ(bytes.size() * 2, digits.size()) << "an odd number of hex digits";
    // Unit, function and the two CRC bytes at the least.
    ASSERT_GE(bytes.size(), 4U);
    // The CRC over a frame with its own CRC appended comes out zero.
    EXPECT_EQ(crc16_modbus(bytes.data(), bytes.size()), 0);
  }
}

// Plays the server's side of the console excerpt to a device session seeded as the README says,
// and expects the session to print the excerpt after its login line, to the byte.
TEST(readme, console_excerpt_is_what_a_device_with_its_seed_prints) {
  const std::string text = readme_text();
  const std::size_t seed_at = text.find("seeded with ");
  ASSERT_NE(seed_at, std::string::npos) << "the README names no seed";
  const auto seed = static_cast<unsigned>(std::stoul(text.substr(seed_at + 12)));
  const std::size_t login_at = text.find("\nlogin data: ");
  ASSERT_NE(login_at, std::string::npos);
  const std::size_t start = text.find('\n', login_at + 1) + 1;
  const std::size_t end = text.find("\n```", start);
  ASSERT_NE(end, std::string::npos);
  const std::string excerpt = text.substr(start, end - start);

  const session::session_settings settings;
  session::random_pairs answers(seed);
  session::time_point now{};
  session::device_session session(settings, answers, now);
  session::session_output out;
  std::istringstream lines(excerpt);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string_view request : {"cmd:", "error cmd:"}) {
      if (line.starts_with(request)) {
        session.received(frame_bytes(line.substr(request.size())), now, out);
      }
    }
    if (line.starts_with("heartbeat:")) session.time_passed(now += settings.heartbeat_period, out);
    if (line.starts_with("connection closed by server.")) session.link_closed(out);
  }
  test::kept_console console;
  test::print_traces(out, console);
  EXPECT_TRUE(session.ended());
  EXPECT_EQ(console.text(), excerpt);
}

}  // namespace
}  // namespace rtusim::modbus
