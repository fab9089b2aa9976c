/*
 * Drives one device core by hand, with no socket and no real clock: a test passes in times and
 * received bytes, then checks the returned link order, the pending output, the counters and the
 * trace. The rig owns all that a core needs and keeps its records in memory. A link goes through
 * start() and connected() before data is received, and next_wake() tells which time to pass to
 * time_passed(). Answers are pseudo-random, so the expected ones come from a second generator with
 * the same seed.
 */
#include "tools/rtufleet/device_core.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "modbus/crc16.h"
#include "modbus/hex.h"
#include "tools/rtufleet/profile/gateway.h"
#include "tools/rtufleet/profile/load_profile.h"

namespace rtusim::fleet {
namespace {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using std::chrono::microseconds;

// An hour past the clock's zero, so that a time left at its default cannot pass for the start of a
// test.
const device_time t0 = device_time{} + 1h;
// Unit 1, function 3, first address 0, count 2, then the CRC with its low byte first: eight bytes,
// answered by nine (three of header, four of data, two of CRC).
const bytes read_two_holding_registers{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
// The code in the middle is the one that rig::with_code() sets, so the two must change together.
const std::string login = "*dev00001#code#parser*";
const bytes heartbeat{'*', '#', '#', '*'};

bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

bytes joined(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Keeps the trace word for word, but of a transcript entry only the kind and the field names. An
// entry "connect local" is thus the kind "connect" with one field "local", and tests do not depend
// on the field values.
struct kept_records final : device_records {
  std::string trace;  // every line, each with its line end
  std::vector<std::string> transcript;

  void trace_lines(std::string_view lines) override {
    trace += lines;
    trace += '\n';
  }
  void transcribe(std::string_view, std::string_view kind, std::span<const std::uint8_t>,
                  std::initializer_list<tools::transcript_field> fields) override {
    std::string entry(kind);
    for (const auto& field : fields) {
      entry += ' ';
      entry += field.name;
    }
    transcript.push_back(entry);
  }
};

// A profile of one unit with two holding registers that read 7, and the gateway's settings after
// them.
profile::fleet_profile profile_with(const std::string& gateway) {
  // A writable array and not a literal, because mkdtemp() replaces the X's in place.
  char folder[] = "/tmp/device-core-test-XXXXXX";
  const std::string path = std::string(mkdtemp(folder)) + "/device.toml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before load_fleet_profile() reads it.
  std::ofstream(path) << "[[units]]\nunit = 1\n[[units.holding_registers]]\naddress = 0\n"
                         "count = 2\nmodel = \"constant\"\nvalue = 7\n"
                      << gateway;
  profile::fleet_profile loaded;
  EXPECT_EQ(profile::load_fleet_profile(path, loaded), "");
  std::remove(path.c_str());
  rmdir(folder);
  return loaded;
}

// The answer of the profile's device to the read of its two registers.
const bytes profiled_answer{0x01, 0x03, 0x04, 0x00, 0x07, 0x00, 0x07, 0x0A, 0x30};

std::string hex_of(const bytes& frame) {
  std::string hex;
  modbus::append_hex(hex, frame.data(), frame.size());
  return hex;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One device core with what it reads, its counters and its records, at a time the test sets.
struct rig {
  // The core is made in the body, when every other member already exists, since it is given the
  // setup, the counters and the steps.
  explicit rig(fleet_settings given = {}) : settings(with_code(std::move(given))) {
    core = std::make_unique<device_core>(setup, std::span(&counters, 1), steps, 1);
  }

  static fleet_settings with_code(fleet_settings s) {
    s.codes = {"code"};
    return s;
  }

  // Connects at t and takes the login off the output.
  void online(device_time t) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the checks after
    // online() still run and may fail as a consequence.
    ASSERT_EQ(core->start(t, {}), link_order::connect);
    ASSERT_EQ(core->connected(t, "127.0.0.1:40000"), link_order::none);
    ASSERT_EQ(written(), bytes_of(login));
  }

  // What the output holds, taken as the socket would take it.
  bytes written() {
    // The bytes are copied first, and only then does wrote() take them off the output. Calling
    // this therefore changes the core: a second call at once finds nothing.
    const auto pending = core->pending_output();
    bytes out(pending.begin(), pending.end());
    core->wrote(out.size());
    return out;
  }

  // Every piece that leaves from t on for a second, at its time after t.
  std::vector<std::pair<microseconds, bytes>> pieces_from(device_time t) {
    // Jumps from wake to wake instead of stepping the clock. The first round only takes what is
    // already pending at t, without a time_passed(); later rounds pass exactly the time the core
    // asked for. The loop ends when the next wake is a second or more away, so the heartbeat 30 s
    // out stays outside it. It relies on next_wake() moving forward after each turn.
    std::vector<std::pair<microseconds, bytes>> pieces;
    for (device_time now = t; now < t + 1s; now = core->next_wake()) {
      if (now != t) {
        EXPECT_EQ(core->time_passed(now), link_order::none);
      }
      if (bytes out = written(); !out.empty()) {
        pieces.emplace_back(std::chrono::duration_cast<microseconds>(now - t), out);
      }
    }
    return pieces;
  }

  std::uint64_t ends(end_cause cause) const {
    return counters.ends[static_cast<std::size_t>(cause)].load();
  }
  std::uint64_t faults(shaping::fault_kind kind) const {
    return counters.faults[static_cast<std::size_t>(kind)].load();
  }

  // Members are built in the order they are declared: plain_session reads plain_gateway and
  // settings, and setup takes these with stopping and records, so each must stand above its user.
  // The core stands last and is therefore destroyed first, while everything it was given still
  // exists.
  fleet_settings settings;
  std::atomic<bool> stopping{false};
  kept_records records;
  const profile::gateway_settings plain_gateway{};
  const session::session_settings plain_session = profile::session_settings_of(
      plain_gateway, settings.heartbeat_s, {}, settings.framing, settings.mode);
  const device_setup setup{settings,     1, t0, stopping, records, true, true, plain_gateway,
                           plain_session};
  loop_counters counters;
  session::session_output steps;
  std::unique_ptr<device_core> core;
};

// The answer rtusim's device gives to its first request on its first link.
bytes first_answer(const rig& r) {
  // A generator of its own, seeded as the device's is, foretells the answer without touching
  // r.core. It can thus be called before or after the request without shifting what the device
  // draws. It holds for the first answer only, as a second one needs a second draw from the same
  // generator.
  session::random_pairs pairs(device_seed(r.setup.seed, 1));
  return pairs.answer(read_two_holding_registers, t0);
}

fleet_settings with_faults(const std::string& text) {
  fleet_settings s;
  // An empty string means the text was accepted, so a misspelt fault fails here and does not pass
  // quietly as a run without faults.
  EXPECT_EQ(read_fault_settings(text, s.faults), "");
  return s;
}

fleet_settings with_profile(const std::string& gateway) {
  fleet_settings s;
  s.profile = profile_with(gateway);
  return s;
}

TEST(device_core, logs_in_answers_at_once_and_traces_as_rtusim) {
  rig r;
  r.online(t0);
  EXPECT_EQ(r.core->received(t0 + 1ms, read_two_holding_registers), link_order::none);
  const bytes answer = first_answer(r);
  EXPECT_EQ(r.written(), answer);
  // The code goes out on the wire but stands as <redacted> in the trace, so a trace that repeated
  // the login bytes would fail here.
  EXPECT_EQ(r.records.trace,
            "dev00001 login data: *dev00001#<redacted>#parser*\n"
            "dev00001 cmd:01030000000"
            "2c40b\n"
            "dev00001 resp:" +
                hex_of(answer) +
                "\n"
                "dev00001 \n");
  EXPECT_EQ(r.records.transcript,
            (std::vector<std::string>{"connect local", "login", "request", "answer"}));
  EXPECT_EQ(r.counters.logins.load(), 1U);
  EXPECT_EQ(r.counters.answers.load(), 1U);
  EXPECT_EQ(r.counters.online.load(), 1U);
  EXPECT_EQ(r.counters.bytes_in.load(), 8U);
  // 22 bytes of login and 9 of answer make 31, so the login counts as output too.
  EXPECT_EQ(r.counters.bytes_out.load(), login.size() + answer.size());
}

TEST(device_core, a_heartbeat_after_a_whole_heartbeat_time_without_data) {
  rig r;
  r.online(t0);
  EXPECT_EQ(r.core->next_wake(), t0 + 30s);
  EXPECT_EQ(r.core->received(t0 + 10s, read_two_holding_registers), link_order::none);
  r.written();
  EXPECT_EQ(r.core->next_wake(), t0 + 40s) << "data moves the heartbeat on";
  // The request at 10 s moved the heartbeat from 30 s to 40 s. A caller may still wake the core at
  // the old time, and that must be harmless: nothing goes out until 40 s, and the one after is due
  // at 70 s.
  EXPECT_EQ(r.core->time_passed(t0 + 30s), link_order::none);
  EXPECT_TRUE(r.written().empty()) << "a wake that came early sends nothing";
  EXPECT_EQ(r.core->time_passed(t0 + 40s), link_order::none);
  EXPECT_EQ(r.written(), heartbeat);
  EXPECT_EQ(r.counters.heartbeats.load(), 1U);
  EXPECT_TRUE(contains(r.records.trace, "dev00001 heartbeat: *##*\n"));
  EXPECT_EQ(r.core->next_wake(), t0 + 70s);
}

// A gateway in server mode is polled by its master and keeps still between polls, whatever
// --heartbeat-s says, unless its profile gives it a heartbeat of its own.
TEST(device_core, a_device_in_server_mode_beats_only_where_its_profile_says) {
  struct beat_case {
    const char* name;
    fleet_settings settings;
    bytes beat;  // what goes out at the heartbeat time, if anything
  };
  fleet_settings plain;
  plain.mode = profile::work_mode::server;
  // Not const, because the loop sets the heartbeat time in each case and then moves its settings
  // into the rig.
  beat_case cases[] = {
      {"--mode server", plain, {}},
      {"a profile in server mode", with_profile("[gateway]\nmode = \"server\"\n"), {}},
      {"a profile in server mode with its heartbeat_s",
       with_profile("[gateway]\nmode = \"server\"\nheartbeat_s = 1\n"), heartbeat},
  };
  for (beat_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a heartbeat of one second from the settings. The first two must ignore it,
    // which shows in a next wake of device_time::max(); the third beats because its profile itself
    // names a period.
    c.settings.heartbeat_s = 1;
    rig r(std::move(c.settings));
    EXPECT_EQ(r.core->start(t0, {}), link_order::listen);
    EXPECT_EQ(r.core->connected(t0, "127.0.0.1:40000"), link_order::none);
    EXPECT_TRUE(r.written().empty()) << "no login either";
    // Three periods have passed by now, yet a single heartbeat goes out, and the next is due one
    // second after this wake, at 4 s. Missed beats are not made up for.
    EXPECT_EQ(r.core->time_passed(t0 + 3s), link_order::none);
    EXPECT_EQ(r.written(), c.beat);
    EXPECT_EQ(r.counters.heartbeats.load(), c.beat.empty() ? 0U : 1U);
    EXPECT_EQ(r.core->next_wake(), c.beat.empty() ? device_time::max() : t0 + 4s);
  }
}

TEST(device_core, an_incomplete_request_at_the_heartbeat_time_ends_the_link) {
  rig r;
  r.online(t0);
  EXPECT_EQ(r.core->received(t0, bytes(read_two_holding_registers.begin(),
                                       read_two_holding_registers.begin() + 3)),
            link_order::none);
  // Three of a request's eight bytes have come and nothing since. The wake that would send a
  // heartbeat on a quiet link closes this one, because a request was left unfinished.
  EXPECT_EQ(r.core->time_passed(t0 + 30s), link_order::close);
  EXPECT_EQ(r.ends(end_cause::incomplete_request), 1U);
  EXPECT_TRUE(contains(r.records.trace, "dev00001 incomplete request:010300\n"));
  EXPECT_FALSE(r.core->wants_read());
}

TEST(device_core, a_profile_beats_on_a_fixed_period_and_restarts_a_link_without_data) {
  rig r(
      with_profile("[gateway]\nheartbeat_s = 20\nheartbeat_when = \"fixed\"\n"
                   "restart_after_s = 50\n"));
  r.online(t0);
  EXPECT_EQ(r.core->received(t0 + 15s, read_two_holding_registers), link_order::none);
  EXPECT_EQ(r.written(), profiled_answer);
  // The request at 15 s would put off an idle heartbeat to 35 s, but a fixed one stays at 20, 40
  // and 60 s.
  EXPECT_EQ(r.core->next_wake(), t0 + 20s) << "a fixed period, whatever the link did";
  EXPECT_EQ(r.core->time_passed(t0 + 20s), link_order::none);
  EXPECT_EQ(r.written(), heartbeat);
  EXPECT_EQ(r.core->time_passed(t0 + 40s), link_order::none);
  EXPECT_EQ(r.written(), heartbeat);
  EXPECT_EQ(r.core->time_passed(t0 + 60s), link_order::none);
  EXPECT_EQ(r.written(), heartbeat);
  // The last data came at 15 s, so the restart is due at 65 s, ahead of the heartbeat at 80 s. The
  // device's own heartbeats do not count as data, or the one at 60 s would have put the restart
  // off.
  EXPECT_EQ(r.core->next_wake(), t0 + 65s) << "fifty seconds after the last data";
  EXPECT_EQ(r.core->time_passed(t0 + 65s), link_order::close);
  EXPECT_TRUE(contains(r.records.trace, "dev00001 no data for 50 s: restarting the link\n"));
  EXPECT_EQ(r.ends(end_cause::no_data), 1U);
  EXPECT_EQ(r.counters.waiting.load(), 1U) << "to dial again";
}

TEST(device_core, a_serial_line_times_the_answer_piece_by_piece) {
  rig r(with_profile("[gateway.serial]\nbaud = 9600\nformat = \"8N1\"\npacking_bytes = 4\n"));
  r.online(t0);
  EXPECT_EQ(r.core->received(t0, read_two_holding_registers), link_order::none);
  // With 8N1 a byte takes ten bits, so at 9600 baud it lasts about 1041.67 us. The nine bytes are
  // packed as 4, 4 and 1, and each piece leaves when its last byte would have been on the line:
  // 4167, 8333 and 9375 us.
  const std::vector<std::pair<microseconds, bytes>> expected = {
      {4167us, {0x01, 0x03, 0x04, 0x00}}, {8333us, {0x07, 0x00, 0x07, 0x0A}}, {9375us, {0x30}}};
  EXPECT_EQ(r.pieces_from(t0), expected);
}

TEST(device_core, each_answer_fault_on_the_wire_at_its_time) {
  using f = shaping::fault_kind;
  // This rig is there only for its seed. The rigs in the loop have the same one, so the answer it
  // foretells is theirs as well, and the table can be built before any of them exists.
  rig plain;
  const bytes answer = first_answer(plain);
  bytes bad_crc = answer;
  struct fault_case {
    const char* fault;
    std::vector<std::pair<microseconds, bytes>> pieces;
    std::string trace;  // a line the trace has
    shaping::fault_kind kind;
  };
  // Times count from the request. Split cuts the nine bytes into three pieces of three with 2 ms
  // between them, while merge-heartbeat puts answer and heartbeat into one piece at time zero. The
  // exception has function 0x83, which is the 0x03 of the request with its top bit set.
  const std::vector<fault_case> cases = {
      {"drop=1", {}, "dev00001 fault: drop\n", f::drop},
      {"delay=5ms", {{5ms, answer}}, "dev00001 fault: delay\n", f::delay},
      {"split=1,split-pieces=3,split-gap=2ms",
       {{0us, {answer.begin(), answer.begin() + 3}},
        {2ms, {answer.begin() + 3, answer.begin() + 6}},
        {4ms, {answer.begin() + 6, answer.end()}}},
       "dev00001 fault: split\n",
       f::split},
      {"exception=1",
       {{0us, {0x01, 0x83, 0x04, 0x40, 0xF3}}},
       "dev00001 fault: exception\n",
       f::exception},
      {"stray=1", {}, "dev00001 fault: stray\n", f::stray},
      {"merge-heartbeat=1",
       {{0us, joined({answer, heartbeat})}},
       "dev00001 fault: merge-heartbeat\n",
       f::merge_heartbeat},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.fault);
    rig r(with_faults(c.fault));
    r.online(t0);
    EXPECT_EQ(r.core->received(t0, read_two_holding_registers), link_order::none);
    // The stray bytes are not fixed in the table, so this case checks the untouched nine-byte
    // answer in front and the count of what follows.
    if (c.kind == f::stray) {
      const auto pieces = r.pieces_from(t0);
      ASSERT_EQ(pieces.size(), 1U);
      EXPECT_EQ(pieces[0].first, 0us);
      EXPECT_EQ(pieces[0].second.size(), answer.size() + 3) << "three bytes after the answer";
      EXPECT_EQ(bytes(pieces[0].second.begin(), pieces[0].second.begin() + 9), answer);
    } else {
      EXPECT_EQ(r.pieces_from(t0), c.pieces);
    }
    EXPECT_TRUE(contains(r.records.trace, c.trace)) << r.records.trace;
    EXPECT_EQ(r.faults(c.kind), 1U);
    EXPECT_EQ(r.counters.online.load(), 1U) << "the link stays";
  }
}

TEST(device_core, a_bad_crc_unit_or_function_changes_one_answer_as_a_master_sees_it) {
  const struct {
    const char* fault;
    bool crc_good;
    std::size_t changed_at;
  } cases[] = {{"crc=1", false, 8}, {"unit=1", true, 0}, {"function=1", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    rig r(with_faults(c.fault));
    const bytes answer = first_answer(r);
    r.online(t0);
    EXPECT_EQ(r.core->received(t0, read_two_holding_registers), link_order::none);
    const bytes sent = r.written();
    ASSERT_EQ(sent.size(), answer.size());
    // A CRC taken over a frame together with its own CRC gives zero when the frame is whole. A
    // changed unit or function must still pass this, so the CRC has to be worked out after the
    // change.
    EXPECT_EQ(modbus::crc16_modbus(sent.data(), sent.size()) == 0, c.crc_good);
    // Bytes 7 and 8, the CRC, are left out because they rightly differ when the unit or function
    // does. For "crc=1" the changed byte, 8, is never reached, so all seven bytes before the CRC
    // must match and only the check above shows the fault.
    for (std::size_t k = 0; k < 7; ++k) {
      if (k == c.changed_at) {
        EXPECT_NE(sent[k], answer[k]) << k;
      } else {
        EXPECT_EQ(sent[k], answer[k]) << k;
      }
    }
  }
}

TEST(device_core, a_merged_answer_goes_out_with_the_next) {
  rig r(with_faults("merge=1"));
  // Both answers are drawn from one generator in the order of the requests, because the second
  // depends on the first having been drawn.
  session::random_pairs pairs(device_seed(r.setup.seed, 1));
  const bytes first = pairs.answer(read_two_holding_registers, t0);
  const bytes second = pairs.answer(read_two_holding_registers, t0);
  r.online(t0);
  EXPECT_EQ(r.core->received(t0, read_two_holding_registers), link_order::none);
  EXPECT_TRUE(r.written().empty()) << "held back";
  EXPECT_EQ(r.core->received(t0 + 1ms, read_two_holding_registers), link_order::none);
  EXPECT_EQ(r.written(), joined({first, second}));
  // The second answer takes the held one along and is not held back itself, so one fault is
  // counted for two answers.
  EXPECT_EQ(r.faults(shaping::fault_kind::merge), 1U);
}

TEST(device_core, a_held_answer_goes_out_with_the_heartbeat) {
  rig r(with_faults("merge=1"));
  const bytes answer = first_answer(r);
  r.online(t0);
  EXPECT_EQ(r.core->received(t0, read_two_holding_registers), link_order::none);
  EXPECT_TRUE(r.written().empty());
  // With no further request to release it, the held answer leaves at the next heartbeat, in front
  // of it and in the same output.
  EXPECT_EQ(r.core->time_passed(t0 + 30s), link_order::none);
  EXPECT_EQ(r.written(), joined({answer, heartbeat}));
}

TEST(device_core, close_and_reset_end_the_link_on_purpose_and_dial_again) {
  const struct {
    const char* fault;
    link_order order;
    const char* trace;
    shaping::fault_kind kind;
  } cases[] = {
      {"close=1", link_order::close, "dev00001 link closed on purpose\n",
       shaping::fault_kind::close},
      {"reset=1", link_order::reset, "dev00001 link reset on purpose\n",
       shaping::fault_kind::reset},
      {"close-after=1", link_order::close, "dev00001 link closed on purpose\n",
       shaping::fault_kind::close},
      {"reset-after=1", link_order::reset, "dev00001 link reset on purpose\n",
       shaping::fault_kind::reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    rig r(with_faults(c.fault));
    r.settings.reconnect_min_ms = 200;
    r.online(t0);
    // Two requests in one receive: the second is traced but nothing more is sent.
    EXPECT_EQ(
        r.core->received(t0, joined({read_two_holding_registers, read_two_holding_registers})),
        c.order);
    EXPECT_TRUE(r.core->pending_output().empty());
    EXPECT_TRUE(contains(r.records.trace, std::string("dev00001 fault: ") +
                                              shaping::fault_name(c.kind).data() + "\n"));
    EXPECT_TRUE(contains(r.records.trace, c.trace));
    // Both requests count as answered although the output is empty: this counter tells of answers
    // made, not of answers delivered.
    EXPECT_EQ(r.counters.answers.load(), 2U);
    EXPECT_EQ(r.faults(c.kind), 1U);
    EXPECT_EQ(r.ends(end_cause::fault), 1U);
    EXPECT_LE(r.core->next_wake(), t0 + 200ms) << "the backoff's first wait";
    // An end by fault is not final. The core waits as after any lost link, asks for a connect at
    // its wake and starts the new link with a login.
    EXPECT_EQ(r.core->time_passed(r.core->next_wake()), link_order::connect);
    EXPECT_EQ(r.core->connected(t0 + 1s, ""), link_order::none);
    EXPECT_EQ(r.written(), bytes_of(login)) << "logged in again";
  }
}

TEST(device_core, half_open_stops_reading_and_sending_and_comes_back) {
  rig r(with_faults("half-open=1,half-open-for=45s"));
  r.online(t0);
  EXPECT_EQ(r.core->received(t0, read_two_holding_registers), link_order::silence);
  EXPECT_TRUE(contains(r.records.trace, "dev00001 silent on purpose\n"));
  EXPECT_FALSE(r.core->wants_read());
  // The heartbeat would have been due at 30 s, but during the silence the only wake is its end at
  // 45 s. After the resume a full 30 s is counted afresh, which gives 75 s.
  EXPECT_EQ(r.core->next_wake(), t0 + 45s) << "no heartbeat meanwhile";
  EXPECT_EQ(r.core->time_passed(t0 + 30s), link_order::none);
  EXPECT_TRUE(r.written().empty());
  EXPECT_EQ(r.core->time_passed(t0 + 45s), link_order::resume);
  EXPECT_TRUE(r.core->wants_read());
  EXPECT_EQ(r.core->next_wake(), t0 + 75s) << "the silence before a heartbeat counts from now";
  EXPECT_EQ(r.counters.online.load(), 1U);
  EXPECT_EQ(r.faults(shaping::fault_kind::half_open), 1U);
}

TEST(device_core, login_faults) {
  rig wrong(with_faults("wrong-code=1"));
  // The steps of rig::online() are written out here because that helper insists on the unaltered
  // login, which these faults change or stretch.
  ASSERT_EQ(wrong.core->start(t0, {}), link_order::connect);
  wrong.core->connected(t0, "");
  EXPECT_EQ(wrong.written(), bytes_of("*dev00001#codex#parser*"));
  EXPECT_TRUE(contains(wrong.records.trace, "dev00001 fault: wrong-code\n"));

  rig garbled(with_faults("garbled-login=1"));
  ASSERT_EQ(garbled.core->start(t0, {}), link_order::connect);
  garbled.core->connected(t0, "");
  const bytes sent = garbled.written();
  ASSERT_EQ(sent.size(), login.size());
  EXPECT_NE(sent[0], '*') << "refused at its first byte";
  EXPECT_EQ(std::string(sent.begin() + 1, sent.end()), login.substr(1));

  rig slow(with_faults("slow-login=1,slow-login-gap=3ms"));
  ASSERT_EQ(slow.core->start(t0, {}), link_order::connect);
  slow.core->connected(t0, "");
  const auto pieces = slow.pieces_from(t0);
  ASSERT_EQ(pieces.size(), login.size()) << "a byte at a time";
  EXPECT_EQ(pieces[1], (std::pair<microseconds, bytes>{3ms, {'d'}}));
  // The first byte leaves at once, so the 22 bytes of the login have 21 gaps of 3 ms and the last
  // leaves at 63 ms.
  EXPECT_EQ(pieces.back().first, microseconds{3ms * (login.size() - 1)});
}

TEST(device_core, a_fleet_event_hits_an_online_device_only) {
  rig r;
  const fault_event close{0s, 1, fleet_action::close, 0s};
  EXPECT_EQ(r.core->apply_event(t0, close), link_order::none) << "not online yet";
  r.online(t0);
  EXPECT_EQ(r.core->apply_event(t0, fault_event{0s, 1, fleet_action::silent, 5s}),
            link_order::silence);
  EXPECT_EQ(r.core->next_wake(), t0 + 5s);
  // The reset comes one second into a silence of five and takes effect at once; a silent link can
  // still be ended by an event. Both events count under the same fault kinds as faults drawn for
  // an answer, with silent counted as half_open.
  EXPECT_EQ(r.core->apply_event(t0 + 1s, fault_event{0s, 1, fleet_action::reset, 0s}),
            link_order::reset);
  EXPECT_EQ(r.faults(shaping::fault_kind::half_open), 1U);
  EXPECT_EQ(r.faults(shaping::fault_kind::reset), 1U);
}

TEST(device_core, the_output_has_a_bound_checked_before_reading_more) {
  rig r;
  r.online(t0);
  // Enough requests at once for more answers than the bound, to a server that reads none.
  bytes requests;
  // Each answer has nine bytes. The loop runs output_limit / 9 + 1 times, which is the smallest
  // number of answers sure to pass the bound.
  for (std::size_t k = 0; k <= output_limit / 9; ++k) {
    requests.insert(requests.end(), read_two_holding_registers.begin(),
                    read_two_holding_registers.end());
  }
  EXPECT_TRUE(r.core->wants_read());
  EXPECT_EQ(r.core->received(t0, requests), link_order::none);
  EXPECT_GT(r.core->pending_output().size(), output_limit);
  EXPECT_FALSE(r.core->wants_read()) << "no more reads until the answers have gone";
  // Takes just the excess, leaving exactly output_limit bytes pending. Reading starts again there,
  // so the bound itself is still allowed and only going over it stops the reads.
  r.core->wrote(r.core->pending_output().size() - output_limit);
  EXPECT_TRUE(r.core->wants_read());
}

// A read of many times the bound's worth of requests, to a server that reads none: the answers
// stop at the bound and the rest of the read waits with the device, whose each later turn makes
// at most the bound's worth again. Nothing is lost or reordered: the wire carries what a device
// fed a little at a time sends.
TEST(device_core, a_big_read_is_answered_a_bound_at_a_time_in_order) {
  // The size of one answer turns a number of requests into bytes of output. The loop below adds
  // requests until their answers come to at least three times the bound.
  const std::size_t answer_size = first_answer(rig{}).size();
  bytes requests;
  while (requests.size() / read_two_holding_registers.size() * answer_size < 3 * output_limit) {
    requests.insert(requests.end(), read_two_holding_registers.begin(),
                    read_two_holding_registers.end());
  }
  const std::size_t request_count = requests.size() / read_two_holding_registers.size();

  // This device is drained after each small slice and serves as the reference. It has the same
  // seed as the one under test, so both must send the same bytes however the input is cut.
  rig little;
  little.online(t0);
  bytes expected;
  for (std::size_t at = 0; at < requests.size(); at += 64) {
    little.core->received(t0, std::span(requests).subspan(at, 64));
    const bytes out = little.written();
    expected.insert(expected.end(), out.begin(), out.end());
  }
  // Checks the reference itself: with one answer for each request, the comparison at the end
  // cannot pass on two streams that are both too short.
  ASSERT_EQ(expected.size(), request_count * answer_size);

  rig r;
  r.online(t0);
  bytes wire;
  // Reads that end inside a request, as TCP may cut them, each with more than the bound's worth.
  constexpr std::size_t read_size = 300'001;
  int turns = 0;
  int held_turns = 0;
  // The input is used up only when everything has been passed in and the core holds none of it.
  // Testing the position alone would stop with requests still unanswered.
  for (std::size_t at = 0; at < requests.size() || r.core->holds_input();) {
    ASSERT_TRUE(r.core->wants_read());
    // Held requests go first, and new bytes are passed in only when none are left, or later
    // requests would be answered ahead of earlier ones.
    if (r.core->holds_input()) {
      EXPECT_EQ(r.core->take_held(t0), link_order::none);
    } else {
      const std::size_t size = std::min(read_size, requests.size() - at);
      EXPECT_EQ(r.core->received(t0, std::span(requests).subspan(at, size)), link_order::none);
      at += size;
    }
    ++turns;
    const std::size_t made = r.core->pending_output().size();
    // The bound may be passed by at most one answer, since an answer begun below it is still
    // finished.
    EXPECT_LE(made, output_limit + answer_size) << "turn " << turns;
    if (r.core->holds_input()) {
      ++held_turns;
      EXPECT_GT(made, output_limit) << "turn " << turns;
      EXPECT_FALSE(r.core->wants_read()) << "at the bound until the socket takes the answers";
    }
    const bytes out = r.written();
    wire.insert(wire.end(), out.begin(), out.end());
  }
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(r.counters.answers.load(), request_count);
  // At least two turns must end with input held, or the test would not have shown held input being
  // taken up again.
  EXPECT_GE(held_turns, 2);
}

// What is held waits through a silence on purpose, and a link that ends drops it with the rest.
TEST(device_core, held_requests_wait_out_a_silence_and_go_with_the_link) {
  bytes requests;
  // Twice the bound in requests gives still more in answers, nine bytes for every eight, so one
  // turn cannot use them up and some must be held.
  while (requests.size() < 2 * output_limit) {
    requests.insert(requests.end(), read_two_holding_registers.begin(),
                    read_two_holding_registers.end());
  }
  rig r;
  r.online(t0);
  r.core->received(t0, requests);
  ASSERT_TRUE(r.core->holds_input());
  EXPECT_EQ(
      r.core->apply_event(t0, {.share = 1.0, .action = fleet_action::silent, .silent_for = 5s}),
      link_order::silence);
  // The silence leaves nothing pending, not even the answers made just before it, while the
  // requests not yet answered are kept for after the resume.
  EXPECT_TRUE(r.core->pending_output().empty());
  EXPECT_TRUE(r.core->holds_input());
  EXPECT_EQ(r.core->take_held(t0 + 1s), link_order::none) << "silent: nothing is answered";
  EXPECT_TRUE(r.core->pending_output().empty());
  EXPECT_EQ(r.core->time_passed(t0 + 5s), link_order::resume);
  EXPECT_EQ(r.core->take_held(t0 + 5s), link_order::none);
  EXPECT_GT(r.core->pending_output().size(), output_limit);
  EXPECT_EQ(r.core->read_closed(t0 + 6s), link_order::close);
  EXPECT_FALSE(r.core->holds_input());
  EXPECT_TRUE(r.core->pending_output().empty());
}

// A server that closes the link right after the login, or resets it, refuses it: the backoff
// grows across such links as across failed connects, and only a login the server accepts (a
// first request, or the link held long enough) brings it back to its start.
TEST(device_core, refused_logins_back_off_more_and_more_until_one_is_accepted) {
  fleet_settings s;
  s.reconnect_min_ms = 100;
  s.reconnect_max_ms = 60000;
  rig r(s);
  device_time now = t0;
  // Dials, is refused after ended_by at its link, and gives the wait before the next dial.
  const auto refused_after = [&](std::chrono::milliseconds held, bool reset) {
    // The lambda moves the shared "now" on, first by the time the link was held and then to the
    // next wake, so calls can follow one another without the caller keeping time.
    EXPECT_EQ(r.core->time_passed(now), link_order::connect);
    EXPECT_EQ(r.core->connected(now, ""), link_order::none);
    r.written();
    now += held;
    const link_order order = reset ? r.core->read_failed(now, 104) : r.core->read_closed(now);
    EXPECT_EQ(order, link_order::close);
    const auto wait = r.core->next_wake() - now;
    now = r.core->next_wake();
    return wait;
  };
  // A start with a delay gives no connect order. The first dial comes at the wake, which is what
  // refused_after() expects to find.
  ASSERT_EQ(r.core->start(t0, 1ms), link_order::none);
  now = r.core->next_wake();
  auto longest = std::chrono::steady_clock::duration::zero();
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const auto wait = refused_after(10ms, k % 2 == 1);
    // The ceiling is 100 ms doubled for each earlier refusal: 100, 200, 400 and so on to 12800 ms
    // at the eighth, still below the most of 60000 ms.
    EXPECT_LE(wait, std::min(100ms * (1 << k), 60000ms));
    longest = std::max(longest, wait);
  }
  // Each wait is drawn at random below its ceiling, so a single one may be short. The longest of
  // the eight is compared instead, and it could not pass 1000 ms if the ceiling had stayed at 100
  // ms.
  EXPECT_GT(longest, 1000ms) << "the ceiling doubled with each refusal";
  EXPECT_EQ(r.counters.refused_logins.load(), 8U);
  EXPECT_EQ(r.counters.logins.load(), 8U);
  EXPECT_TRUE(r.core->logged_in_once());
  EXPECT_TRUE(r.core->refused());

  // A first request accepts the login: the backoff starts again.
  EXPECT_EQ(r.core->time_passed(now), link_order::connect);
  EXPECT_EQ(r.core->connected(now, ""), link_order::none);
  r.core->received(now + 10ms, read_two_holding_registers);
  EXPECT_EQ(r.core->read_closed(now + 20ms), link_order::close);
  EXPECT_LE(r.core->next_wake() - (now + 20ms), 100ms);
  EXPECT_FALSE(r.core->refused());
  EXPECT_EQ(r.counters.refused_logins.load(), 8U);
  now = r.core->next_wake();
  for (int k = 0; k < 3; ++k) refused_after(10ms, false);
  // Three more refusals on top of the eight. The counter goes on counting them although refused()
  // stays false after the one accepted login.
  EXPECT_EQ(r.counters.refused_logins.load(), 11U);
  EXPECT_FALSE(r.core->refused()) << "once accepted, the device was not refused";

  // A link held for the acceptance time accepts it without a request, and so does the end of the
  // run after that long.
  const std::string accept_after = std::to_string(accept_after_s) + "s";
  // The three refusals before had raised the ceiling, so a wait of at most 100 ms shows that
  // holding the link long enough brought it back to the start.
  EXPECT_LE(refused_after(std::chrono::seconds(accept_after_s), false), 100ms) << accept_after;
  EXPECT_EQ(r.counters.refused_logins.load(), 11U);
  // One millisecond short of the acceptance time and exactly on it: the limit is inclusive, so
  // only the first leaves the device refused.
  for (const auto held : {std::chrono::seconds(accept_after_s) - 1ms,
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::seconds(accept_after_s))}) {
    SCOPED_TRACE(held.count());
    rig once;
    once.online(t0);
    // One real refusal comes first, so that refused() has something to report. The second link
    // then either clears it or not, depending on how long it was held when the run stopped.
    EXPECT_EQ(once.core->read_closed(t0 + 10ms), link_order::close);
    const device_time again = once.core->next_wake();
    EXPECT_EQ(once.core->time_passed(again), link_order::connect);
    EXPECT_EQ(once.core->connected(again, ""), link_order::none);
    once.stopping = true;
    EXPECT_EQ(once.core->stop(again + held), link_order::close);
    EXPECT_EQ(once.core->refused(), held < std::chrono::seconds(accept_after_s));
    EXPECT_EQ(once.counters.refused_logins.load(), 1U) << "the run's end refuses nothing";
  }
}

TEST(device_core, connects_that_fail_back_off_and_time_out) {
  fleet_settings s;
  s.reconnect_min_ms = 100;
  s.reconnect_max_ms = 400;
  s.connect_limit_ms = 2000;
  rig r(s);
  EXPECT_EQ(r.core->start(t0, 50ms), link_order::none);
  EXPECT_EQ(r.counters.waiting.load(), 1U);
  EXPECT_EQ(r.core->next_wake(), t0 + 50ms) << "the ramp's delay";
  EXPECT_EQ(r.core->time_passed(t0 + 50ms), link_order::connect);
  // The dial began at 50 ms, and the limit of 2000 ms counts from there and not from start().
  EXPECT_EQ(r.core->next_wake(), t0 + 2050ms) << "the connect's limit";
  device_time now = t0 + 60ms;
  // Each wait is drawn from zero to the ceiling, which doubles up to the most.
  for (const auto ceiling : {100ms, 200ms, 400ms, 400ms}) {
    // The second argument marks a connect the server refused, which is why these four ends are
    // counted under end_cause::refused and not under connect_failed.
    EXPECT_EQ(r.core->connect_failed(now, true), link_order::close);
    EXPECT_LE(r.core->next_wake(), now + ceiling);
    now = r.core->next_wake();
    EXPECT_EQ(r.core->time_passed(now), link_order::connect);
  }
  EXPECT_EQ(r.ends(end_cause::refused), 4U);
  // The last round ended with a dial at "now" that nobody answers, so two seconds later the
  // connect limit closes it.
  EXPECT_EQ(r.core->time_passed(now + 2s), link_order::close);
  EXPECT_EQ(r.ends(end_cause::connect_timeout), 1U);
  EXPECT_TRUE(contains(r.records.trace, "dev00001 connect server(127.0.0.1,5020) failed\n"));
  EXPECT_FALSE(r.core->logged_in_once());

  fleet_settings once;
  once.reconnect = false;
  rig no_reconnect(once);
  no_reconnect.core->start(t0, {});
  // With reconnecting off, even a connect that could not be opened at all is the end: no wake is
  // set for another try.
  EXPECT_EQ(no_reconnect.core->open_failed(t0), link_order::close);
  EXPECT_EQ(no_reconnect.core->next_wake(), device_time::max()) << "ended for good";
  EXPECT_EQ(no_reconnect.ends(end_cause::connect_failed), 1U);
}

TEST(device_core, a_failed_write_ends_the_link_unless_it_carried_only_a_heartbeat) {
  rig r;
  r.online(t0);
  // The heartbeat is left in the output on purpose, without a call to written(), so that the
  // failed write has it and nothing else to carry.
  EXPECT_EQ(r.core->time_passed(t0 + 30s), link_order::none);
  EXPECT_EQ(r.core->write_failed(t0 + 30s), link_order::none)
      << "the next read shows the broken link";
  EXPECT_TRUE(r.core->pending_output().empty());
  // The failed heartbeat recorded no end of its own. The link's one end is counted when the read
  // finds it closed, and under that cause.
  EXPECT_EQ(r.core->read_closed(t0 + 31s), link_order::close);
  EXPECT_EQ(r.ends(end_cause::closed), 1U);
  EXPECT_TRUE(contains(r.records.trace, "dev00001 connection closed by server.\n"));

  rig answering;
  answering.online(t0);
  // Here an answer is pending when the write fails. Losing it is not passed over: the link closes
  // at once and the end is counted as send_failed.
  answering.core->received(t0, read_two_holding_registers);
  EXPECT_EQ(answering.core->write_failed(t0), link_order::close);
  EXPECT_EQ(answering.ends(end_cause::send_failed), 1U);
}

TEST(device_core, stop_ends_the_device_for_good) {
  rig r;
  r.online(t0);
  r.stopping = true;
  EXPECT_EQ(r.core->stop(t0 + 1s), link_order::close);
  EXPECT_EQ(r.core->next_wake(), device_time::max());
  // Even a wake an hour later orders no new connect, unlike the other ends of a link, after which
  // the device dials again.
  EXPECT_EQ(r.core->time_passed(t0 + 1h), link_order::none);
  EXPECT_EQ(r.counters.online.load(), 0U);
  // The online gauge falls back to zero, but the fact that the device once logged in outlives its
  // link.
  EXPECT_TRUE(r.core->logged_in_once());
}

}  // namespace
}  // namespace rtusim::fleet
