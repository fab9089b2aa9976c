#include "driver/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/crc16.h"
#include "modbus/master.h"
#include "support/console.h"
#include "support/frames.h"
#include "support/loopback.h"

namespace rtusim {
namespace {

using test::bytes;
using test::hex;

const bytes read_two_holding_registers{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
// Shared by session_ and expected_answers; with different seeds the register values would not
// match.
constexpr unsigned seed = 1797854400;

// The link as the session sees it: what it sent, and the order of its prints (p) and sends (s).
class kept_link final : public link_sink {
 public:
  explicit kept_link(std::string& order) : order_(order) {}
  bool send(std::span<const std::uint8_t> frame) override {
    // Records the frame even when the send is set to fail, so sent lists attempts and not
    // deliveries. The bytes are copied because the span only refers to the caller's memory.
    sent.emplace_back(frame.begin(), frame.end());
    order_ += 's';
    return up;
  }
  std::vector<bytes> sent;
  bool up = true;  // false: every send fails

 private:
  std::string& order_;
};

// Adds a 'p' for each print call, whatever the length of its text, and passes the text on to a
// console that keeps it.
class ordered_console final : public console_sink {
 public:
  explicit ordered_console(std::string& order) : order_(order) {}
  void print(std::string_view text) override {
    kept.print(text);
    order_ += 'p';
  }
  test::kept_console kept;

 private:
  std::string& order_;
};

class session_test : public testing::Test {
 protected:
  // What the device's own generator answers to the requests, in order.
  std::vector<bytes> expected_answers(const std::vector<bytes>& requests) const {
    // Each call starts again from the seed, and the state then runs on from one answer to the
    // next. A test must therefore pass all answered requests in one call, in order, and leave out
    // the unanswered ones.
    modbus::random_state random = modbus::seeded_random(seed);
    std::vector<bytes> answers;
    for (const bytes& request : requests) {
      modbus::request_frame frame;
      // Fills only the front of the fixed-size frame, so a request must not be longer than
      // request_frame.
      std::copy(request.begin(), request.end(), frame.begin());
      answers.push_back(modbus::build_response(frame, modbus::fill_random_pairs, random));
    }
    return answers;
  }

  std::string console() const { return console_.kept.text(); }

  // Declared first because the console and the link keep references to it, and session_ comes last
  // because it is built from those two.
  std::string order_;
  ordered_console console_{order_};
  kept_link link_{order_};
  device_session session_{console_, link_, seed};
};

TEST_F(session_test, answers_a_request_and_traces_it_before_the_send) {
  session_.received(read_two_holding_registers);
  const bytes answer = expected_answers({read_two_holding_registers})[0];
  ASSERT_EQ(link_.sent, std::vector<bytes>{answer});
  EXPECT_EQ(bytes(answer.begin(), answer.begin() + 3), (bytes{0x01, 0x03, 0x04}));
  EXPECT_EQ(modbus::crc16_modbus(answer.data(), answer.size()), 0);
  EXPECT_EQ(console(), "cmd:010300000002c40b\nresp:" + hex(answer) + "\n\n");
  // One print and then one send: the request and its response are traced in a single call before
  // the answer leaves.
  EXPECT_EQ(order_, "ps");
  EXPECT_FALSE(session_.ended());
}

TEST_F(session_test, answers_requests_in_order_across_receives) {
  const bytes write{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  const bytes no_quantity{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x0A};
  const bytes coils{0x05, 0x01, 0x00, 0x13, 0x00, 0x0A, 0x00, 0x00};
  bytes stream = read_two_holding_registers;
  for (const bytes* request : {&write, &no_quantity, &coils}) {
    stream.insert(stream.end(), request->begin(), request->end());
  }
  // The cut at 13 falls five bytes into the write request, so the session must keep those bytes
  // and join them to the next receive.
  session_.received(bytes(stream.begin(), stream.begin() + 13));
  session_.received(bytes(stream.begin() + 13, stream.end()));

  // Only two requests are listed: the refused ones between them must not draw from the generator,
  // or the coils answer would differ.
  const std::vector<bytes> answers = expected_answers({read_two_holding_registers, coils});
  EXPECT_EQ(link_.sent, answers);
  EXPECT_EQ(console(), "cmd:" + hex(read_two_holding_registers) + "\nresp:" + hex(answers[0]) +
                           "\n\nerror cmd:" + hex(write) + "\nerror cmd:" + hex(no_quantity) +
                           "\ncmd:" + hex(coils) + "\nresp:" + hex(answers[1]) + "\n\n");
  // "ps" for the registers, a 'p' for each of the two refused requests, and "ps" for the coils.
  EXPECT_EQ(order_, "psppps");
  EXPECT_EQ(session_.counts().answers, 2U);
  EXPECT_EQ(session_.counts().unanswered, 2U);
}

TEST_F(session_test, heartbeat_after_every_timeout_without_data) {
  for (int beat = 1; beat <= 2; ++beat) session_.receive_timed_out();
  EXPECT_EQ(link_.sent, (std::vector<bytes>{test::bytes_of("*##*"), test::bytes_of("*##*")}));
  EXPECT_EQ(console(), "heartbeat: *##*\nheartbeat: *##*\n");
  // The reverse of an answer, which is printed before it is sent.
  EXPECT_EQ(order_, "spsp") << "sent, then printed";
  EXPECT_EQ(session_.counts().heartbeats, 2U);
  EXPECT_FALSE(session_.ended());
}

// A timeout with part of a request held is not treated as silence: the session prints the held
// bytes and ends where it would otherwise send a heartbeat.
TEST_F(session_test, a_request_held_at_the_timeout_ends_the_run) {
  session_.received(bytes{0x01, 0x03, 0x00});
  session_.receive_timed_out();
  EXPECT_TRUE(session_.ended());
  EXPECT_TRUE(link_.sent.empty()) << "no heartbeat, no answer";
  EXPECT_EQ(console(), "incomplete request:010300\n");
}

TEST_F(session_test, end_messages_show_the_receives_own_error) {
  struct end_case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each case can name the
    // event that ends its session.
    void (*end)(device_session&);
    std::string console;
  };
  const std::vector<end_case> cases = {
      {"closed by the server", [](device_session& s) { s.link_closed(); },
       "connection closed by server.\nreceive data from server failed, ret = -1, err = 0"},
      {"reset", [](device_session& s) { s.link_failed(104); },
       "receive data from server failed, ret = -1, err = 104"},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string order;
    ordered_console console(order);
    kept_link link(order);
    device_session session(console, link, seed);
    // Leaves two bytes held, to show that an end of the link does not print them as an incomplete
    // request.
    session.received(bytes{0x01, 0x03});
    c.end(session);
    EXPECT_TRUE(session.ended());
    // Both events come after the end and must have no effect: no heartbeat is sent and no second
    // message printed.
    session.receive_timed_out();
    session.link_closed();
    EXPECT_EQ(console.kept.text(), c.console) << "nothing after the end";
    EXPECT_TRUE(link.sent.empty());
  }
}

TEST_F(session_test, a_failed_send_ends_the_run_without_a_message) {
  link_.up = false;
  bytes two = read_two_holding_registers;
  two.insert(two.end(), read_two_holding_registers.begin(), read_two_holding_registers.end());
  // Both requests arrive in one receive, so the session must stop in the middle of its buffer when
  // the first send fails.
  session_.received(two);
  EXPECT_TRUE(session_.ended());
  const bytes answer = expected_answers({read_two_holding_registers})[0];
  EXPECT_EQ(link_.sent, std::vector<bytes>{answer}) << "the second request is not answered";
  EXPECT_EQ(console(), "cmd:010300000002c40b\nresp:" + hex(answer) + "\n\n");
  session_.receive_timed_out();
  EXPECT_EQ(link_.sent.size(), 1U) << "no heartbeat after the end";
}

TEST_F(session_test, largest_answer_is_traced_in_pieces) {
  const bytes largest{0x01, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
  session_.received(largest);
  const bytes answer = expected_answers({largest})[0];
  ASSERT_EQ(answer.size(), 131075U);
  EXPECT_EQ(link_.sent, std::vector<bytes>{answer});
  EXPECT_EQ(console(), "cmd:" + hex(largest) + "\nresp:" + hex(answer) + "\n\n");
  const std::vector<std::string> prints = console_.kept.prints();
  EXPECT_GT(prints.size(), 1U);
  // The answer alone is 262150 hex digits, so with at most 4096 characters a print the trace takes
  // at least 65 calls; joined together they must still give the unbroken text.
  for (const std::string& text : prints) EXPECT_LE(text.size(), 4096U);
}

TEST_F(session_test, answers_with_the_values_of_the_fill_it_was_given) {
  // Writes 1, 2, 3 and so on without using the generator, so the expected frame can be written out
  // by hand. Two registers give a span of four bytes, and the session adds the header and CRC
  // around them.
  const modbus::value_fill counting = [](const modbus::request_frame&, std::span<std::uint8_t> data,
                                         modbus::random_state&) {
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k + 1);
  };
  std::string order;
  ordered_console console(order);
  kept_link link(order);
  device_session session(console, link, seed, counting);
  session.received(read_two_holding_registers);
  EXPECT_EQ(link.sent, std::vector<bytes>{test::with_crc({0x01, 0x03, 0x04, 1, 2, 3, 4})});
}

// What an observer was told, in order, with the frames it was shown; 'o' in the order string.
class kept_frames final : public frame_observer {
 public:
  explicit kept_frames(std::string& order) : order_(order) {}
  void frame(frame_event event, std::span<const std::uint8_t> shown) override {
    // Copies the frame, because the span need not stay valid after the call.
    frames.emplace_back(event, bytes(shown.begin(), shown.end()));
    order_ += 'o';
  }
  std::vector<std::pair<frame_event, bytes>> frames;

 private:
  std::string& order_;
};

TEST_F(session_test, an_observer_is_told_every_frame_before_it_goes_out) {
  const bytes write{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  kept_frames observer(order_);
  // The session gets a plain pointer, so the observer has to outlive its use; passing nullptr
  // later detaches it.
  session_.observe(&observer);
  bytes stream = read_two_holding_registers;
  stream.insert(stream.end(), write.begin(), write.end());
  // Eleven bytes are the whole read and three bytes of the write, which must not be reported until
  // the rest has arrived.
  session_.received(bytes(stream.begin(), stream.begin() + 11));
  session_.received(bytes(stream.begin() + 11, stream.end()));
  session_.receive_timed_out();

  const bytes answer = expected_answers({read_two_holding_registers})[0];
  const bytes beat = test::bytes_of("*##*");
  using e = frame_event;
  // The write is reported twice, first as a request and then as an error command, though nothing
  // is sent for it.
  const std::vector<std::pair<frame_event, bytes>> expected = {
      {e::request, read_two_holding_registers},
      {e::answer, answer},
      {e::request, write},
      {e::error_command, write},
      {e::heartbeat, beat}};
  EXPECT_EQ(observer.frames, expected);
  // Request told, printed, answer told, sent; then request told, printed, error told; then
  // heartbeat told, sent, printed.
  EXPECT_EQ(order_,
            "opos"
            "opo"
            "osp")
      << "each frame told before its send";
  EXPECT_EQ(link_.sent, (std::vector<bytes>{answer, beat})) << "the link sees what it did before";

  session_.observe(nullptr);
  session_.receive_timed_out();
  EXPECT_EQ(observer.frames.size(), expected.size()) << "no longer told";
}

// The longest Modbus RTU frame has 256 bytes, which leaves the other half of the limit for the
// rest of the session's state.
TEST(device_session, stays_small) {
  // A fleet keeps one session per device: its request buffer holds one request, the longest
  // Modbus allows, not a receive.
  EXPECT_LE(sizeof(device_session), 512U);
}

}  // namespace
}  // namespace rtusim
