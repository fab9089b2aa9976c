// The npm package modbus-serial as a real master of a profiled device: its report server id, its
// device identification (which follows "more follows" itself), its mask write and its
// read/write, over the device's link with RTU framing. scripts/install-deps installs the package in
// tests/npm.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/process.h"
#include "support/temporary_file.h"

namespace rtusim {
namespace {

// Three basic objects of 100 bytes each: the 246 bytes an answer holds take two of them, and the
// third comes in a second turn.
const std::string identified_device = R"(
[[units]]
unit = 1
server_id = "2A"
run_indicator = "off"
additional_data = "fw 9"
vendor = ")" + std::string(100, 'V') + R"("
product_code = ")" + std::string(100, 'P') +
                                      R"("
revision = ")" + std::string(100, 'R') +
                                      R"("
model_name = "M"
[units.objects]
0x80 = "ext"
[[units.holding_registers]]
address = 0
writable = true
value = 4660
)";

TEST(modbus_serial_master, identifies_a_profiled_device_and_masks_its_register) {
  const std::string node = RTUSIM_NODE;
  const std::string masters = RTUSIM_NPM_MASTERS;
  if (node.empty()) GTEST_SKIP() << "node was not found when the build was configured";
  if (access((masters + "/node_modules/modbus-serial/package.json").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "modbus-serial is not installed in " << masters
                 << " (scripts/install-deps installs it; the npm registry may have been out of "
                    "reach)";
  }
  const test::scratch_folder folder;
  const std::string profile = folder.write("identified.toml", identified_device);
  test::running_program master({node, masters + "/modbus_serial_master.js"});
  const std::string listening = master.wait_for_output("listening ", 10000);
  ASSERT_NE(listening, "") << master.output();
  const std::string port =
      listening.substr(listening.rfind(' ') + 1, listening.size() - listening.rfind(' ') - 2);
  test::running_program device(
      {RTUFLEET_BINARY, "--port", port, "--devices", "1", "--profile", profile, "--no-reconnect"},
      {"RTUFLEET_AUTH=c"});
  const test::program_result asked = master.finish(30000);
  ASSERT_EQ(asked.exit_status, 0) << asked.out << asked.err;
  const std::string results_line = asked.out.substr(asked.out.find('\n') + 1);
  nlohmann::json results = nlohmann::json::parse(results_line, nullptr, false);
  ASSERT_FALSE(results.is_discarded()) << asked.out;

  EXPECT_EQ(results["login"], "*dev00001#c#parser*");
  EXPECT_EQ(results["server_id"],
            nlohmann::json::parse(R"({"serverId": 42, "running": false, "additional": "fw 9"})"));
  const nlohmann::json basic = {
      {"0", std::string(100, 'V')}, {"1", std::string(100, 'P')}, {"2", std::string(100, 'R')}};
  EXPECT_EQ(results["basic"]["data"], basic);
  EXPECT_EQ(results["basic"]["conformityLevel"], 0x83);
  nlohmann::json extended = basic;
  extended["5"] = "M";
  extended["128"] = "ext";
  EXPECT_EQ(results["extended"]["data"], extended);
  EXPECT_EQ(results["individual"]["data"], nlohmann::json({{"128", "ext"}}));
  EXPECT_EQ(results["missing"]["code"], 2) << results["missing"];
  // (0x1234 AND 0x00F0) OR (0x0102 AND NOT 0x00F0)
  EXPECT_EQ(results["mask"], nlohmann::json({0x0132}));
  EXPECT_EQ(results["read_write"]["data"], nlohmann::json({0x0042}));
  EXPECT_EQ(device.finish(10000).exit_status, 0);
}

}  // namespace
}  // namespace rtusim
