// rtufleet with the example profiles, polled and written by rtupoll, a gateway's registration
// seen on the wire, and a profile's faults.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "link/login.h"
#include "support/frames.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rtupoll_run.h"

namespace rtusim {
namespace {

using test::bytes;

// Directory of the example profiles, fixed at compile time. poll_example and the pump's test add
// "/" and a file name to it.
const std::string examples = RTUSIM_EXAMPLES;

// Builds the command line for a fleet of one device. The common options go in front of the
// caller's, and args is taken by value, so the insert changes only this copy. The fixed seed keeps
// chance out of what the tests compare.
std::vector<std::string> fleet_with(const std::string& port, const std::string& profile,
                                    std::vector<std::string> args = {}) {
  args.insert(args.begin(), {RTUFLEET_BINARY, "--port", port, "--devices", "1", "--profile",
                             profile, "--seed", "1"});
  return args;
}

// The values rtupoll showed for its polls, "holding registers 0-1: 1 2" and the like, each line
// from the function name to before the round trip.
std::vector<std::string> shown_values(const std::string& out) {
  std::vector<std::string> shown;
  // Each round starts from the "): " that ends a line's prefix and moves three characters on, to
  // the first character of the value text. The next search goes on from there, so the loop ends
  // when no further "): " is found.
  for (std::size_t at = 0; (at = out.find("): ", at)) != std::string::npos;) {
    at += 3;
    const std::size_t end = out.find(" in ", at);
    const std::size_t line_end = out.find('\n', at);
    // The " in " has to come before the line's end. Otherwise a line without a round trip, such as
    // an exception, would take its end from a later line and swallow everything between. On a last
    // line without a line feed line_end is npos, which is above any position, so that line still
    // counts.
    if (end != std::string::npos && end < line_end) shown.push_back(out.substr(at, end - at));
  }
  return shown;
}

// Polls the one device of the profile with rtupoll's options; rtufleet ends with the poll.
test::program_result poll_example(const std::string& profile, std::vector<std::string> args,
                                  std::vector<std::string> fleet_args = {}) {
  args.insert(args.end(), {"--devices", "1", "--interval-ms", "0"});
  // rtupoll is the listening side here, so it starts first and the fleet is given the port it
  // took.
  test::rtupoll_run server(args);
  EXPECT_NE(server.port, "0");
  // Without this the device would go on dialling after rtupoll has closed the link, and the wait
  // for the fleet's exit below would run out.
  fleet_args.push_back("--no-reconnect");
  test::running_program fleet(fleet_with(server.port, examples + "/" + profile, fleet_args),
                              {"RTUFLEET_AUTH=c"});
  // The poller is waited for first, since its end closes the link, and that in turn ends the
  // fleet.
  const test::program_result polled = server.program.finish(20000);
  EXPECT_EQ(fleet.finish(10000).exit_status, 0);
  return polled;
}

TEST(profile_examples, the_energy_meter_shows_what_its_models_say) {
  // 70001 is 1 * 65536 + 4465, so a u32 with its high word first reads as the registers 1 and
  // 4465. A device number above 65535 is chosen so that both words are filled and a swapped order
  // would show.
  const test::program_result serial =
      poll_example("energy_meter.toml", {"--polls", "1", "--address", "100", "--count", "2"},
                   {"--first", "70001"});
  EXPECT_EQ(serial.exit_status, 0) << serial.out;
  EXPECT_EQ(shown_values(serial.out), std::vector<std::string>{"holding registers 100-101: 1 4465"})
      << "device 70001 as a u32: 0x0001 0x1171\n"
      << serial.out;

  // A u64 fills four registers, hence the count of 4 from address 20. 1 000 000 is 15 * 65536 +
  // 16960, which gives the 15 and 16960 below.
  const test::program_result energy = poll_example(
      "energy_meter.toml", {"--polls", "2", "--function", "4", "--address", "20", "--count", "4"});
  EXPECT_EQ(energy.exit_status, 0) << energy.out;
  const auto shown = shown_values(energy.out);
  ASSERT_EQ(shown.size(), 2U) << energy.out;
  for (const std::string& line : shown) {
    // 1 000 000 Wh and 2 Wh a second since the fleet started, a u64: 0 0 15 16960 at 0 s.
    EXPECT_TRUE(line.starts_with("input registers 20-23: 0 0 15 ")) << line;
    // The substring starts at the last space, which stoi skips, so this is the lowest of the four
    // words.
    const int low = std::stoi(line.substr(line.rfind(' ')));
    EXPECT_GE(low, 16960);
    // Leaves up to 30 s between the fleet's start and the poll. At 2 Wh a second the low word
    // reaches 17020 at most, far from carrying into the word that the prefix above expects to be
    // 15.
    EXPECT_LE(low, 16960 + 2 * 30);
    // The start value is even and each whole second adds 2, so an odd number would mean that part
    // of a second was counted.
    EXPECT_EQ(low % 2, 0);
  }
}

TEST(profile_examples, the_sensor_counts_its_reads_and_answers_exceptions) {
  // Registers 2-3 hold the count of reads as two words, high word first. The first poll shows 0,
  // so an answer carries the number of reads before it. Each poll_example starts a fleet of its
  // own, so the count begins anew.
  const test::program_result reads =
      poll_example("temperature_humidity.toml",
                   {"--polls", "3", "--function", "4", "--address", "2", "--count", "2"});
  EXPECT_EQ(reads.exit_status, 0) << reads.out;
  EXPECT_EQ(shown_values(reads.out),
            (std::vector<std::string>{"input registers 2-3: 0 0", "input registers 2-3: 0 1",
                                      "input registers 2-3: 0 2"}));
  // Address 4 lies just past the registers read above. The answer has function 0x84, which is 4
  // with the top bit set, and code 2, illegal data address. With its only poll refused, rtupoll
  // exits with 1.
  const test::program_result outside = poll_example(
      "temperature_humidity.toml", {"--polls", "1", "--function", "4", "--address", "4"});
  EXPECT_EQ(outside.exit_status, 1);
  EXPECT_NE(outside.out.find("exception: " + test::hex(test::with_crc({1, 0x84, 2}))),
            std::string::npos)
      << outside.out;
  // Function 3 is refused as a whole with code 1, illegal function, and not with code 2 as for an
  // address outside the map.
  const test::program_result unserved =
      poll_example("temperature_humidity.toml", {"--polls", "1", "--function", "3"});
  EXPECT_NE(unserved.out.find("exception: " + test::hex(test::with_crc({1, 0x83, 1}))),
            std::string::npos)
      << unserved.out;
}

TEST(profile_examples, the_pump_takes_writes_and_reads_them_back) {
  // poll_example does not fit here, because its fleet ends with the first poll, and this device
  // has to live through several rtupoll runs to show that its registers keep what was written.
  test::rtupoll_run writer({"--polls", "1", "--devices", "1", "--function", "16", "--address", "0",
                            "--write", "500,17530,0"});
  ASSERT_NE(writer.port, "0");
  // The device dials again after each rtupoll: its registers outlive the link. It waits long
  // enough for the rtupoll that served it to have ended, so that each rtupoll meets it once.
  test::running_program fleet(
      fleet_with(writer.port, examples + "/pump_controller.toml",
                 {"--reconnect-min-ms", "500", "--reconnect-max-ms", "600"}),
      {"RTUFLEET_AUTH=c"});
  const test::program_result written = writer.program.finish(20000);
  EXPECT_EQ(written.exit_status, 0) << written.out;
  EXPECT_EQ(shown_values(written.out),
            std::vector<std::string>{"wrote holding registers 0-2: 500 17530 0"});
  const auto poll_again = [&](std::vector<std::string> args) {
    // Each later rtupoll listens on the port of the first, since that is the one the fleet keeps
    // dialling. It can be bound again because the run before has already ended.
    args.insert(args.begin(),
                {RTUPOLL_BINARY, "--port", writer.port, "--polls", "1", "--devices", "1"});
    return test::run_program(args, 20000);
  };
  // No function or address is given, and the output shows holding registers from 0, the ones that
  // were written over the earlier link.
  const test::program_result read = poll_again({"--count", "3"});
  EXPECT_EQ(shown_values(read.out), std::vector<std::string>{"holding registers 0-2: 500 17530 0"})
      << read.out;
  // The register counts in hundredths of a bar, so 1001 is 10.01 bar, while the 500 written before
  // was 5.00 bar and was taken. The refusal is function 0x86, 6 with the top bit set, with code 3,
  // illegal data value.
  const test::program_result too_high = poll_again({"--function", "6", "--write", "1001"});
  EXPECT_NE(too_high.out.find("exception: " + test::hex(test::with_crc({1, 0x86, 3}))),
            std::string::npos)
      << "10.01 bar is above the set point's bound\n"
      << too_high.out;
  const test::program_result coil = poll_again({"--function", "5", "--write", "1"});
  EXPECT_EQ(shown_values(coil.out), std::vector<std::string>{"wrote coils 0-0: 1"}) << coil.out;
  // Read over a new link, so the coil too is shown to outlive the connection it was written on.
  const test::program_result coil_read = poll_again({"--function", "1", "--count", "1"});
  EXPECT_EQ(shown_values(coil_read.out), std::vector<std::string>{"coils 0-0: 1"}) << coil_read.out;
  // This fleet reconnects without end, so it has to be stopped by a signal. It still exits with 0.
  kill(fleet.pid(), SIGTERM);
  EXPECT_EQ(fleet.finish(10000).exit_status, 0);
}

// A profile file that exists as long as the object. The tests declare it before the fleet, so it
// is destroyed after the fleet and the file is there whenever the program reads it.
struct scratch_profile {
  explicit scratch_profile(const std::string& text) {
    // mkstemp writes the chosen name over the six X, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/profile-e2e-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path = name;
    // The stream is a temporary, flushed and closed at the end of this statement, so a program
    // started afterwards finds the whole text.
    std::ofstream(path) << text;
  }
  ~scratch_profile() { unlink(path.c_str()); }
  std::string path;
};

TEST(profile_examples, the_registration_goes_in_front_of_every_answer) {
  // The raw string and TOML's single quotes both leave the backslashes alone, so \x0D\x0A reaches
  // rtufleet as typed and is turned into a line end there.
  const scratch_profile profile(R"(
[gateway]
registration = 'REG:{id}:{n}:{auth}\x0D\x0A'
registration_when = "both"
heartbeat_hex = "FE01"
[[units]]
unit = 1
[[units.holding_registers]]
address = 0
value = 258
)");
  const test::loopback_listener listener = test::listen_on_loopback();
  test::running_program fleet(fleet_with(std::to_string(listener.port), profile.path,
                                         {"--first", "9", "--no-reconnect", "--heartbeat-s", "1"}),
                              {"RTUFLEET_AUTH=k"});
  test::owned_socket device = test::accept_within(listener, 10000);
  ASSERT_GE(device.get(), 0);
  // The template filled in for device 9: {id} gives dev00009, {n} gives 9 and {auth} the k from
  // RTUFLEET_AUTH.
  const std::string registration = "REG:dev00009:9:k\r\n";
  EXPECT_EQ(test::read_exactly(device.get(), registration.size(), 5000),
            test::bytes_of(registration))
      << "once after the connect";
  // The register's 258 is 0x0102, so its two data bytes are 01 02.
  const bytes answer = test::with_crc({1, 3, 2, 0x01, 0x02});
  bytes expected = test::bytes_of(registration);
  expected.insert(expected.end(), answer.begin(), answer.end());
  // Two rounds, so that a registration sent in front of the first answer only would fail.
  for (int k = 0; k < 2; ++k) {
    test::write_all(device.get(), test::with_crc({1, 3, 0, 0, 0, 1}));
    EXPECT_EQ(test::hex(test::read_exactly(device.get(), expected.size(), 5000)),
              test::hex(expected));
  }
  // The heartbeat comes bare. With the registration in front, these two bytes would be the "RE" it
  // begins with.
  EXPECT_EQ(test::hex(test::read_exactly(device.get(), 2, 5000)), "fe01") << "the heartbeat";
  device.reset();
  EXPECT_EQ(fleet.finish(10000).exit_status, 0);
}

TEST(profile_examples, a_fixed_heartbeat_beats_through_traffic_and_silence_restarts_the_link) {
  const scratch_profile profile(R"(
[gateway]
heartbeat = "HB"
heartbeat_s = 1
heartbeat_when = "fixed"
restart_after_s = 2
[[units]]
unit = 1
[[units.holding_registers]]
address = 0
)");
  const test::loopback_listener listener = test::listen_on_loopback();
  test::running_program fleet(fleet_with(std::to_string(listener.port), profile.path,
                                         {"--reconnect-min-ms", "10", "--reconnect-max-ms", "20"}),
                              {"RTUFLEET_AUTH=c"});
  test::owned_socket first = test::accept_within(listener, 10000);
  ASSERT_GE(first.get(), 0);
  const std::string login = "*dev00001#c#parser*";
  EXPECT_EQ(test::read_exactly(first.get(), login.size(), 5000), test::bytes_of(login));
  // A request every 300 ms would hold an idle heartbeat back for ever; a fixed one still comes.
  const bytes answer = test::with_crc({1, 3, 2, 0, 0});
  bytes seen;
  // Five rounds of 300 ms last 1.5 s, longer than the 1 s heartbeat period, while no gap between
  // requests comes near the 2 s of silence that restarts the link.
  for (int k = 0; k < 5; ++k) {
    test::write_all(first.get(), test::with_crc({1, 3, 0, 0, 0, 1}));
    // A heartbeat may fall among the answers and shift what a 7-byte read returns, so the pieces
    // are not compared here. All bytes are gathered in seen and sorted out after the link has
    // closed.
    const bytes got = test::read_exactly(first.get(), answer.size(), 1000);
    seen.insert(seen.end(), got.begin(), got.end());
    usleep(300000);
  }
  // Then silence: after 2 s the device closes and dials again.
  const bytes rest = test::read_until_closed(first.get(), 5000);
  seen.insert(seen.end(), rest.begin(), rest.end());
  std::string all(seen.begin(), seen.end());
  int beats = 0;
  // Cuts out each heartbeat while counting it. What is left has to be the five answers and nothing
  // else.
  for (std::size_t at; (at = all.find("HB")) != std::string::npos; ++beats) all.erase(at, 2);
  EXPECT_GE(beats, 1) << test::hex(seen);
  std::string answers;
  for (int k = 0; k < 5; ++k) answers.append(answer.begin(), answer.end());
  EXPECT_EQ(test::hex(test::bytes_of(all)), test::hex(test::bytes_of(answers)))
      << "the five answers, between the heartbeats";
  test::owned_socket second = test::accept_within(listener, 5000);
  EXPECT_GE(second.get(), 0) << "it came back";
  kill(fleet.pid(), SIGTERM);
  const test::program_result result = fleet.finish(10000);
  // The signal follows the second connect at once, well before another 2 s of silence, so only the
  // first link's end counts as no data.
  EXPECT_NE(result.out.find(", no data 1, failback 0, handshake failed 0)"), std::string::npos)
      << result.out;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

TEST(profile_examples, a_profiles_faults_per_range_under_the_command_lines_show_in_rtupoll) {
  // Device 1 has the file's faults, device 2 its range's over them; --fault comes over both,
  // taking back the drop (else every answer would be dropped) and adding a slow login.
  const scratch_profile profile(R"(
[faults]
crc = 1
drop = 1
[[units]]
unit = 1
[[units.holding_registers]]
address = 0
count = 2
[[devices]]
first = 2
[devices.faults]
crc = 0
exception = 1
)");
  // Four polls of two devices make eight requests. Device 1 spoils the CRC of its four answers and
  // device 2 answers its four with exceptions, so no good answer is left.
  test::rtupoll_run server({"--polls", "4", "--devices", "2", "--interval-ms", "20", "--timeout-ms",
                            "150", "--drop-after", "0", "--quiet"});
  ASSERT_NE(server.port, "0");
  test::running_program fleet(
      {RTUFLEET_BINARY, "--port", server.port, "--devices", "2", "--profile", profile.path,
       "--seed", "1", "--no-reconnect", "--fault", "drop=0,slow-login=1,slow-login-gap=5ms"},
      {"RTUFLEET_AUTH=c"});
  const test::program_result fleet_result = fleet.finish(20000);
  const test::program_result polled = server.program.finish(20000);
  // The comma after a number keeps 4 from matching the start of 40.
  for (const char* part : {"good answers: 0", "no answer 0,", "bad crc 4,", "exception 4,"}) {
    EXPECT_NE(polled.out.find(part), std::string::npos) << part << "\n" << polled.out;
  }
  // The ten are four bad CRCs, four exceptions and one slow login for each of the two devices.
  EXPECT_NE(fleet_result.out.find("faults: 10 (delay 0, drop 0, crc 4, unit 0, function 0, "
                                  "exception 4,"),
            std::string::npos)
      << fleet_result.out;
  EXPECT_NE(fleet_result.out.find(", slow-login 2, wrong-code 0,"), std::string::npos)
      << fleet_result.out;
}

TEST(profile_examples, faults_come_before_the_serial_line_and_reach_the_registration) {
  // 300 baud 8N1: 33.3 ms a byte, a piece every 4 bytes.
  const scratch_profile profile(R"(
[gateway]
registration = 'REG:{id}:{auth}\x0D\x0A'
[gateway.serial]
baud = 300
packing_bytes = 4
[faults]
delay = "100ms"
crc = 1
wrong-code = 1
[[units]]
unit = 1
[[units.holding_registers]]
address = 0
value = 258
)");
  const test::loopback_listener listener = test::listen_on_loopback();
  test::running_program fleet(
      fleet_with(std::to_string(listener.port), profile.path, {"--no-reconnect"}),
      {"RTUFLEET_AUTH=k"});
  test::owned_socket device = test::accept_within(listener, 10000);
  ASSERT_GE(device.get(), 0);
  // The right code is k. The wrong-code fault makes it kx, and the rest of the template stays as
  // it is.
  const std::string registration = "REG:dev00001:kx\r\n";
  EXPECT_EQ(test::read_exactly(device.get(), registration.size(), 5000),
            test::bytes_of(registration))
      << "the template with the wrong code";
  // Taken before the request is written, so the measured times can only be too long, and the lower
  // bounds below hold on a slow machine too.
  const auto sent = std::chrono::steady_clock::now();
  test::write_all(device.get(), test::with_crc({1, 3, 0, 0, 0, 1}));
  // The answer has 7 bytes, five and the CRC, and the line passes it on as a piece of 4 and a
  // piece of 3.
  const bytes first = test::read_exactly(device.get(), 4, 3000);
  const double first_ms = ms_since(sent);
  const bytes rest = test::read_exactly(device.get(), 3, 3000);
  const double rest_ms = ms_since(sent);
  bytes expected = test::with_crc({1, 3, 2, 0x01, 0x02});
  bytes answer = first;
  answer.insert(answer.end(), rest.begin(), rest.end());
  ASSERT_EQ(answer.size(), expected.size());
  // All but the last byte must be right, since the crc fault shows in the last byte of the frame.
  EXPECT_EQ(test::hex(bytes(answer.begin(), answer.end() - 1)),
            test::hex(bytes(expected.begin(), expected.end() - 1)));
  EXPECT_NE(answer.back(), expected.back()) << "the CRC made bad before the line cut the answer";
  // Neither piece comes before its time: the delay, then the bytes on the line.
  EXPECT_GE(first_ms, 100 + 4 * 33.3 - 5);
  // The whole answer is due after 100 + 7 * 33.3 = 333 ms, the first piece after 100 + 4 * 33.3 =
  // 233 ms. The 5 taken off are slack for timer rounding.
  EXPECT_GE(rest_ms, 100 + 7 * 33.3 - 5);
  EXPECT_LT(rest_ms, 2000.0);
  device.reset();
  const test::program_result result = fleet.finish(10000);
  // The three are the wrong code at login, the delay and the bad CRC.
  EXPECT_NE(result.out.find("faults: 3 (delay 1, drop 0, crc 1,"), std::string::npos) << result.out;
}

TEST(profile_examples, a_bad_profile_stops_rtufleet_before_anything_connects) {
  // The type stands on the fifth line of this text, which is the 5 in the expected message.
  const scratch_profile profile(
      "[[units]]\nunit = 1\n[[units.holding_registers]]\naddress = 0\n"
      "type = \"u8\"\n");
  const test::loopback_listener listener = test::listen_on_loopback();
  const test::program_result result = test::run_program(
      fleet_with(std::to_string(listener.port), profile.path), 10000, {"RTUFLEET_AUTH=c"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, "rtufleet: " + profile.path +
                            ":5: units[0].holding_registers[0].type: expected one of u16, i16, "
                            "u32, i32, f32, u64, f64\n");
  // A connection would be waiting in the listener's queue even though the program has ended, so a
  // look without waiting is enough.
  EXPECT_LT(test::accept_within(listener, 0).get(), 0) << "nothing connected";
}

}  // namespace
}  // namespace rtusim
