/*
 * Builds TCP segments in memory and puts them through the learner at three depths: joining
 * segments into streams, finding Modbus requests and answers in a stream, and turning a capture
 * into profile files. The builders stack up: segment makes one, conversation numbers a run of
 * them, and on_port, master_dialed and joined rework the result. The learned_files fixture either
 * calls the learner directly or writes a capture file and runs the command on it. Profiles are
 * then read back with the loader, so writer and loader must agree. Two rules recur: a login's code
 * must not be written out, and a stream needs a request paired with an answer.
 */
#include "tools/rtufleet/learn/learn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "modbus/crc16.h"
#include "packets.h"
#include "tools/rtufleet/learn/learned_profile.h"
#include "tools/rtufleet/learn/reassembly.h"
#include "tools/rtufleet/learn/transactions.h"
#include "tools/rtufleet/profile/load_profile.h"

namespace rtusim::learn {
namespace {

using bytes = std::vector<std::uint8_t>;

// The two ends that segment gives its packets. on_port finds the device's side by comparing with
// device_end, so it relies on segments still carrying this address and port.
const endpoint device_end{{127, 0, 0, 2}, false, 40000};
const endpoint server_end{{127, 0, 0, 1}, false, 5020};

// A segment of the device's (to the server) or the server's, sequence numbers from base.
tcp_segment segment(bool from_device, std::uint32_t sequence, bytes payload, double time,
                    bool syn = false) {
  tcp_segment s;
  s.from = from_device ? device_end : server_end;
  s.to = from_device ? server_end : device_end;
  s.sequence = sequence;
  s.payload = std::move(payload);
  s.time = time;
  s.syn = syn;
  // A SYN from the server is the reply to the device's, so it carries ACK as well, while the
  // device's own SYN is a bare opening one.
  s.ack = syn && !from_device;
  return s;
}

bytes text(std::string_view t) {
  return {t.begin(), t.end()};
}

TEST(reassemble, gives_each_direction_once_and_in_order) {
  // Three bytes from here take the numbers 0xFFFFFFFE, 0xFFFFFFFF and 0, so the next segment
  // starts at 1. Comparing sequence numbers as plain integers would put that one first.
  constexpr std::uint32_t near_wrap = 0xFFFFFFFE;
  const struct {
    const char* name;
    std::vector<tcp_segment> segments;
    std::string expected;
    std::size_t gaps;
  } cases[] = {
      {"in order", {segment(true, 10, text("ab"), 1), segment(true, 12, text("cd"), 2)}, "abcd", 0},
      {"retransmitted",
       {segment(true, 10, text("ab"), 1), segment(true, 10, text("ab"), 2),
        segment(true, 12, text("cd"), 3)},
       "abcd",
       0},
      {"out of order",
       {segment(true, 10, text("ab"), 1), segment(true, 14, text("ef"), 2),
        segment(true, 12, text("cd"), 3)},
       "abcdef",
       0},
      {"overlapping, first copy wins",
       {segment(true, 10, text("abc"), 1), segment(true, 11, text("XYde"), 2)},
       "abcde",
       0},
      {"sequence numbers wrap",
       {segment(true, near_wrap, text("abc"), 1), segment(true, near_wrap + 3, text("de"), 2)},
       "abcde",
       0},
      {"after a syn", {segment(true, 99, {}, 0, true), segment(true, 100, text("ab"), 1)}, "ab", 0},
      {"a hole never filled",
       {segment(true, 10, text("ab"), 1), segment(true, 20, text("zz"), 2)},
       "abzz",
       1},
  };
  // In the overlapping row the second segment covers 11 to 14, but 11 and 12 are already held as
  // "bc", so only "de" is added. In the SYN row the SYN itself uses up number 99, and data at 100
  // leaves no hole. In the last row 12 to 19 never come: the later bytes are still handed out,
  // with one gap noted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto streams = reassemble(c.segments);
    ASSERT_EQ(streams.size(), 1U);
    const stream_direction& d = streams[0].to_server;
    EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), c.expected);
    EXPECT_EQ(d.gaps.size(), c.gaps);
    // Only one row has a SYN. In the others the client has to be told without it, here with the
    // device as the only side that speaks.
    EXPECT_EQ(streams[0].client, device_end);
  }
}

TEST(reassemble, held_bytes_are_readable_when_the_hole_fills) {
  const auto streams = reassemble(std::vector<tcp_segment>{segment(true, 10, text("ab"), 1),
                                                           segment(true, 14, text("ef"), 2),
                                                           segment(true, 12, text("cd"), 5)});
  const stream_direction& d = streams[0].to_server;
  // time_at takes an offset into the joined bytes: 0 is the "a", 2 the "c" and 4 the "e".
  EXPECT_DOUBLE_EQ(d.time_at(0), 1);
  EXPECT_DOUBLE_EQ(d.time_at(2), 5);
  EXPECT_DOUBLE_EQ(d.time_at(4), 5);  // "ef" came at 2, but only "cd" at 5 let it be read
}

TEST(reassemble, a_syn_after_the_end_is_another_connection) {
  std::vector<tcp_segment> segments{segment(true, 1, {}, 0, true), segment(true, 2, text("a"), 1)};
  // The end and the data share one segment. The SYN that follows has the same two addresses and
  // ports, so only the FIN and the new SYN tell the connections apart; otherwise "b" would land in
  // the first stream behind a large hole.
  segments.back().fin = true;
  segments.push_back(segment(true, 500, {}, 2, true));
  segments.push_back(segment(true, 501, text("b"), 3));
  const auto streams = reassemble(segments);
  ASSERT_EQ(streams.size(), 2U);
  EXPECT_EQ(streams[1].to_server.bytes, text("b"));
}

// Takes the unit, function and data without a checksum; put_crc works on the local copy, which is
// then returned.
bytes rtu(bytes frame) {
  modbus::put_crc(frame);
  return frame;
}

// Puts the 6 bytes of the Modbus TCP header that come before the unit in front of it, high byte
// first. Bytes 2 and 3, the protocol, stay zero. So does byte 4, the high half of the length, so
// the content must be shorter than 256 bytes. For {1, 3, 0, 0, 0, 1} the length is 6 and the frame
// 12 bytes.
bytes mbap(std::uint16_t transaction, const bytes& unit_and_pdu) {
  // Made at its full size at once: gcc 12's Release build misreads a vector grown from a short
  // list as a write past its first bytes.
  bytes f(6 + unit_and_pdu.size());
  f[0] = static_cast<std::uint8_t>(transaction >> 8);
  f[1] = static_cast<std::uint8_t>(transaction);
  f[5] = static_cast<std::uint8_t>(unit_and_pdu.size());
  std::copy(unit_and_pdu.begin(), unit_and_pdu.end(), f.begin() + 6);
  return f;
}

// One direction's pieces in time order, each a segment of its own.
std::vector<tcp_segment> conversation(const std::vector<std::tuple<bool, bytes, double>>& pieces) {
  std::vector<tcp_segment> out;
  // One running number for each direction, the device's first. Each moves on by the length of the
  // payload just sent, so the pieces join without holes when reassembled.
  std::uint32_t sequence[2] = {1000, 5000};
  for (const auto& [from_device, payload, time] : pieces) {
    out.push_back(segment(from_device, sequence[from_device ? 0 : 1], payload, time));
    sequence[from_device ? 0 : 1] += static_cast<std::uint32_t>(payload.size());
  }
  return out;
}

// Unit 1, function 3: two holding registers from address 0.
const bytes read_request = rtu({1, 3, 0, 0, 0, 2});

// A whole recorded talk: a login, the same text again just before the first answer, heartbeats at
// 3 s and 5 s, and five requests of which four are answered. Register 0 reads 7 both times;
// register 1 reads 1 and then second_value, so a value of 2 makes it change. The answer starting
// 0x84 is function 4 with the error bit set, an exception that still counts as an answer. The
// write of 42 to register 9 is echoed back.
std::vector<tcp_segment> rtu_device(std::uint16_t second_value) {
  return conversation({
      {true, text("*meter9#s3cret#energy*"), 0.0},
      {false, read_request, 1.0},
      {true, text("*meter9#s3cret#energy*"), 1.001},
      {true, rtu({1, 3, 4, 0, 7, 0, 1}), 1.01},
      {true, text("*HB*"), 3.0},
      {true, text("*HB*"), 5.0},
      {false, read_request, 6.0},
      {true,
       rtu({1, 3, 4, 0, 7, static_cast<std::uint8_t>(second_value >> 8),
            static_cast<std::uint8_t>(second_value)}),
       6.01},
      {false, rtu({1, 4, 0, 0, 0, 1}), 7.0},
      {true, rtu({1, 0x84, 1}), 7.01},
      {false, rtu({1, 6, 0, 9, 0, 42}), 8.0},
      {true, rtu({1, 6, 0, 9, 0, 42}), 8.01},
      {false, rtu({1, 1, 0, 0, 0, 1}), 9.0},  // never answered
  });
}

TEST(find_modbus, pairs_rtu_answers_and_keeps_the_texts) {
  const auto streams = reassemble(rtu_device(2));
  std::string why;
  const auto found = find_modbus(streams[0], std::nullopt, why);
  ASSERT_TRUE(found) << why;
  EXPECT_EQ(found->how, framing::rtu);
  EXPECT_TRUE(found->device_dialed);
  ASSERT_EQ(found->transactions.size(), 5U);
  // An answer is kept from its function code on, without the unit in front and the checksum
  // behind.
  EXPECT_EQ(found->transactions[0].answer, (bytes{3, 4, 0, 7, 0, 1}));
  // The two times are doubles, and 1.01 - 1.0 is not exactly 0.01, hence the tolerance.
  EXPECT_NEAR(found->transactions[0].answer_time - found->transactions[0].request_time, 0.01, 1e-9);
  EXPECT_EQ(found->transactions[2].answer, (bytes{0x84, 1}));
  EXPECT_TRUE(found->transactions[4].answer.empty());
  EXPECT_EQ(found->unanswered, 1U);
  // The login, its repeat and the two heartbeats are kept as texts in the order they came,
  // although the repeat stands between a request and its answer.
  ASSERT_EQ(found->texts.size(), 4U);
  EXPECT_EQ(found->texts[0].text, "*meter9#s3cret#energy*");
  EXPECT_EQ(found->texts[2].text, "*HB*");
}

TEST(find_modbus, pairs_modbus_tcp_by_transaction_id) {
  // Two requests outstanding at once, answered in the other order.
  const auto streams = reassemble(conversation({
      {false, mbap(7, {1, 3, 0, 0, 0, 1}), 1.0},
      {false, mbap(8, {1, 3, 0, 5, 0, 1}), 1.1},
      {true, mbap(8, {1, 3, 2, 0, 55}), 1.2},
      {true, mbap(7, {1, 3, 2, 0, 44}), 1.3},
      {true, mbap(9, {1, 3, 2, 0, 66}), 1.4},  // answers nothing asked
  }));
  std::string why;
  const auto found = find_modbus(streams[0], std::nullopt, why);
  ASSERT_TRUE(found) << why;
  EXPECT_EQ(found->how, framing::tcp);
  // Transactions stay in the order of the requests. Request 7 is first and gets 44, though its
  // answer came after that of request 8. The answer numbered 9 makes no transaction, and its bytes
  // are counted as unreadable.
  ASSERT_EQ(found->transactions.size(), 2U);
  EXPECT_EQ(found->transactions[0].answer, (bytes{3, 2, 0, 44}));
  EXPECT_EQ(found->transactions[1].answer, (bytes{3, 2, 0, 55}));
  EXPECT_GT(found->unreadable_bytes, 0U);
}

TEST(find_modbus, a_stream_of_other_bytes_is_no_modbus) {
  const auto streams = reassemble(conversation(
      {{true, text("GET / HTTP/1.1\r\n\r\n"), 1}, {false, text("HTTP/1.1 200 OK\r\n\r\n"), 2}}));
  std::string why;
  EXPECT_FALSE(find_modbus(streams[0], std::nullopt, why));
  EXPECT_FALSE(why.empty());
}

// The segments with the device's end on another port: another connection.
std::vector<tcp_segment> on_port(std::vector<tcp_segment> segments, std::uint16_t device_port) {
  // Picks whichever end is the device's and changes its port in place. This works once for a set
  // of segments: afterwards no end equals device_end any more, and a second call would change the
  // server's port on the device's segments.
  for (tcp_segment& s : segments) (s.from == device_end ? s.from : s.to).port = device_port;
  return segments;
}

std::vector<tcp_segment> joined(const std::vector<std::vector<tcp_segment>>& captures) {
  // The captures are put one behind the other and not sorted by time, so the times may jump back
  // where one ends and the next begins. Within a connection the order stays as it was.
  std::vector<tcp_segment> out;
  for (const auto& c : captures) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// A second device, meter10, on port 40001.
std::vector<tcp_segment> other_meter() {
  return on_port(conversation({
                     {true, text("*meter10#x#energy*"), 0.0},
                     {false, read_request, 1.0},
                     {true, rtu({1, 3, 4, 0, 8, 0, 8}), 1.01},
                 }),
                 40001);
}

// The master is the client here: the device's end is the server's, on port 5020.
std::vector<tcp_segment> master_dialed(std::vector<tcp_segment> segments) {
  // Pieces marked false, the requests, now go from port 40000 to 5020, and those marked true go
  // back the other way. The roles of asking and answering stay; only the side that dialed changes.
  for (tcp_segment& s : segments) std::swap(s.from, s.to);
  return segments;
}

std::vector<tcp_segment> modbus_tcp_device() {
  return master_dialed(conversation({
      {false, mbap(1, {1, 3, 0, 0, 0, 1}), 1.0},
      {true, mbap(1, {1, 3, 2, 0, 44}), 1.01},
  }));
}

class learned_files : public testing::Test {
 protected:
  // The process id gives each test program a folder of its own. It is made before each test and
  // removed with its contents afterwards, so files do not pass from one test to the next.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("rtusim-learn-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(folder); }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Runs the learner on segments directly, with no capture file: the capture path is only a name
  // here. The files it returns are written out because the loader opens a profile by its path.
  learned learn(const std::vector<tcp_segment>& segments) {
    capture c;
    c.segments = segments;
    c.frames = segments.size();
    learn_settings s;
    s.profile_path = (folder / "meter.toml").string();
    s.capture_path = "meter.pcap";
    learned l = learn_devices(c, s);
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a test loads it.
    for (const learned_file& f : l.files) std::ofstream(f.path) << f.text;
    return l;
  }

  // Both paths are built from folder, which must stay declared above them, since members are
  // initialised in the order they are declared.
  std::filesystem::path capture_path = folder / "meter.pcap";
  std::filesystem::path profile_path = folder / "meter.toml";

  // rtufleet learn on a capture file of the segments, with options; its standard error in errors.
  int run(const std::vector<tcp_segment>& segments, std::vector<std::string> options,
          std::string& errors) {
    std::vector<std::pair<double, bytes>> frames;
    for (const tcp_segment& s : segments) {
      frames.emplace_back(s.time, test_packets::ethernet_frame(s));
    }
    // No row expects a status of -1, so a capture that could not be written shows up as a failure
    // of its own.
    if (!test_packets::write_pcap(capture_path.string(), frames)) return -1;
    std::vector<std::string> arguments{"learn", capture_path.string(), "-o", profile_path.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The pointers lead into the strings in arguments, so these must be complete before the loop.
    // Adding one later could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    const int status = run_learn(static_cast<int>(argv.size()), argv.data(), 2);
    errors = testing::internal::GetCapturedStderr();
    return status;
  }

  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(learned_files, only_streams_with_modbus_become_devices_and_nothing_learned_fails) {
  const auto http = on_port(conversation({{true, text("GET / HTTP/1.1\r\n\r\n"), 1},
                                          {false, text("HTTP/1.1 200 OK\r\n\r\n"), 2}}),
                            40002);
  // A master polling a device that never answers.
  const auto unanswered =
      on_port(conversation({{false, read_request, 1.0}, {false, read_request, 2.0}}), 40003);
  // The streams without Modbus stand first in the joined captures, so the row also shows that they
  // use up no device number: meter9 is still device 1. Refused streams are named with their reason
  // even when the run succeeds. When nothing is learned the status is 1, and the hint leaves out
  // the framing that was just tried.
  const struct {
    const char* name;
    std::vector<tcp_segment> segments;
    std::vector<std::string> options;
    int status;
    const char* profile_says;  // nullptr: no profile is written
    const char* errors_say;
  } cases[] = {
      {"told from the bytes",
       joined({http, unanswered, rtu_device(2)}),
       {},
       0,
       "device meter9",
       "40003 -> 127.0.0.1:5020: no Modbus (read as Modbus RTU raw over TCP: 2 requests, none "
       "answered"},
      {"rtu forced, other streams beside",
       joined({http, unanswered, rtu_device(2)}),
       {"--framing", "rtu"},
       0,
       "device meter9",
       "40002 -> 127.0.0.1:5020: no Modbus (read as Modbus RTU raw over TCP: 0 requests"},
      {"tcp forced right",
       modbus_tcp_device(),
       {"--framing", "tcp"},
       0,
       "Modbus TCP",
       "1 requests paired"},
      {"tcp forced on rtu",
       rtu_device(2),
       {"--framing", "tcp"},
       1,
       nullptr,
       "nothing learned: none of the 1 TCP streams holds a request paired with an answer (each "
       "stream's reason is above); try --framing rtu or no --framing, or --port with the "
       "device's port"},
      {"rtu forced on modbus tcp",
       modbus_tcp_device(),
       {"--framing", "rtu"},
       1,
       nullptr,
       "try --framing tcp or no --framing"},
      {"no modbus at all", http, {}, 1, nullptr, "try --framing rtu or --framing tcp"},
      {"a port picks its streams",
       joined({rtu_device(2), other_meter()}),
       {"--port", "40001"},
       0,
       "device meter10",
       "2 TCP streams, 1 to or from port 40001"},
      {"a port with none",
       joined({rtu_device(2), other_meter()}),
       {"--port", "502"},
       1,
       nullptr,
       "none of the 0 TCP streams to or from port 502 holds a request paired with an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so the profile of the row before has to go first. Otherwise a row
    // that expects none would find the old one.
    std::filesystem::remove(profile_path);
    std::string errors;
    EXPECT_EQ(run(c.segments, c.options, errors), c.status) << errors;
    EXPECT_NE(errors.find(c.errors_say), std::string::npos) << errors;
    EXPECT_EQ(std::filesystem::exists(profile_path), c.profile_says != nullptr) << errors;
    if (c.profile_says) {
      EXPECT_NE(read(profile_path).find(c.profile_says), std::string::npos) << errors;
    }
    // The one device learned is device 1: no other profile beside it.
    EXPECT_FALSE(std::filesystem::exists(folder / "meter-device2.toml")) << errors;
  }
}

TEST_F(learned_files, a_login_of_another_form_is_written_nowhere) {
  // Both logins hold the same code, so one search serves both rows. Neither has the three fields
  // between stars and hashes that the other tests' logins have.
  const struct {
    const char* name;
    std::string login;
  } cases[] = {
      {"a line of its own", "LOGIN meter9 key=Xq7Tz9Lm\r\n"},
      {"two fields", "*meter9#Xq7Tz9Lm*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // It opens the connection, logs in, and sends its login again before each answer.
    std::vector<tcp_segment> segments{segment(true, 999, {}, 0, true)};
    // The opening SYN above has number 999 and conversation starts the device at 1000. As a SYN
    // takes up one number, the two fit together without a hole.
    const auto talk = conversation({
        {true, text(c.login), 0.0},
        {false, read_request, 1.0},
        {true, text(c.login), 1.001},
        {true, rtu({1, 3, 4, 0, 7, 0, 1}), 1.01},
        {false, read_request, 6.0},
        {true, text(c.login), 6.001},
        {true, rtu({1, 3, 4, 0, 7, 0, 1}), 6.01},
    });
    segments.insert(segments.end(), talk.begin(), talk.end());
    std::string errors;
    ASSERT_EQ(run(segments, {}, errors), 0) << errors;
    EXPECT_NE(errors.find("2 requests paired, its login left out: its form was not recognised"),
              std::string::npos)
        << errors;
    std::size_t written = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      // The capture holds the raw login by its nature, so it is left out of the search.
      if (file.path() == capture_path) continue;
      ++written;
      EXPECT_EQ(read(file.path()).find("Xq7Tz9Lm"), std::string::npos) << file.path();
    }
    // Makes sure the loop really looked at a file. Only the profile is expected: both answers hold
    // the same values, so there is no change to replay and no second file.
    EXPECT_EQ(written, 1U);
    const std::string profile = read(profile_path);
    EXPECT_NE(profile.find("# Its login was left out, its form not recognised"), std::string::npos)
        << profile;
    EXPECT_EQ(profile.find("registration"), std::string::npos) << profile;
    profile::fleet_profile loaded;
    // Leaving the login out must still give a profile that loads.
    EXPECT_EQ(profile::load_fleet_profile(profile_path.string(), loaded), "") << profile;
  }
}

TEST_F(learned_files, make_a_profile_the_loader_takes_that_answers_as_recorded) {
  const learned l = learn(rtu_device(2));
  ASSERT_EQ(l.devices, 1U);
  ASSERT_EQ(l.files.size(), 2U);  // the profile and the replay of register 1
  const std::string& profile = l.files[0].text;
  EXPECT_EQ(profile.find("s3cret"), std::string::npos) << profile;
  // The three parts of the login are written as placeholders, which keeps its form while the
  // recorded code stays out of the profile.
  EXPECT_NE(profile.find("registration = \"*{id}#{auth}#{parser}*\""), std::string::npos);
  // The interval comes from the heartbeats at 3.0 s and 5.0 s.
  EXPECT_NE(profile.find("heartbeat = \"*HB*\"\nheartbeat_s = 2"), std::string::npos) << profile;
  profile::fleet_profile loaded;
  ASSERT_EQ(profile::load_fleet_profile(l.files[0].path, loaded), "") << profile;
  ASSERT_EQ(loaded.base.units.size(), 1U);
  const profile::unit_map& unit = loaded.base.units[0];
  using profile::table;
  // Input registers answered 01: the played device has none, and refuses them alike.
  EXPECT_FALSE(unit.tables[static_cast<std::size_t>(table::input_registers)]);
  const auto& holding = *unit.tables[static_cast<std::size_t>(table::holding_registers)];
  ASSERT_EQ(holding.size(), 3U);
  EXPECT_EQ(holding[0].address, 0);  // 7 throughout: a constant
  EXPECT_TRUE(std::holds_alternative<profile::constant_model>(holding[0].value_model));
  EXPECT_EQ(holding[1].address, 1);  // 1, then 2: replayed
  // The answers came at 1.01 s and 6.01 s, so the step from 1 to 2 falls at (1.01 + 6.01) / 2 =
  // 3.51 s. The first value is held from 0.
  const auto& replay = std::get<profile::replay_model>(holding[1].value_model);
  EXPECT_EQ(replay.series->values, (std::vector<double>{1, 2}));
  // The change is put halfway between the reads that saw it, from the device's first byte.
  EXPECT_EQ(replay.series->times, (std::vector<double>{0, 3.51}));
  // Register 9 was never read. The master's write alone brings it into the profile, and makes it
  // writable.
  EXPECT_EQ(holding[2].address, 9);
  EXPECT_TRUE(holding[2].writable);
  EXPECT_NE(l.report.find("4 requests paired, 1 unanswered"), std::string::npos) << l.report;
}

TEST_F(learned_files, the_code_never_reaches_the_profile_however_the_login_comes_again) {
  const bytes login = text("*meter9#s3cret#energy*");
  bytes login_twice = login;
  login_twice.insert(login_twice.end(), login.begin(), login.end());
  const struct {
    const char* name;
    std::vector<tcp_segment> segments;
  } cases[] = {
      // The registration (the login again) long before the first request: no answer follows it
      // at once, and it is no heartbeat either.
      {"registration alone", conversation({{true, login, 0.0},
                                           {true, login, 0.2},
                                           {false, read_request, 3.0},
                                           {true, rtu({1, 3, 4, 0, 7, 0, 1}), 3.01}})},
      // Login and registration in one piece.
      {"in one piece", conversation({{true, login_twice, 0.0},
                                     {false, read_request, 1.0},
                                     {true, rtu({1, 3, 4, 0, 7, 0, 1}), 1.01}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const learned l = learn(c.segments);
    ASSERT_EQ(l.devices, 1U);
    const std::string& profile = l.files[0].text;
    EXPECT_EQ(profile.find("s3cret"), std::string::npos) << profile;
    // The form has to be there as well as the code absent, so dropping the login altogether would
    // not pass.
    EXPECT_NE(profile.find("registration = \"*{id}#{auth}#{parser}*\""), std::string::npos)
        << profile;
    EXPECT_EQ(profile.find("heartbeat"), std::string::npos) << profile;
  }
}

TEST_F(learned_files, several_devices_give_a_profile_each_and_ranges_that_name_them) {
  const learned l = learn(joined({rtu_device(2), other_meter()}));
  ASSERT_EQ(l.devices, 2U);
  profile::fleet_profile loaded;
  ASSERT_EQ(profile::load_fleet_profile(l.files[0].path, loaded), "") << l.files[0].text;
  // Loading the first file alone brings in both devices: it holds device 1 as the base and names
  // the second profile in a range that starts at device 2.
  ASSERT_EQ(loaded.ranges.size(), 1U);
  EXPECT_EQ(loaded.ranges[0].first, 2);
  const auto& holding = *loaded.ranges[0].profile.units[0].tables[static_cast<std::size_t>(
      profile::table::holding_registers)];
  ASSERT_EQ(holding.size(), 1U);
  // Both registers read 8, so they join into one entry of two. In the first device they hold 7 and
  // 1 and stay apart.
  EXPECT_EQ(holding[0].count, 2);
  EXPECT_EQ(std::get<profile::constant_model>(holding[0].value_model).value, 8);
}

// The master on port 40000 dialed, so the played device has to listen: server mode with Modbus TCP
// framing.
TEST_F(learned_files, a_master_that_dialed_a_modbus_tcp_device_makes_a_server_mode_profile) {
  const struct {
    const char* name;
    std::vector<tcp_segment> segments;
    std::size_t paired;
  } cases[] = {
      {"from the start", modbus_tcp_device(), 1},
      // The capture starts on an answer whose request it missed, so the device speaks first.
      {"from the device's answer",
       master_dialed(conversation({{true, mbap(1, {1, 3, 2, 0, 43}), 0.01},
                                   {false, mbap(2, {1, 3, 0, 0, 0, 1}), 1.0},
                                   {true, mbap(2, {1, 3, 2, 0, 44}), 1.01},
                                   {false, mbap(3, {1, 3, 0, 0, 0, 1}), 2.0},
                                   {true, mbap(3, {1, 3, 2, 0, 44}), 2.01}})),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const learned l = learn(c.segments);
    ASSERT_FALSE(l.files.empty()) << l.report;
    profile::fleet_profile loaded;
    ASSERT_EQ(profile::load_fleet_profile(l.files[0].path, loaded), "") << l.files[0].text;
    EXPECT_EQ(loaded.base.gateway.mode, profile::work_mode::server);
    EXPECT_EQ(loaded.base.gateway.framing, link::framing::tcp);
    // The stray answer is not counted as a request, so the second row reports 2 of 2 and not 2 of
    // 3.
    const std::string paired = std::to_string(c.paired);
    EXPECT_NE(l.report.find("device 1 plays 127.0.0.1:5020: 1 unit(s), " + paired + " of " +
                            paired + " requests paired"),
              std::string::npos)
        << l.report;
  }
}

}  // namespace
}  // namespace rtusim::learn
