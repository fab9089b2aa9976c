// The real rtusim against a server that misbehaves on the link: it never dies by a signal, ends
// with status 0 after the login, and answers every complete request it got before the fault.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modbus/crc16.h"
#include "modbus/functions.h"
#include "modbus/master.h"
#include "modbus/responder.h"
#include "support/frames.h"
#include "support/rtusim_session.h"

namespace rtusim {
namespace {

using test::bytes;

constexpr int long_wait_ms = 20000;

bytes stream_of(const std::vector<modbus::request_frame>& requests) {
  bytes stream;
  for (const auto& request : requests) stream.insert(stream.end(), request.begin(), request.end());
  return stream;
}

// Requests that tell their answers apart: unit, function and quantity vary.
std::vector<modbus::request_frame> varied_requests(std::size_t count) {
  std::vector<modbus::request_frame> requests;
  for (std::size_t k = 0; k < count; ++k) {
    requests.push_back(modbus::make_read_request(
        static_cast<std::uint8_t>(k % 247 + 1), static_cast<std::uint8_t>(k % 4 + 1),
        static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(k % 5 + 1)));
  }
  return requests;
}

// Checks that the answers are those of the requests, one each and in order.
void expect_answers_in_order(const std::vector<modbus::request_frame>& requests,
                             const bytes& answers) {
  std::size_t offset = 0;
  for (std::size_t k = 0; k < requests.size(); ++k) {
    const std::size_t length = modbus::response_byte_count(requests[k]) + modbus::response_overhead;
    if (modbus::response_byte_count(requests[k]) == 0) continue;
    ASSERT_LE(offset + length, answers.size()) << "answer " << k << " missing";
    const std::span<const std::uint8_t> frame(answers.data() + offset, length);
    ASSERT_EQ(modbus::read_answer(requests[k], frame).status, modbus::answer_status::good)
        << "answer " << k;
    offset += length;
  }
  EXPECT_EQ(offset, answers.size()) << "nothing beyond the answers";
}

std::size_t answers_length(const std::vector<modbus::request_frame>& requests) {
  std::size_t length = 0;
  for (const auto& request : requests) {
    const std::size_t count = modbus::response_byte_count(request);
    if (count > 0) length += count + modbus::response_overhead;
  }
  return length;
}

std::size_t lines_starting(const std::string& text, const std::string& start) {
  std::size_t count = text.starts_with(start) ? 1 : 0;
  for (auto at = text.find("\n" + start); at != std::string::npos;
       at = text.find("\n" + start, at + 1)) {
    ++count;
  }
  return count;
}

void expect_clean_end(test::rtusim_session& session, test::program_result& result) {
  result = session.program.finish(long_wait_ms);
  EXPECT_EQ(result.signal, 0) << "never ended by a signal";
  EXPECT_EQ(result.exit_status, 0);
}

TEST(link_faults, reset_between_requests_ends_the_run_after_the_answers) {
  test::rtusim_session session;
  const auto requests = varied_requests(20);
  test::write_all(session.server.get(), stream_of(requests));
  expect_answers_in_order(
      requests, test::read_exactly(session.server.get(), answers_length(requests), long_wait_ms));
  test::reset_connection(session.server);
  test::program_result result;
  expect_clean_end(session, result);
  EXPECT_NE(result.out.find("receive data from server failed, ret = -1, err = 104"),
            std::string::npos)
      << result.out;
}

TEST(link_faults, reset_or_close_while_large_answers_are_sent) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    test::rtusim_session session;
    // Forty largest answers are far more than the socket buffers hold, so rtusim is in the middle
    // of a send when the link goes.
    const bytes largest{0x01, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    bytes requests;
    for (int k = 0; k < 40; ++k) requests.insert(requests.end(), largest.begin(), largest.end());
    test::write_all(session.server.get(), requests);
    ASSERT_EQ(test::read_exactly(session.server.get(), 1000, long_wait_ms).size(), 1000U);
    if (reset) {
      test::reset_connection(session.server);
    } else {
      session.server.reset();
    }
    test::program_result result;
    expect_clean_end(session, result);
    EXPECT_TRUE(result.out.find("cmd:01030000ffff0000\nresp:0103fe") != std::string::npos);
    EXPECT_EQ(result.out.find("receive data from server failed"), std::string::npos)
        << "the failed send ended the run, silently";
  }
}

TEST(link_faults, burst_of_a_hundred_thousand_requests_is_answered_in_order) {
  test::rtusim_session session;
  const auto requests = varied_requests(100000);
  bytes answers;
  std::thread reader(
      [&] { answers = test::read_exactly(session.server.get(), answers_length(requests), 60000); });
  test::write_all(session.server.get(), stream_of(requests));
  reader.join();
  expect_answers_in_order(requests, answers);
  session.server.reset();
  test::program_result result;
  expect_clean_end(session, result);
  EXPECT_EQ(lines_starting(result.out, "cmd:"), 100000U);
  EXPECT_EQ(lines_starting(result.out, "resp:"), 100000U);
}

TEST(link_faults, stream_cut_into_random_pieces_is_answered_in_order) {
  test::rtusim_session session;
  const int one = 1;
  setsockopt(session.server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto requests = varied_requests(5000);
  const bytes stream = stream_of(requests);
  bytes answers;
  std::thread reader(
      [&] { answers = test::read_exactly(session.server.get(), answers_length(requests), 60000); });
  std::mt19937 pieces(20261221);
  for (std::size_t sent = 0; sent < stream.size();) {
    const std::size_t piece = std::min<std::size_t>(pieces() % 13 + 1, stream.size() - sent);
    test::write_all(session.server.get(), bytes(stream.begin() + static_cast<long>(sent),
                                                stream.begin() + static_cast<long>(sent + piece)));
    sent += piece;
  }
  reader.join();
  expect_answers_in_order(requests, answers);
  session.server.reset();
  test::program_result result;
  expect_clean_end(session, result);
}

// Noise is answered where it happens to make a request and traced as error commands where it
// makes none; the server's reads after it are answered in order, whatever the noise left held.
TEST(link_faults, noise_is_traced_and_the_reads_after_it_are_answered) {
  test::rtusim_session session;
  std::mt19937 noise(7);
  bytes stream(16000);
  for (auto& byte : stream) byte = static_cast<std::uint8_t>(noise());
  // Completes any request the noise left open (none is longer than these), then starts no request
  // (0x41 is no function code), so the reads in the next receive are whole requests.
  stream.insert(stream.end(), modbus::max_request_length + 2, 0x41);
  std::atomic<bool> written{false};
  std::thread drain([&] {
    std::array<char, 65536> sink;
    for (;;) {
      if (test::stays_silent(session.server.get(), 500)) {
        if (written) return;
      } else if (recv(session.server.get(), sink.data(), sink.size(), 0) <= 0) {
        return;
      }
    }
  });
  test::write_all(session.server.get(), stream);
  written = true;
  drain.join();
  const auto reads = varied_requests(50);
  test::write_all(session.server.get(), stream_of(reads));
  expect_answers_in_order(
      reads, test::read_exactly(session.server.get(), answers_length(reads), long_wait_ms));
  session.server.reset();
  test::program_result result;
  expect_clean_end(session, result);
  EXPECT_GT(lines_starting(result.out, "error cmd:"), 0U);
  EXPECT_NE(result.out.find("cmd:" + test::hex(bytes(reads.back().begin(), reads.back().end()))),
            std::string::npos);
}

}  // namespace
}  // namespace rtusim
