#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "link/framing.h"
#include "link/heartbeat.h"
#include "link/mbap_gathering.h"
#include "link/request_gathering.h"
#include "session/answer_source.h"
#include "session/output.h"

namespace rtusim::session {

// The silence after which rtusim sends its heartbeat.
inline constexpr std::chrono::seconds default_heartbeat_period{30};

// What a device puts on its link besides its answers, and when.
struct session_settings {
  // Empty: no heartbeat at all (a gateway in server mode sends none unless told to).
  std::vector<std::uint8_t> heartbeat{link::heartbeat_bytes().begin(),
                                      link::heartbeat_bytes().end()};
  std::chrono::seconds heartbeat_period = default_heartbeat_period;
  // A heartbeat every period whatever the link did; else one after each period without data.
  bool fixed_heartbeat = false;
  std::optional<std::chrono::seconds> restart_after;  // no data for this long: end the link
  std::vector<std::uint8_t> before_each_answer;       // sent ahead of every answer
  // With tcp, requests come and answers go as Modbus TCP frames; the answer source still sees
  // RTU requests and gives RTU answers, as the serial side of a gateway that converts.
  link::framing framing = link::framing::rtu;
};

// One link of one device after its login, with no I/O and no clock of its own: a driver tells it
// what happened on the link and the time, and it appends what to do to an output, tracing each
// answer before its bytes go out. It holds the start of a request that is not complete yet, so a
// driver of many devices keeps one small session per device. The settings and the answer source
// outlive it.
class device_session {
 public:
  device_session(const session_settings& settings, answer_source& answers, time_point now);

  // Bytes from the server: every whole request among them is answered in order, or traced as an
  // error command when it gets no answer.
  void received(std::span<const std::uint8_t> bytes, time_point now, session_output& out);

  // The same for at most one request (or the bytes that start none) from the front of bytes: how
  // many bytes it took, so that a driver can stop between two answers.
  std::size_t received_one(std::span<const std::uint8_t> bytes, time_point now,
                           session_output& out);

  // Time passed: a heartbeat or the restart may be due. After silence, a heartbeat finds the start
  // of a request held and ends the link instead.
  void time_passed(time_point now, session_output& out);

  // The server closed the link, or a receive failed with the platform's error number.
  void link_closed(session_output& out);
  void link_failed(int error, session_output& out);

  // The device was away from its link (silent on purpose): the silence before the next heartbeat
  // counts from now.
  void resumed(time_point now) { last_activity_ = now; }

  // When time_passed is next due; time_point::max() once the session has ended.
  time_point next_wake() const;
  bool ended() const { return ended_; }
  // The start of a request that is not complete yet.
  std::span<const std::uint8_t> held() const;

 private:
  // A request, or bytes that start none (whole false), which get no answer.
  void answer(std::span<const std::uint8_t> request, bool whole, time_point now,
              session_output& out);
  // The answer of the source in the link's framing.
  void append_answer(std::span<const std::uint8_t> request, time_point now,
                     std::vector<std::uint8_t>& into);
  std::size_t received_mbap(std::span<const std::uint8_t> bytes, time_point now,
                            session_output& out);
  void send_heartbeat(session_output& out);
  void end(end_cause cause, session_output& out);

  const session_settings& settings_;
  answer_source& answers_;
  // The gathering of the link's framing, chosen once: a device holds the one it needs.
  std::variant<link::request_gatherer, link::mbap_gatherer> pending_;
  time_point last_data_;      // for the restart
  time_point last_activity_;  // the last data or heartbeat, for a heartbeat after silence
  time_point last_beat_;      // for a heartbeat on a fixed period: the time the last one was due
  bool ended_ = false;
};

}  // namespace rtusim::session
