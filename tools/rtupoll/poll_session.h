#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/framing.h"
#include "modbus/master.h"
#include "modbus/responder.h"
#include "tools/rtupoll/poll_events.h"
#include "tools/rtupoll/poll_stats.h"
#include "tools/rtupoll/settings.h"

namespace rtusim::rtupoll {

using poll_clock = std::chrono::steady_clock;

// One request of the plan, as it goes out again and again.
struct poll_step {
  explicit poll_step(const step_settings& settings);

  std::string name;
  // What each poll sends; for a write, request holds the echo its answer must be.
  std::vector<std::uint8_t> request_bytes;
  modbus::request_frame request;
  std::vector<std::uint16_t> write_values;
  int unit;
  int function;
  std::uint16_t address;
  std::uint16_t count;
  poll_clock::duration
      interval;  // between the step's polls, each an interval after the last was due
};

// What every device of a run is polled with, made once from the settings: the steps of --plan,
// or the one request of the options.
struct poll_plan {
  explicit poll_plan(const poll_settings& settings);

  std::vector<poll_step> steps;
  bool from_file;             // the steps are --plan's, named in the log and counted each
  std::size_t longest_reply;  // the most bytes one reply can take: an answer, or an exception
  poll_clock::duration timeout;
  poll_clock::duration login_timeout;
  long polls;
  int in_flight;
  int drop_after;
  std::optional<std::string> code;
  bool quiet;
  link::framing framing;
  bool spread_first_poll;
};

// The figures of each step of a plan file, named and described, none counted yet; none without a
// plan file.
std::vector<step_stats> step_figures_of(const poll_plan& plan);

// Where the lines of a loop's devices go, each without its line end.
class line_sink {
 public:
  virtual void write_line(std::string_view line) = 0;

 protected:
  ~line_sink() = default;
};

// What the devices of one event loop share: the plan, the figures they add to, where their lines
// go, and the line being made, whose room is kept so that a line costs no allocation.
struct loop_share {
  const poll_plan& plan;
  poll_stats& stats;
  line_sink& log;
  std::string line;
  poll_observer* observer = nullptr;  // told of every event, when there is one
  // Where each device's first poll falls in the interval after its login.
  std::mt19937_64 draws{};
};

// The time of the first poll after a login at now: a uniform draw over the interval, so that
// devices logged in together are polled spread over it, and each keeps its place thereafter.
poll_clock::time_point first_poll_time(poll_clock::time_point now, poll_clock::duration interval,
                                       std::mt19937_64& draws);

// The time of the poll after one due at due and sent at now: one interval after the due time,
// whenever its answer came; a slot missed by a whole interval is skipped rather than made up.
poll_clock::time_point next_poll_time(poll_clock::time_point due, poll_clock::time_point now,
                                      poll_clock::duration interval);

// Where a device's requests go; false when the link could not take them.
class request_sink {
 public:
  virtual bool send(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~request_sink() = default;
};

// One connection of a device, from its login to its end, with no I/O of its own: a driver hands it
// what happened on the link and the time, and the session sends its requests through the sink,
// prints its lines and adds to the loop's figures; the driver closes the link once it has ended.
// Between receives it holds at most one login or one reply's bytes, so a device costs the same
// whatever it sends. A driver reuses a session for the next connection.
class poll_session {
 public:
  poll_session(loop_share& share, request_sink& link);

  // A new connection from peer ("address:port"), which has until the login timeout to log in.
  void begin(std::string_view peer, poll_clock::time_point now);

  // Bytes from the device; requests that are due go out after they are read.
  void received(std::span<const std::uint8_t> bytes, poll_clock::time_point now);

  // Time passed: a login or an answer may be overdue, a poll may be due.
  void time_passed(poll_clock::time_point now);

  // The device closed the link in order, or the link failed.
  void link_closed(bool failed);

  // The run is ending: no new polls, and the session ends once its outstanding answers are in or
  // overdue.
  void stop(poll_clock::time_point now);

  // The run ends now: outstanding requests are counted abandoned, and the session ends.
  void abandon();

  bool ended() const { return phase_ == phase::ended; }
  bool logged_in() const { return logged_in_; }
  std::size_t outstanding() const { return outstanding_; }
  // When time_passed is next due, seen from now; time_point::max() when nothing waits for time.
  poll_clock::time_point next_wake(poll_clock::time_point now) const;
  // The room taken for bytes held between receives.
  std::size_t held_capacity() const { return held_.capacity(); }

 private:
  struct sent_request {
    poll_clock::time_point at;
    std::uint32_t step;
    std::uint16_t transaction = 0;  // Modbus TCP only
  };
  enum class phase { login, polling, ended };

  const poll_plan& plan() const { return share_.plan; }
  std::size_t hold_limit() const;
  // Reads what it can from the front of stream, leaving an incomplete login or reply; returns the
  // bytes it took.
  std::size_t take(std::span<const std::uint8_t> stream, poll_clock::time_point now);
  std::size_t take_login(std::span<const std::uint8_t> stream, poll_clock::time_point now);
  std::size_t take_reply(std::span<const std::uint8_t> stream, poll_clock::time_point now);
  std::size_t take_mbap_reply(std::span<const std::uint8_t> stream, poll_clock::time_point now);
  // Modbus TCP: brings the outstanding request of the transaction to the front of the ring, the
  // others after it in the order they went; false when none has it.
  bool bring_forward(std::uint16_t transaction);
  // What a poll of the step sends: its request, or under Modbus TCP its MBAP frame with the next
  // transaction id, which the request's place in the ring keeps.
  std::span<const std::uint8_t> request_of(const poll_step& step, sent_request& sent);
  void hold(std::span<const std::uint8_t> rest);
  void advance(poll_clock::time_point now);
  void heartbeat(poll_clock::time_point now);
  // frame is the RTU form of the answer; wire, when not empty, the bytes as they came.
  void answered(modbus::answer_status status, std::span<const std::uint8_t> frame,
                poll_clock::time_point now, std::span<const std::uint8_t> wire = {});
  void unexpected(std::span<const std::uint8_t> bytes);
  void unanswered();
  void fail_poll(poll_error error, std::span<const std::uint8_t> shown);
  void end_poll();
  bool polls_done() const {
    return plan().polls > 0 && polls_sent_ >= plan().polls && outstanding_ == 0;
  }
  bool has_room_for_a_poll() const {
    return !stopping_ && (plan().polls == 0 || polls_sent_ < plan().polls) &&
           outstanding_ < sent_.size();
  }
  poll_clock::time_point oldest_sent() const { return sent_[first_].at; }
  const poll_step& oldest_step() const { return plan().steps[sent_[first_].step]; }
  // The figures of the step of the oldest outstanding request; null without a plan file.
  step_stats* oldest_step_figures();
  // The step due first, the first of them on a tie.
  std::size_t next_step() const;
  void refuse(std::string_view why);
  // Ends a logged-in device with a line saying why.
  void close(std::string_view why);
  void end_quietly();
  void show_hidden_heartbeats();
  std::string& start_line();
  void finish_line();
  void tell(poll_event event, std::span<const std::uint8_t> bytes = {},
            std::string_view detail = {});

  loop_share& share_;
  request_sink& link_;
  std::string name_;                       // the peer, then "product (peer)" once logged in
  std::vector<std::uint8_t> held_;         // the start of a login or reply
  std::vector<sent_request> sent_;         // outstanding requests in the order sent, a ring
  std::vector<std::uint8_t> request_out_;  // Modbus TCP: the request being sent
  std::uint16_t next_transaction_ = 0;
  std::size_t first_ = 0;
  std::size_t outstanding_ = 0;
  poll_clock::time_point login_deadline_;
  std::vector<poll_clock::time_point> next_due_;  // of each step
  poll_clock::time_point heartbeat_shown_;
  long polls_sent_ = 0;
  int unanswered_in_a_row_ = 0;
  std::uint32_t product_length_ = 0;  // of the product at the front of name_, once logged in
  std::size_t unexpected_bytes_ = 0;  // since the last answer
  long heartbeats_hidden_ = 0;        // since the last heartbeat shown
  phase phase_ = phase::ended;
  bool logged_in_ = false;
  bool stopping_ = false;
  bool heartbeat_shown_once_ = false;
};

}  // namespace rtusim::rtupoll
