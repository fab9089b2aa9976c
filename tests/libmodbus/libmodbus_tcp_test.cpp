// libmodbus' TCP client as the master of a gateway fleet in server mode with Modbus TCP framing:
// no bridge, the master connects to each device directly, as to any Modbus TCP server.

#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"
#include "support/temporary_file.h"

namespace rtusim {
namespace {

struct master_deleter {
  void operator()(modbus_t* master) const {
    modbus_close(master);
    modbus_free(master);
  }
};
using master_ptr = std::unique_ptr<modbus_t, master_deleter>;

// libmodbus connected to 127.0.0.1:port for unit 1, trying again while the fleet starts.
master_ptr connect_master(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    master_ptr master(modbus_new_tcp("127.0.0.1", port));
    if (master && modbus_set_slave(master.get(), 1) == 0 && modbus_connect(master.get()) == 0) {
      modbus_set_response_timeout(master.get(), 2, 0);
      return master;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "libmodbus cannot connect to port " << port << ": " << modbus_strerror(errno);
  return nullptr;
}

// The example gateway without its own listen address, so that --listen says where it listens.
std::string example_without_listen() {
  std::ifstream file(std::string(RTUSIM_EXAMPLES) + "/modbus_tcp_server.toml");
  std::string text;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("listen", 0) != 0) text += line + "\n";
  }
  return text;
}

TEST(libmodbus_tcp_master, reads_writes_and_meets_exceptions_on_each_device_directly) {
  const int port = test::free_port_pair();
  ASSERT_NE(port, 0);
  test::temporary_file profile;
  profile.write(example_without_listen());
  test::running_program fleet(
      {RTUFLEET_BINARY, "--profile", profile.path, "--listen", "127.0.0.1:" + std::to_string(port),
       "--devices", "2", "--seed", "1", "--duration", "20"},
      {"RTUFLEET_AUTH=c"});
  for (const int device_port : {port, port + 1}) {
    SCOPED_TRACE(device_port);
    const master_ptr master = connect_master(device_port);
    ASSERT_TRUE(master);
    std::vector<std::uint16_t> registers(4);
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 4, registers.data()), 4)
        << modbus_strerror(errno);
    EXPECT_EQ(registers, (std::vector<std::uint16_t>{20, 20, 20, 20}));
    const auto mine = static_cast<std::uint16_t>(device_port % 1000);
    ASSERT_EQ(modbus_write_register(master.get(), 2, mine), 1) << modbus_strerror(errno);
    const std::uint16_t pair[] = {5, 6};
    ASSERT_EQ(modbus_write_registers(master.get(), 0, 2, pair), 2) << modbus_strerror(errno);
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 4, registers.data()), 4);
    EXPECT_EQ(registers, (std::vector<std::uint16_t>{5, 6, mine, 20})) << "each its own";

    ASSERT_EQ(modbus_write_bit(master.get(), 0, 1), 1) << modbus_strerror(errno);
    std::uint8_t coil = 0;
    ASSERT_EQ(modbus_read_bits(master.get(), 0, 1, &coil), 1);
    EXPECT_EQ(coil, 1);
    std::uint16_t temperature = 0;
    ASSERT_EQ(modbus_read_input_registers(master.get(), 0, 1, &temperature), 1);
    EXPECT_GE(temperature, 180);
    EXPECT_LE(temperature, 240);

    // Exceptions come back as Modbus TCP exception frames, which libmodbus turns into errno.
    errno = 0;
    EXPECT_EQ(modbus_read_registers(master.get(), 10, 1, registers.data()), -1);
    EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
    errno = 0;
    EXPECT_EQ(modbus_write_register(master.get(), 40, 1), -1);
    EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
    SCOPED_TRACE("a read after the exceptions");
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, registers.data()), 1);
  }

  // Two masters on one device at once: each is answered in turn, neither waits for the other to
  // go.
  const master_ptr one = connect_master(port);
  const master_ptr other = connect_master(port);
  ASSERT_TRUE(one && other);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (modbus_t* master : {one.get(), other.get()}) {
      std::uint16_t value = 0;
      EXPECT_EQ(modbus_read_registers(master, 3, 1, &value), 1) << modbus_strerror(errno);
      EXPECT_EQ(value, 20);
    }
  }
}

}  // namespace
}  // namespace rtusim
