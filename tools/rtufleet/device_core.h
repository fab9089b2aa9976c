#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/answer_source.h"
#include "session/console.h"
#include "session/device_session.h"
#include "shaping/shape.h"
#include "tools/common/transcript.h"
#include "tools/rtufleet/backoff.h"
#include "tools/rtufleet/faults.h"
#include "tools/rtufleet/fleet_stats.h"
#include "tools/rtufleet/profile/profile.h"
#include "tools/rtufleet/servers.h"
#include "tools/rtufleet/settings.h"
#include "tools/rtufleet/timed_output.h"

namespace rtusim::fleet {

using device_time = std::chrono::steady_clock::time_point;

// Where a device's trace and transcript go.
class device_records {
 public:
  // Whole lines, each with the device's id in front, the last one without its line end.
  virtual void trace_lines(std::string_view lines) = 0;
  virtual void transcribe(std::string_view device, std::string_view kind,
                          std::span<const std::uint8_t> bytes,
                          std::initializer_list<tools::transcript_field> fields) = 0;

 protected:
  ~device_records() = default;
};

// What every device of a run reads and none writes, but for the stop flag.
struct device_setup {
  const fleet_settings& settings;
  std::uint64_t seed = 0;
  device_time started;  // where the clock of a profile's models starts
  const std::atomic<bool>& stopping;
  device_records& records;
  bool tracing = false;
  bool transcribing = false;
  // A device without a profile: the login and heartbeat of rtusim, shared by all of them.
  const profile::gateway_settings& plain_gateway;
  const session::session_settings& plain_session;
};

// What the connection is to do with the socket after a call.
enum class link_order {
  none,
  connect,  // open a socket and connect it (a connect that fails: connect_failed)
  close,    // close the socket; the timer, if any, says when to connect again
  reset,    // close with a reset instead of the orderly end
  silence,  // stop reading and writing, keep the socket
  resume,   // read again after the silence
  // Server mode: close the link's socket, if any, and take the next master: one that connected
  // while the link was busy, or the next to connect.
  listen,
};

// Past this many bytes waiting to go out (due or timed for later), a device answers no more
// requests and stops reading until they have gone: a server that does not read its answers gets
// no more of them. It is checked before each request, so the output holds at most this and one
// answer; the requests of a read that did not get their turn wait, in order, with the device.
inline constexpr std::size_t output_limit = 256 * 1024;

// One device with no I/O and no clock of its own: its state from link to link (connects,
// backoff, its session while online, its faults and the serial line's timing) and one output
// queue. Its connection tells it what the socket did and the time; each call says what to do with
// the socket, and the connection then writes what pending_output holds, reads while wants_read,
// and sets its one timer for next_wake. All of it runs on one thread.
class device_core final : public session::console_sink {
 public:
  // The counters and the room for the session's steps are the loop's, shared by its devices: one
  // set of counters for each server of the run (settings.run_servers), or one for a run of one.
  // With the policy all, a device has one core for each of its servers, server_link the
  // server's place among them: the first one's registers are the device's, and each other link
  // shares them through registers_of (which lives as long).
  device_core(const device_setup& setup, std::span<loop_counters> counters,
              session::session_output& steps, long number, std::size_t server_link = 0,
              const device_core* registers_of = nullptr);
  ~device_core();

  // The first connect, after the ramp's delay; in server mode, the wait for a master.
  link_order start(device_time now, std::chrono::steady_clock::duration delay);
  // The end of the run: the link closes, and the device stays ended.
  link_order stop(device_time now);
  // The socket could not be opened or bound; or the connect failed, refused or otherwise.
  link_order open_failed(device_time now);
  link_order connect_failed(device_time now, bool refused);
  // The link was connected, but what secures it failed (a TLS handshake, a server that did not
  // pass the checks), for the reason given.
  link_order handshake_failed(device_time now, std::string_view reason);
  // The link is up, from the local address (a master's address in server mode): the login goes
  // out, unless a device in server mode has none, and the session begins.
  link_order connected(device_time now, std::string_view local_address);
  // Server mode: a master's connection was taken, to have the link or to wait for it; each
  // counts as a login, whether or not its turn ever comes.
  void master_accepted() { bump(counters_->logins); }
  // What a read gave: bytes, the end of the stream, or an error with its number. Requests the
  // output has no room for are held, for take_held once it has.
  link_order received(device_time now, std::span<const std::uint8_t> bytes);
  link_order take_held(device_time now);
  link_order read_closed(device_time now);
  link_order read_failed(device_time now, int error);
  // The socket took count bytes of pending_output; or a write failed.
  void wrote(std::size_t count);
  link_order write_failed(device_time now);
  // The timer: whatever is due at now.
  link_order time_passed(device_time now);
  // A fleet event: the device, when online and drawn among the event's share, closes, resets or
  // goes silent.
  link_order apply_event(device_time now, const fault_event& event);

  // Bytes due that the socket has not taken yet.
  std::span<const std::uint8_t> pending_output() const {
    return std::span(out_).subspan(out_sent_);
  }
  // Online and not silent, with the output below its bound: ready for more requests, from what
  // it holds first, then from the socket.
  bool wants_read() const;
  // Online with nothing left of a request: none waits to be answered or half read, no answer to
  // go out. A device in server mode passes its link to another master only then.
  bool between_requests() const;
  // Requests read while the output was at its bound, not answered yet.
  bool holds_input() const { return !held_in_.empty(); }
  // When time_passed is next due; time_point::max() when nothing waits for time.
  device_time next_wake() const;

  bool logged_in_once() const { return logged_in_once_; }
  // Some login of the device ended before the server accepted it, and none was accepted.
  bool refused() const { return refused_ && !accepted_once_; }
  // The end of a trace line that never got its line end (rtusim's last message has none).
  const std::string& unended_trace() const { return trace_line_; }
  long number() const { return number_; }
  // The server the link dials now, as its place in the run's list of servers.
  std::size_t server_place() const { return servers_->places[server()]; }
  bool serves() const { return server_; }

  void print(std::string_view text) override;

 private:
  enum class state { idle, waiting, connecting, online, ended };

  void set_state(state next);
  // The server of the link among the device's: its own with the policy all, else the failover's.
  std::size_t server() const {
    return link_ >= 0 ? static_cast<std::size_t>(link_) : failover_.server;
  }
  const server_address& server_address_now() const;
  // A failover device that moved (kind failover or failback): its gauges and figures go to the
  // server it dials now, with a fresh backoff.
  void moved_server(std::string_view kind);
  // When an online failover device is to leave its backup for the first server again.
  device_time failback_due() const {
    return link_ < 0 && setup_.settings.reconnect ? failback_at(failover_, *servers_)
                                                  : device_time::max();
  }
  void accept();
  void accept_if_held(device_time now);
  // Gives the session whole requests from the front of input while the output has room; what is
  // left waits in held_in_.
  void feed(device_time now, std::span<const std::uint8_t> input);
  std::size_t unsent() const { return out_.size() - out_sent_ + later_bytes_; }
  void clear_output();  // what waits to go out, due or not
  link_order begin_connect(device_time now);
  link_order end_link(device_time now, end_cause cause);
  // Does what the session asked, in order, then what a fault planned for the link.
  link_order perform(device_time now);
  // One send of the session, or the login: shaped, queued, and what is due moved out; false once
  // a write failed.
  bool send(device_time now, session::send_kind kind, std::span<const std::uint8_t> bytes);
  void queue(device_time now, std::vector<shaping::due_piece> pieces);
  void move_due(device_time now);
  void send_login(device_time now, std::string_view code, const std::string& login);
  void count_frame(session::frame_event event, std::span<const std::uint8_t> bytes);
  // Counts the faults, and with a transcript records each with the bytes that carry it (none for
  // a login's, which hold the code).
  void count_faults(shaping::fault_set kinds, const std::vector<shaping::due_piece>& wire = {});
  link_order end_on_purpose(device_time now, shaping::answer_fate fate,
                            std::chrono::microseconds silent_for);
  // Each event with the server of the link when the device has several.
  void transcribe(std::string_view kind, std::span<const std::uint8_t> bytes = {},
                  std::optional<tools::transcript_field> field = {});
  shaping::line_settings line() const;

  const device_setup& setup_;
  std::span<loop_counters> counters_by_server_;
  loop_counters* counters_ = nullptr;  // the server's the link dials now
  session::session_output& steps_;
  const long number_;
  const bool server_;  // listens for a master rather than dialling out
  const std::string id_;
  // What the device does wrong on purpose, shared with the devices of its profile; null: nothing.
  const shaping::fault_settings* faults_;
  // The gateway the device logs in through, and what its session sends besides the answers: its
  // profile's, or the fleet's plain ones.
  const profile::gateway_settings* gateway_;
  const session::session_settings* session_settings_;
  const server_plan* servers_;  // the device's servers, and how it uses them
  failover_state failover_;
  std::optional<session::device_session> session_;
  std::optional<session::random_pairs> pairs_;  // without a profile: the answers of the link
  // With --profile: the device's registers, which outlive its links, and what its session sends.
  struct profiled;
  std::unique_ptr<profiled> profiled_;
  std::vector<std::uint8_t> out_;  // bytes due that the socket has not taken yet
  std::size_t out_sent_ = 0;
  timed_output later_;  // pieces not due yet, with their times
  std::size_t later_bytes_ = 0;
  std::vector<std::uint8_t> held_in_;  // requests read but not given to the session yet
  std::string trace_line_;             // with a trace: the line being printed, its id in front
  jitter_state jitter_;
  // Its generator is apart from the others, so faults change no value or backoff.
  shaping::line_state shaping_;
  shaping::answer_fate pending_fate_ = shaping::answer_fate::sent;  // acted on after the steps
  device_time wake_ = device_time::max();  // waiting, connecting or silent: until then
  std::uint32_t connections_ = 0;
  int failures_ = 0;  // link ends since the last accepted login
  const int link_;    // with the policy all, the server of this link; -1 for a failover device
  device_time connected_at_;  // of the link online
  state state_ = state::idle;
  bool write_failed_ = false;
  bool unsent_answer_ = false;  // what waits to be written holds more than heartbeats
  bool logged_in_once_ = false;
  bool accepted_ = false;  // the login of this link
  bool accepted_once_ = false;
  bool refused_ = false;  // some login ended before it was accepted
  bool silent_ = false;   // half-open: neither reading nor answering
};

}  // namespace rtusim::fleet
