// libmodbus as the master on a serial line, a pseudo-terminal that the test bridges to a device's
// TCP link: rtusim and a profiled rtufleet device, each asked functions it does not serve between
// reads, and the profiled device's server id, mask write, read/write and broadcast write.

#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <termios.h>

#include <memory>
#include <string>
#include <vector>

#include "pty_bridge.h"
#include "support/frames.h"
#include "support/link_end.h"
#include "support/loopback.h"
#include "support/process.h"

namespace rtusim {
namespace {

using test::bytes;
using test::hex;
using test::with_crc;

constexpr int answer_wait_us = 2000000;  // for an answer that comes
constexpr int silence_wait_us = 200000;  // for one the device does not give

struct master_deleter {
  void operator()(modbus_t* master) const {
    modbus_close(master);
    modbus_free(master);
  }
};
using master_ptr = std::unique_ptr<modbus_t, master_deleter>;

// libmodbus on the bridge's serial port, asking unit 1. The line is made raw as a serial port's
// is: a terminal's own translations would change the bytes.
master_ptr open_master(const test::pty_bridge& bridge) {
  master_ptr master(modbus_new_rtu(bridge.serial_port().c_str(), 9600, 'N', 8, 1));
  if (!master || modbus_set_slave(master.get(), 1) != 0 || modbus_connect(master.get()) != 0) {
    ADD_FAILURE() << "libmodbus cannot open " << bridge.serial_port() << ": "
                  << modbus_strerror(errno);
    return nullptr;
  }
  termios line{};
  tcgetattr(modbus_get_socket(master.get()), &line);
  cfmakeraw(&line);
  tcsetattr(modbus_get_socket(master.get()), TCSANOW, &line);
  return master;
}

// A request libmodbus sends for a function the devices do not serve.
struct other_function {
  const char* name;
  bytes request;         // as it goes on the line, without its CRC
  bool report_slave_id;  // through modbus_report_slave_id, which judges the answer; else raw
};

const std::vector<other_function> rtusim_functions = {
    {"17 report server id", {0x01, 0x11}, true},
    {"07 read exception status", {0x01, 0x07}, false},
    {"43/14 read device identification", {0x01, 0x2B, 0x0E, 0x01, 0x00}, false},
};

const std::vector<other_function> profiled_functions = {
    {"07 read exception status", {0x01, 0x07}, false},
    {"24 read fifo queue", {0x01, 0x18, 0x04, 0xDE}, false},
    {"08/1 restart communications", {0x01, 0x08, 0x00, 0x01, 0x00, 0x00}, false},
};

// What came of asking a function: libmodbus's result, errno when it is -1, and the answer's bytes
// where libmodbus hands them over as they came (a raw request's, its CRC checked).
struct asked {
  int result;
  int error;
  bytes answer;
};

asked ask(modbus_t* master, const other_function& f) {
  std::uint8_t answer[MODBUS_RTU_MAX_ADU_LENGTH];
  errno = 0;
  if (f.report_slave_id) {
    const int result = modbus_report_slave_id(master, sizeof answer, answer);
    return {result, errno, {}};
  }
  if (modbus_send_raw_request(master, f.request.data(), static_cast<int>(f.request.size())) < 0) {
    return {-1, errno, {}};
  }
  const int result = modbus_receive_confirmation(master, answer);
  return {result, errno, result > 0 ? bytes(answer, answer + result) : bytes{}};
}

// How a device meets the master: what its reads return and how it meets another function.
struct device_case {
  const std::vector<other_function>& functions;
  // Checks the three holding registers from 0 that a read returned.
  void (*check_read)(const std::vector<std::uint16_t>& registers);
  // Checks what came of a request of another function.
  void (*check_other)(const other_function& f, const asked& got);
  // What the device traces for that request.
  std::string (*trace_of)(const bytes& request);
};

std::vector<std::uint16_t> read_three(modbus_t* master) {
  modbus_set_response_timeout(master, 0, answer_wait_us);
  std::vector<std::uint16_t> registers(3);
  const int read = modbus_read_registers(master, 0, 3, registers.data());
  EXPECT_EQ(read, 3) << modbus_strerror(errno);
  return registers;
}

// A read is answered first, and again after each request of another function.
void expect_reads_answered_around_other_functions(const test::pty_bridge& bridge,
                                                  const test::running_program& device,
                                                  const device_case& expected) {
  ASSERT_EQ(bridge.failure(), "");
  const master_ptr master = open_master(bridge);
  ASSERT_TRUE(master);
  expected.check_read(read_three(master.get()));
  for (const other_function& f : expected.functions) {
    SCOPED_TRACE(f.name);
    modbus_set_response_timeout(master.get(), 0, silence_wait_us);
    expected.check_other(f, ask(master.get(), f));
    const std::string trace = expected.trace_of(with_crc(f.request));
    EXPECT_NE(device.wait_for_output(trace, 5000), "") << "traced as " << trace << device.output();
    SCOPED_TRACE("the read after it");
    expected.check_read(read_three(master.get()));
  }
}

TEST(libmodbus_master, reads_rtusim_around_functions_it_leaves_unanswered) {
  const test::loopback_listener listener = test::listen_on_loopback();
  test::running_program device({RTUSIM_BINARY, "-i", "127.0.0.1", "-p",
                                std::to_string(listener.port), "-d", "dev1", "-a", "code", "-n",
                                "parser"});
  {
    const test::pty_bridge bridge(listener, 10000);
    EXPECT_EQ(bridge.login(), "*dev1#code#parser*");
    const device_case rtusim{
        rtusim_functions,
        // Random pairs: a zero byte and a value of 1 to 255.
        [](const std::vector<std::uint16_t>& registers) {
          for (const std::uint16_t r : registers) {
            EXPECT_GE(r, 1);
            EXPECT_LE(r, 255);
          }
        },
        [](const other_function&, const asked& got) {
          EXPECT_EQ(got.result, -1);
          EXPECT_EQ(got.error, ETIMEDOUT) << modbus_strerror(got.error);
        },
        [](const bytes& request) { return "error cmd:" + hex(request) + "\n"; }};
    expect_reads_answered_around_other_functions(bridge, device, rtusim);
  }
  const test::program_result ended = device.finish(10000);
  EXPECT_NE(ended.out.find(test::closed_link_end), std::string::npos) << ended.out;
}

test::running_program start_pump(const test::loopback_listener& listener) {
  return test::running_program(
      {RTUFLEET_BINARY, "--port", std::to_string(listener.port), "--devices", "1", "--profile",
       std::string(RTUSIM_EXAMPLES) + "/pump_controller.toml", "--seed", "1", "--no-reconnect",
       "--trace"},
      {"RTUFLEET_AUTH=c"});
}

TEST(libmodbus_master, reads_a_profiled_device_that_answers_other_functions_with_exception_01) {
  const test::loopback_listener listener = test::listen_on_loopback();
  test::running_program device = start_pump(listener);
  {
    const test::pty_bridge bridge(listener, 10000);
    EXPECT_EQ(bridge.login(), "*dev00001#c#parser*");
    const device_case pump{
        profiled_functions,
        // 3.5 bar in hundredths, then 1450 rpm as a 32-bit float.
        [](const std::vector<std::uint16_t>& registers) {
          EXPECT_EQ(registers, (std::vector<std::uint16_t>{350, 0x44B5, 0x4000}));
        },
        [](const other_function& f, const asked& got) {
          if (f.report_slave_id) {
            EXPECT_EQ(got.result, -1);
            EXPECT_EQ(got.error, EMBXILFUN) << modbus_strerror(got.error);
          } else {
            EXPECT_EQ(hex(got.answer),
                      hex(with_crc({1, static_cast<std::uint8_t>(f.request[1] | 0x80), 1})));
          }
        },
        [](const bytes& request) {
          return "dev00001 cmd:" + hex(request) + "\ndev00001 resp:" +
                 hex(with_crc({request[0], static_cast<std::uint8_t>(request[1] | 0x80), 1})) +
                 "\n";
        }};
    expect_reads_answered_around_other_functions(bridge, device, pump);
  }
  EXPECT_EQ(device.finish(10000).exit_status, 0);
}

// The pump controller's set points: 3.5 bar in hundredths (350), 1450 rpm as a float.
TEST(libmodbus_master, reports_the_server_id_masks_and_reads_after_writing_on_a_profiled_device) {
  const test::loopback_listener listener = test::listen_on_loopback();
  test::running_program device = start_pump(listener);
  {
    const test::pty_bridge bridge(listener, 10000);
    ASSERT_EQ(bridge.failure(), "");
    const master_ptr master = open_master(bridge);
    ASSERT_TRUE(master);
    modbus_t* m = master.get();
    modbus_set_response_timeout(m, 0, answer_wait_us);

    std::uint8_t id[MODBUS_MAX_PDU_LENGTH];
    const int id_length = modbus_report_slave_id(m, sizeof id, id);
    ASSERT_GT(id_length, 0) << modbus_strerror(errno);
    EXPECT_EQ(hex(bytes(id, id + id_length)), hex(bytes{'P', 'C', 0xFF, 'P', 'C', '-', '2', '0',
                                                        '0', ' ', 'f', 'w', ' ', '3', '.', '4'}));

    // (350 AND 0xFF00) OR (0x00C8 AND 0x00FF): 0x01C8, 4.56 bar.
    ASSERT_EQ(modbus_mask_write_register(m, 0, 0xFF00, 0x00C8), 1) << modbus_strerror(errno);
    std::uint16_t set_point = 0;
    ASSERT_EQ(modbus_read_registers(m, 0, 1, &set_point), 1) << modbus_strerror(errno);
    EXPECT_EQ(set_point, 0x01C8);
    // 81.92 bar is above the set point's bound: exception 03, and the register stays.
    EXPECT_EQ(modbus_mask_write_register(m, 0, 0x0000, 0x2000), -1);
    EXPECT_EQ(errno, EMBXILVAL) << modbus_strerror(errno);

    const std::uint16_t written = 500;
    std::uint16_t read[3] = {};
    ASSERT_EQ(modbus_write_and_read_registers(m, 0, 1, &written, 0, 3, read), 3)
        << modbus_strerror(errno);
    EXPECT_EQ(std::vector<std::uint16_t>(read, read + 3),
              (std::vector<std::uint16_t>{500, 0x44B5, 0x4000}));
    // A read of a register the unit lacks is refused before the write is done.
    EXPECT_EQ(modbus_write_and_read_registers(m, 0, 1, &written, 90, 1, read), -1);
    EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);

    // A broadcast write: done, and no answer comes.
    modbus_set_slave(m, MODBUS_BROADCAST_ADDRESS);
    modbus_set_response_timeout(m, 0, silence_wait_us);
    EXPECT_EQ(modbus_write_register(m, 0, 600), -1);
    EXPECT_EQ(errno, ETIMEDOUT) << modbus_strerror(errno);
    modbus_set_slave(m, 1);
    modbus_set_response_timeout(m, 0, answer_wait_us);
    EXPECT_EQ(read_three(m), (std::vector<std::uint16_t>{600, 0x44B5, 0x4000}));
  }
  EXPECT_EQ(device.finish(10000).exit_status, 0);
}

}  // namespace
}  // namespace rtusim
