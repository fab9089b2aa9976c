/*
 * Checks the loader that turns a TOML profile, and the CSV and TOML files it names, into a
 * fleet_profile. Each test writes its files into a scratch folder, loads them and compares either
 * the returned error text or the loaded fields; an empty return means the profile loaded. Errors
 * carry the file, mostly a line and the key's path, so the expected texts depend on the exact line
 * layout of the inputs. Later tests follow the loaded profile into profile_of() and
 * make_device_state(), where device ranges and per-device places matter.
 */
#include "tools/rtufleet/profile/load_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temporary_file.h"
#include "tools/rtufleet/profile/register_map.h"

namespace rtusim::profile {
namespace {

using test::scratch_folder;

const std::string one_register = R"(
[[units]]
unit = 1
[[units.holding_registers]]
address = 0
)";

TEST(load_fleet_profile, refuses_a_bad_file_saying_where_and_what_was_expected) {
  // One input and the one error it must give. Where a text holds a single mistake, the loader has
  // nothing else to report, which keeps the case independent of the order of its checks.
  struct bad_case {
    const char* name;
    std::string text;
    std::string error;  // after "FILE:"
  };
  const std::vector<bad_case> cases = {
      {"no TOML", "units = [\n",
       "1: expected TOML: Error while parsing array: encountered end-of-file"},
      {"no units", "[gateway]\n", "1: units: expected at least one [[units]] table"},
      {"a work mode there is not", "[gateway]\nmode = \"both\"\n" + one_register,
       "2: gateway.mode: expected one of client, server"},
      {"a framing there is not", "[gateway]\nframing = \"ascii\"\n" + one_register,
       "2: gateway.framing: expected one of rtu, tcp"},
      {"a listen address without a port", "[gateway]\nlisten = \"127.0.0.1\"\n" + one_register,
       "2: gateway.listen: expected HOST:PORT, the port of the first device (1 to 65535)"},
      {"a listen step there is not", "[gateway]\nlisten_step = \"host\"\n" + one_register,
       "2: gateway.listen_step: expected one of port, address"},
      {"a unit id out of range", "[[units]]\nunit = 0\n",
       "2: units[0].unit: expected a whole number from 1 to 247"},
      {"two units with one id", "[[units]]\nunit = 3\n[[units]]\nunit = 3\n",
       "4: units[1].unit: expected a unit id no other [[units]] table has"},
      {"a key nobody knows", one_register + "colour = \"red\"\n",
       "6: units[0].holding_registers[0].colour: expected no such key here"},
      {"no address", "[[units]]\nunit = 1\n[[units.input_registers]]\ntype = \"u16\"\n",
       "3: units[0].input_registers[0].address: expected the first address, 0 to 65535"},
      {"a type there is not", one_register + "type = \"u8\"\n",
       "6: units[0].holding_registers[0].type: expected one of u16, i16, u32, i32, f32, u64, f64"},
      {"an order there is not", one_register + "type = \"u32\"\norder = \"ACBD\"\n",
       "7: units[0].holding_registers[0].order: expected one of ABCD, CDAB, BADC, DCBA"},
      {"a type on bits", "[[units]]\nunit = 1\n[[units.coils]]\naddress = 0\ntype = \"u16\"\n",
       "5: units[0].coils[0].type: expected no type: coils and discrete inputs hold bits"},
      {"a writable input register",
       "[[units]]\nunit = 1\n[[units.input_registers]]\naddress = 0\nwritable = true\n",
       "5: units[0].input_registers[0].writable: expected false: only coils and holding "
       "registers take writes"},
      {"a key misspelt", one_register + "type = \"u32\"\ncount = 2\naddress2 = 1\n",
       "8: units[0].holding_registers[0].address2: expected no such key here"},
      {"values past 65535",
       "[[units]]\nunit = 1\n[[units.holding_registers]]\naddress = 65534\ntype = \"f64\"\n",
       "3: units[0].holding_registers[0].count: expected values that end by address 65535"},
      {"two entries on one address",
       one_register + "type = \"u32\"\n[[units.holding_registers]]\naddress = 1\n",
       "8: units[0].holding_registers[1].address: expected an address no other entry holds (it "
       "overlaps units[0].holding_registers[0])"},
      {"a model there is not", one_register + "model = \"noise\"\n",
       "6: units[0].holding_registers[0].model: expected one of constant, random, counter, ramp, "
       "sine, square, walk, replay"},
      {"a sine without a period", one_register + "model = \"sine\"\nperiod_s = 0\n",
       "7: units[0].holding_registers[0].period_s: expected a number above 0"},
      {"a walk upside down", one_register + "model = \"walk\"\nlow = 5\nhigh = 1\n",
       "8: units[0].holding_registers[0].high: expected a number not below low"},
      {"a wrap below the start", one_register + "model = \"counter\"\nstart = 10\nwrap = 5\n",
       "8: units[0].holding_registers[0].wrap: expected a number above start"},
      {"a number as text", one_register + "scale = \"0.1\"\n",
       "6: units[0].holding_registers[0].scale: expected a number"},
      {"a NaN period", one_register + "model = \"sine\"\nperiod_s = nan\n",
       "7: units[0].holding_registers[0].period_s: expected a finite number"},
      {"an infinite bound", one_register + "writable = true\nmax = inf\n",
       "7: units[0].holding_registers[0].max: expected a finite number"},
      {"a numbered value that is no number", one_register + "value = \"SN{n}\"\n",
       "6: units[0].holding_registers[0].value: expected a number, or a text of one with {n}"},
      {"bounds upside down", one_register + "writable = true\nmin = 10\nmax = 1\n",
       "8: units[0].holding_registers[0].max: expected a number not below min"},
      {"a replay without its file", one_register + "model = \"replay\"\n",
       "4: units[0].holding_registers[0].file: expected the CSV file to replay"},
      {"a registration with a broken escape", "[gateway]\nregistration = 'a\\x4'\n" + one_register,
       "2: gateway.registration: expected a text whose \\x escapes have two hex digits"},
      {"two heartbeats", "[gateway]\nheartbeat = \"x\"\nheartbeat_hex = \"01\"\n" + one_register,
       "3: gateway.heartbeat_hex: expected heartbeat or heartbeat_hex, not both"},
      {"a heartbeat of odd hex", "[gateway]\nheartbeat_hex = \"F\"\n" + one_register,
       "2: gateway.heartbeat_hex: expected pairs of hex digits, such as \"FE 01\""},
      {"a registration time there is not",
       "[gateway]\nregistration_when = \"daily\"\n" + one_register,
       "2: gateway.registration_when: expected one of connect, every_answer, both"},
      {"a serial format there is not", "[gateway.serial]\nformat = \"9X1\"\n" + one_register,
       "2: gateway.serial.format: expected data bits, parity and stop bits, such as \"8N1\" or "
       "\"8E1\""},
      {"a heartbeat of no seconds", "[gateway]\nheartbeat_s = 0\n" + one_register,
       "2: gateway.heartbeat_s: expected a whole number from 1 to 86400"},
      {"a server without its port", "[gateway]\nservers = [\"10.0.0.1\"]\n" + one_register,
       "2: gateway.servers: expected HOST:PORT, such as 127.0.0.1:5020"},
      {"servers not a list", "[gateway]\nservers = \"10.0.0.1:5020\"\n" + one_register,
       "2: gateway.servers: expected a list of 1 to 8 \"HOST:PORT\" texts"},
      {"a server policy there is not", "[gateway]\nserver_policy = \"any\"\n" + one_register,
       "2: gateway.server_policy: expected one of failover, all"},
      {"a failback of no seconds", "[gateway]\nfailback_s = 0\n" + one_register,
       "2: gateway.failback_s: expected a whole number from 1 to 86400"},
      {"a device range upside down", one_register + "[[devices]]\nfirst = 5\nlast = 2\n",
       "8: devices[0].last: expected a device number not below first"},
      {"a device range's gateway key",
       one_register + "[[devices]]\nfirst = 1\n[devices.gateway]\nbaud = 9600\n",
       "9: devices[0].gateway.baud: expected no such key here"},
      {"a fault's probability above 1", "[faults]\ncrc = 0.5\ndrop = 2\n" + one_register,
       "3: faults.drop: expected a probability from 0 to 1"},
      {"a fault's probability as true", "[faults]\ndrop = true\n" + one_register,
       "2: faults.drop: expected a probability from 0 to 1"},
      {"a fault there is not", "[faults]\ndorp = 0.1\n" + one_register,
       "2: faults.dorp: expected a fault key (the keys: drop, crc, unit, function, exception, "
       "exception-code, stray, stray-bytes, split, split-pieces, split-gap, merge, "
       "merge-heartbeat, delay, close, reset, close-after, reset-after, half-open, "
       "half-open-for, slow-login, slow-login-gap, wrong-code, garbled-login)"},
      {"a gap without its unit", "[faults]\nsplit-gap = 10\n" + one_register,
       "2: faults.split-gap: expected a duration with its unit, such as 200ms, 1.5s or 500us"},
      {"a delay with no jitter after ~", "[faults]\ndelay = \"200ms~\"\n" + one_register,
       "2: faults.delay: expected a duration with its unit, such as 200ms, 1.5s or 500us, and "
       "after it ~ and the jitter (200ms~50ms)"},
      {"a fraction of stray bytes", "[faults]\nstray-bytes = 3.0\n" + one_register,
       "2: faults.stray-bytes: expected a whole number from 1 to 64"},
      {"faults that are no table", "faults = 0.1\n" + one_register,
       "1: faults: expected a table of the keys of --fault ([faults])"},
      {"a tls that is neither a switch nor a table", "[gateway]\ntls = \"yes\"\n" + one_register,
       "2: gateway.tls: expected true, false or a table of ca, cert, key and server_name "
       "([gateway.tls])"},
      {"a client certificate without its key", "[gateway.tls]\ncert = \"c.pem\"\n" + one_register,
       "1: gateway.tls.key: expected cert and key together"},
      {"a tls key nobody knows", "[gateway.tls]\ncafile = \"ca.pem\"\n" + one_register,
       "2: gateway.tls.cafile: expected no such key here"},
      {"a device range's fault",
       one_register + "[[devices]]\nfirst = 1\n[devices.faults]\nexception-code = 0\n",
       "9: devices[0].faults.exception-code: expected a whole number from 1 to 255"},
      {"a server id of odd hex", "[[units]]\nunit = 1\nserver_id = \"ABC\"\n",
       "3: units[0].server_id: expected bytes as pairs of hex digits, such as \"0A1B\", or "
       "numbers 0 to 255, such as [10, 27]"},
      {"a server id byte above 255", "[[units]]\nunit = 1\nserver_id = [1, 256]\n",
       "3: units[0].server_id: expected bytes as pairs of hex digits, such as \"0A1B\", or "
       "numbers 0 to 255, such as [10, 27]"},
      {"an empty server id", "[[units]]\nunit = 1\nserver_id = \"\"\n",
       "3: units[0].server_id: expected bytes as pairs of hex digits, such as \"0A1B\", or "
       "numbers 0 to 255, such as [10, 27]"},
      {"a run indicator there is not",
       "[[units]]\nunit = 1\nserver_id = \"01\"\nrun_indicator = \"yes\"\n",
       "4: units[0].run_indicator: expected one of on, off"},
      {"a run indicator without a server id", "[[units]]\nunit = 1\nrun_indicator = \"off\"\n",
       "3: units[0].run_indicator: expected a server_id beside it"},
      {"a server id too long for FC 17",
       "[[units]]\nunit = 1\nserver_id = \"" + std::string(2 * 200, 'A') +
           "\"\nadditional_data = \"" + std::string(51, 'x') + "\"\n",
       "4: units[0].additional_data: expected server_id and additional_data of at most 250 bytes "
       "together"},
      {"a vendor without the other basic objects", "[[units]]\nunit = 1\nvendor = \"V\"\n",
       "1: units[0].product_code: expected a text: vendor, product_code and revision come with "
       "any other identification object"},
      {"a model name without a revision",
       "[[units]]\nunit = 1\nvendor = \"V\"\nproduct_code = \"P\"\nmodel_name = \"M\"\n",
       "1: units[0].revision: expected a text: vendor, product_code and revision come with any "
       "other identification object"},
      {"an object too long", "[[units]]\nunit = 1\nvendor = \"" + std::string(245, 'v') + "\"\n",
       "3: units[0].vendor: expected a text of at most 244 bytes"},
      {"a vendor that is no text", "[[units]]\nunit = 1\nvendor = 5\n",
       "3: units[0].vendor: expected a text"},
      {"an extended object in the regular range",
       "[[units]]\nunit = 1\n[units.objects]\n0x7F = \"x\"\n",
       "4: units[0].objects.0x7F: expected an object id from 0x80 to 0xFF (the standard objects "
       "are the named keys of the unit)"},
      {"an extended object that is no text", "[[units]]\nunit = 1\n[units.objects]\n200 = 1\n",
       "4: units[0].objects.200: expected a text of at most 244 bytes"},
      {"one extended object twice",
       "[[units]]\nunit = 1\n[units.objects]\n0x80 = \"a\"\n128 = \"b\"\n",
       "5: units[0].objects.128: expected an object id no other key names (0x80 and 128 are one)"},
      {"objects that are no table", "[[units]]\nunit = 1\nobjects = \"x\"\n",
       "3: units[0].objects: expected a table of object ids, 0x80 to 0xFF, and texts"},
  };
  const scratch_folder folder;
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same name, so each text replaces the one before it and the path in the
    // error stays the same.
    const std::string file = folder.write("bad.toml", c.text);
    // A new profile for each case, so nothing a refused file may have left behind reaches the next
    // one.
    fleet_profile loaded;
    EXPECT_EQ(load_fleet_profile(file, loaded), file + ":" + c.error);
  }
}

TEST(load_fleet_profile, reads_the_gateways_tls_with_its_files_beside_the_profile) {
  const scratch_folder folder;
  // The three paths differ on purpose: a bare name, an absolute path and one with a subfolder. The
  // relative ones must be joined to the profile's folder, not to the directory the test runs in,
  // and the absolute one must stay as it is.
  const std::string file = folder.write(
      "tls.toml",
      "[gateway.tls]\nca = \"ca.pem\"\ncert = \"/etc/dev.pem\"\nkey = \"keys/dev.key\"\n"
      "server_name = \"scada.example\"\n" +
          one_register +
          "[[devices]]\nfirst = 2\n[devices.gateway]\ntls = false\n"
          "[[devices]]\nfirst = 3\n[devices.gateway]\ntls = true\n");
  fleet_profile loaded;
  ASSERT_EQ(load_fleet_profile(file, loaded), "");
  // tls is optional, so the test has to stop here when it is unset; the next line dereferences it.
  ASSERT_TRUE(loaded.base.gateway.tls);
  const tls_settings& tls = *loaded.base.gateway.tls;
  EXPECT_EQ(tls.ca, folder.path + "/ca.pem");
  EXPECT_EQ(tls.cert, "/etc/dev.pem");
  EXPECT_EQ(tls.key, folder.path + "/keys/dev.key");
  EXPECT_EQ(tls.server_name, "scada.example");
  ASSERT_EQ(loaded.ranges.size(), 2U);
  // A range takes the file's gateway and changes it: off, or on with what it had.
  EXPECT_FALSE(loaded.ranges[0].profile.gateway.tls);
  ASSERT_TRUE(loaded.ranges[1].profile.gateway.tls);
  // tls = true names no files of its own, so the ca must come from the [gateway.tls] table of the
  // file, already joined to the folder. The range before it, which switched TLS off, has no effect
  // on this one.
  EXPECT_EQ(loaded.ranges[1].profile.gateway.tls->ca, folder.path + "/ca.pem");
  fleet_profile plain;
  ASSERT_EQ(load_fleet_profile(folder.write("plain.toml", "[gateway]\ntls = true\n" + one_register),
                               plain),
            "");
  // With no table to take over, tls = true must still set the optional, with settings left at
  // their defaults.
  ASSERT_TRUE(plain.base.gateway.tls);
  EXPECT_EQ(plain.base.gateway.tls->ca, "");  // the system's store
}

TEST(load_fleet_profile, reads_what_a_unit_says_of_itself) {
  const scratch_folder folder;
  // Unit 1 gives every named object, unit 2 only a server id and unit 3 nothing, which shows the
  // defaults. The hex digits mix upper and lower case. The object ids are written in hex, in
  // decimal and as a quoted key, and 0x81 stands before 128 so that file order and id order
  // differ.
  const std::string file = folder.write("id.toml", R"(
[[units]]
unit = 1
server_id = "0A1b"
run_indicator = "off"
additional_data = "fw 2"
vendor = "Acme"
product_code = "PC-7"
revision = "2.1"
vendor_url = "https://acme.example"
product_name = "Pump"
model_name = "P7"
user_application_name = "station 4"
[units.objects]
0x81 = "second"
128 = "first"
"0xFF" = ""
[[units]]
unit = 2
server_id = [1, 255]
[[units]]
unit = 3
)");
  fleet_profile loaded;
  ASSERT_EQ(load_fleet_profile(file, loaded), "");
  const auto& units = loaded.base.units;
  ASSERT_EQ(units.size(), 3U);
  const modbus::device_identity& one = units[0].identity;
  EXPECT_EQ(one.server_id, (std::vector<std::uint8_t>{0x0A, 0x1B}));
  EXPECT_FALSE(one.running);
  EXPECT_EQ(std::string(one.additional_data.begin(), one.additional_data.end()), "fw 2");
  std::vector<std::pair<int, std::string>> objects;
  // The id is widened to int and the pairs are compared as one list, so an object that is missing,
  // extra or out of order fails the check.
  for (const auto& o : one.objects) objects.emplace_back(o.id, o.value);
  // The named keys take the ids 0 to 6 in the order vendor, product_code, revision, vendor_url,
  // product_name, model_name, user_application_name. The extended objects follow by id, not by
  // place in the file: 128 is 0x80 and comes before 0x81. An object with an empty text is kept,
  // not dropped.
  EXPECT_EQ(objects, (std::vector<std::pair<int, std::string>>{{0, "Acme"},
                                                               {1, "PC-7"},
                                                               {2, "2.1"},
                                                               {3, "https://acme.example"},
                                                               {4, "Pump"},
                                                               {5, "P7"},
                                                               {6, "station 4"},
                                                               {0x80, "first"},
                                                               {0x81, "second"},
                                                               {0xFF, ""}}));
  EXPECT_EQ(units[1].identity.server_id, (std::vector<std::uint8_t>{1, 255}));
  // Unit 2 has a server id but no run_indicator, and counts as running.
  EXPECT_TRUE(units[1].identity.running);
  EXPECT_TRUE(units[1].identity.objects.empty());
  EXPECT_TRUE(units[2].identity.server_id.empty());
  EXPECT_TRUE(units[2].identity.objects.empty());
}

TEST(load_fleet_profile, refuses_what_the_files_it_names_get_wrong) {
  const scratch_folder folder;
  const std::string replay = one_register + "model = \"replay\"\nfile = \"curve.csv\"\n";
  const std::string file = folder.write("p.toml", replay);
  fleet_profile loaded;
  EXPECT_EQ(load_fleet_profile(folder.path + "/none.toml", loaded),
            folder.path + "/none.toml: cannot open: No such file or directory");
  // This has to run before curve.csv is first written. The error names the CSV and not the profile
  // that refers to it, since the CSV is the file that cannot be opened.
  EXPECT_EQ(load_fleet_profile(file, loaded),
            folder.path + "/curve.csv: cannot open: No such file or directory");
  folder.write("curve.csv", "time,value\n0,1\n10,x\n");
  EXPECT_EQ(load_fleet_profile(file, loaded),
            folder.path + "/curve.csv:3: expected a time and 1 value(s), numbers joined by commas");
  folder.write("curve.csv", "0,1\n10,nan\n");
  EXPECT_EQ(load_fleet_profile(file, loaded),
            folder.path + "/curve.csv:2: expected a time and 1 value(s), numbers joined by commas");
  // Times must rise strictly, so a second row at 10 is refused even though it does not go
  // backwards.
  folder.write("curve.csv", "0,1\n10,2\n10,3\n");
  EXPECT_EQ(load_fleet_profile(file, loaded),
            folder.path + "/curve.csv:3: expected a time after 10.000000");
  const std::string ranged =
      folder.write("r.toml", one_register + "[[devices]]\nfirst = 2\nprofile = \"other.toml\"\n");
  folder.write("other.toml", "[[units]]\nunit = 1\n[[devices]]\nfirst = 1\n");
  EXPECT_EQ(load_fleet_profile(ranged, loaded),
            folder.path + "/other.toml:3: devices: expected no such key here");
}

TEST(load_fleet_profile, reads_a_whole_profile) {
  const scratch_folder folder;
  // The column names in the first line are skipped. The replay entry below asks for column 2,
  // counted after the time, so it must read 10 and 20 and not 1 and 2.
  folder.write("curve.csv", "time_s,a,b\n0,1,10\n5,2,20\n");
  folder.write("sensor.toml", "[[units]]\nunit = 9\n[[units.input_registers]]\naddress = 3\n");
  // Units, and the entries of unit 7, are listed out of order on purpose, to show that loading
  // sorts them. Devices 3 and 4 tell the ranges apart: 3 is in the first range only, while 4 is in
  // both.
  const std::string file = folder.write("meter.toml", R"(
[gateway]
registration = 'REG:{id}\x0D'
registration_when = "both"
heartbeat_hex = "FE 01"
heartbeat_s = 15
heartbeat_when = "fixed"
restart_after_s = 120
[gateway.serial]
baud = 19200
format = "8E1"
packing_bytes = 32

[faults]
drop = 0.25
delay = "200ms~50ms"
exception-code = 3
split-gap = "1.5s"
stray-bytes = 5

[[units]]
unit = 7
[[units.holding_registers]]
address = 10
count = 2
type = "f32"
order = "CDAB"
scale = 0.5
writable = true
min = -1
max = 1.5
model = "sine"
period_s = 30
amplitude = 2
offset = 3
phase_s = 4
[[units.holding_registers]]
address = 0
model = "replay"
file = "curve.csv"
column = 2
mode = "interpolate"
loop = false
[[units.coils]]
address = 5
count = 8
model = "square"

[[units]]
unit = 2
discrete_inputs = []

[[devices]]
first = 3
last = 4
profile = "sensor.toml"
[devices.gateway]
heartbeat = "*hb*"

[[devices]]
first = 4
[devices.gateway]
heartbeat_s = 60
servers = ["10.0.0.1:5020", "[::1]:5021"]
server_policy = "all"
failback_s = 5
[devices.faults]
crc = 1e-3
drop = 0.5
)");
  fleet_profile loaded;
  ASSERT_EQ(load_fleet_profile(file, loaded), "");
  const device_profile& p = loaded.base;
  ASSERT_EQ(p.units.size(), 2U);
  EXPECT_EQ(p.units[0].unit, 2) << "units sorted";
  // An empty list and an absent table are different things: discrete_inputs = [] gives a table
  // without entries, while the holding registers, never mentioned for unit 2, have no table at
  // all. Code that walks the tables has to test the optional before it looks inside.
  EXPECT_TRUE(p.units[0].tables[1].has_value() && p.units[0].tables[1]->empty());
  EXPECT_FALSE(p.units[0].tables[2].has_value()) << "a table not given is a function not served";
  // Table 0 holds the coils, 1 the discrete inputs and 2 the holding registers. The reference
  // points into loaded, which must outlive it.
  const auto& holding = *p.units[1].tables[2];
  ASSERT_EQ(holding.size(), 2U);
  EXPECT_EQ(holding[0].address, 0) << "entries sorted";
  const auto& replay = std::get<replay_model>(holding[0].value_model);
  EXPECT_EQ(replay.series->times, (std::vector<double>{0, 5}));
  EXPECT_EQ(replay.series->values, (std::vector<double>{10, 20}));
  EXPECT_TRUE(replay.interpolate);
  EXPECT_FALSE(replay.loop);
  const map_entry& f = holding[1];
  EXPECT_EQ(f.count, 2);
  EXPECT_EQ(f.type, value_type::f32);
  EXPECT_EQ(f.order, word_order::cdab);
  EXPECT_EQ(f.scale, 0.5);
  EXPECT_TRUE(f.writable);
  EXPECT_EQ(f.min, -1);
  EXPECT_EQ(f.max, 1.5);
  const auto& sine = std::get<sine_model>(f.value_model);
  EXPECT_EQ(std::vector<double>({sine.period_s, sine.amplitude, sine.offset, sine.phase_s}),
            std::vector<double>({30, 2, 3, 4}));
  const auto& coils = *p.units[1].tables[0];
  // The entry names no type; coils get bit from the table they are in.
  EXPECT_EQ(coils[0].type, value_type::bit);
  EXPECT_EQ(p.state_count, 0U) << "none of its models moves with its reads";
  // Two f32 values of two registers each make 4. The places are counted per register, not per
  // value.
  EXPECT_EQ(p.written_count, 4U) << "the registers of the two writable f32 values";
  const gateway_settings& g = p.gateway;
  // The TOML text is in single quotes, where TOML itself leaves backslashes alone, so it is the
  // loader that turns \x0D into a carriage return. {id} must survive loading, because it is filled
  // in later for each device.
  EXPECT_EQ(g.registration, "REG:{id}\r");
  EXPECT_EQ(g.registration_when, registration_mode::both);
  // heartbeat_hex ends up as raw bytes in the same field as heartbeat, which is why a profile may
  // give only one of the two.
  EXPECT_EQ(g.heartbeat, "\xFE\x01");
  EXPECT_EQ(g.heartbeat_s, 15);
  EXPECT_EQ(g.heartbeat_when, heartbeat_mode::fixed);
  EXPECT_EQ(g.restart_after_s, 120);
  EXPECT_TRUE(g.server_keys.servers.empty()) << "the command line's";
  const fleet::server_keys& range_servers = loaded.ranges[1].profile.gateway.server_keys;
  EXPECT_EQ(range_servers.servers,
            (std::vector<fleet::server_address>{{"10.0.0.1", 5020}, {"::1", 5021}}));
  EXPECT_EQ(range_servers.policy, fleet::server_policy::all);
  EXPECT_EQ(range_servers.failback_s, 5);
  EXPECT_FALSE(range_servers.failover_after.has_value());
  ASSERT_TRUE(g.serial.has_value());
  EXPECT_EQ(g.serial->baud, 19200);
  // 8E1 is one start bit, 8 data bits, one parity bit and one stop bit: 11 bits on the line for
  // each byte.
  EXPECT_EQ(g.serial->bits_per_byte, 11);
  EXPECT_EQ(g.serial->packing_bytes, 32U);
  const shaping::fault_settings& faults = p.faults;
  EXPECT_EQ(faults.drop, 0.25);
  EXPECT_EQ(faults.delay, std::chrono::milliseconds(200));
  // The part after ~ in 200ms~50ms goes into a field of its own, and 200 ms stays the delay
  // itself.
  EXPECT_EQ(faults.delay_jitter, std::chrono::milliseconds(50));
  EXPECT_EQ(faults.exception_code, 3);
  EXPECT_EQ(faults.split_gap, std::chrono::milliseconds(1500));
  EXPECT_EQ(faults.stray_bytes, 5);
  EXPECT_EQ(faults.crc, 0);

  // Device 2 is in no range. The addresses are compared, so profile_of() must hand back the base
  // profile itself and not a copy.
  EXPECT_EQ(&profile_of(loaded, 2), &loaded.base);
  const device_profile& sensor = profile_of(loaded, 3);
  EXPECT_EQ(sensor.units[0].unit, 9);
  EXPECT_EQ(sensor.gateway.heartbeat, "*hb*") << "the range's gateway over the other file's";
  EXPECT_FALSE(sensor.gateway.serial.has_value());
  // The ranges do not add up. Device 4 gets the second range alone, built on the file's own
  // profile, so its heartbeat is FE 01 from the file and not the *hb* of the first range.
  const device_profile& fourth = profile_of(loaded, 4);
  EXPECT_EQ(fourth.units[0].unit, 2) << "a later range wins";
  EXPECT_EQ(fourth.gateway.heartbeat_s, 60);
  EXPECT_EQ(fourth.gateway.heartbeat, "\xFE\x01") << "the rest of the file's gateway stays";
  EXPECT_EQ(fourth.faults.crc, 0.001);
  EXPECT_EQ(fourth.faults.drop, 0.5) << "the range's faults over the file's";
  EXPECT_EQ(fourth.faults.exception_code, 3) << "the rest of the file's faults stay";
  EXPECT_FALSE(sensor.faults.any()) << "another file's profile, without the file's faults";
}

// The order of the file decides twice: the error is reported at the first entry that overlaps an
// earlier one, and it names the earliest entry it overlaps. A search that sorts by address must
// still give this answer, so several cases list their addresses out of order.
TEST(load_fleet_profile, finds_the_first_entry_that_overlaps_one_before_it) {
  struct overlap_case {
    const char* name;
    std::vector<std::string> entries;  // address and count (and type) of each, in file order
    std::string error;                 // empty: the entries load
  };
  // Builds the error without the file name, which is known only once the case has been written.
  // The line is that of the overlapping entry's address key.
  const auto at = [](int line, int entry, int other) {
    return ":" + std::to_string(line) + ": units[0].holding_registers[" + std::to_string(entry) +
           "].address: expected an address no other entry holds (it overlaps "
           "units[0].holding_registers[" +
           std::to_string(other) + "])";
  };
  // Entries that merely touch are fine: 0 to 9, 10 to 14 and 15 to 18 load together. 3 with a
  // count of 8 ends at 10 and so hits the entry that starts there. In the last case, address 2
  // overlaps entry 0 and is the lowest clash, but entry 2 comes earlier in the file and is the one
  // reported.
  const std::vector<overlap_case> cases = {
      {"side by side in any order",
       {"address = 10\ncount = 5", "address = 0\ncount = 10", "address = 15\ntype = \"u64\"",
        "address = 65535"},
       ""},
      {"inside an earlier one", {"address = 0\ncount = 10", "address = 4"}, at(7, 1, 0)},
      {"over the start of a later address",
       {"address = 10\ncount = 5", "address = 0\ncount = 2", "address = 3\ncount = 8"},
       at(10, 2, 0)},
      {"over two: the earlier in the file is named",
       {"address = 10\ncount = 5", "address = 0\ncount = 4", "address = 3\ncount = 8"},
       at(10, 2, 0)},
      {"over two the other way round",
       {"address = 0\ncount = 4", "address = 10\ncount = 5", "address = 3\ncount = 8"},
       at(10, 2, 0)},
      {"the last register of a u32", {"address = 5\ntype = \"u32\"", "address = 6"}, at(7, 1, 0)},
      {"the first overlap in the file wins",
       {"address = 0\ncount = 4", "address = 20", "address = 20", "address = 2"},
       at(9, 2, 1)},
  };
  const scratch_folder folder;
  for (const overlap_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "[[units]]\nunit = 1\n";
    for (const std::string& e : c.entries) text += "[[units.holding_registers]]\n" + e + "\n";
    const std::string file = folder.write("overlap.toml", text);
    fleet_profile loaded;
    EXPECT_EQ(load_fleet_profile(file, loaded), c.error.empty() ? "" : file + c.error);
  }
}

TEST(load_fleet_profile, keeps_a_place_per_device_only_for_values_that_move_or_take_writes) {
  const scratch_folder folder;
  // The two entries of 65535 values are there to show the saving: a constant and a sine need no
  // place in any device, however many values they cover.
  const std::string file = folder.write("p.toml", R"(
[[units]]
unit = 1
[[units.coils]]
address = 0
count = 65535
[[units.holding_registers]]
address = 0
count = 3
model = "walk"
[[units.holding_registers]]
address = 3
count = 2
type = "u32"
writable = true
model = "counter"
per = "read"
[[units.holding_registers]]
address = 7
count = 10
model = "counter"
[[units.input_registers]]
address = 0
count = 65535
model = "sine"
)");
  fleet_profile loaded;
  ASSERT_EQ(load_fleet_profile(file, loaded), "");
  const device_profile& p = loaded.base;
  const auto& holding = *p.units[0].tables[2];
  EXPECT_EQ(p.units[0].tables[0]->front().first_state, std::nullopt) << "a constant";
  EXPECT_EQ(holding[0].first_state, 0U);
  // Places are handed out in a row: the walk's three values take 0 to 2, so the counter starts at
  // 3. It needs one place per value, although each u32 fills two registers.
  EXPECT_EQ(holding[1].first_state, 3U);
  // Written registers are numbered separately from the states, so the first writable entry starts
  // at 0 here.
  EXPECT_EQ(holding[1].first_written, 0U);
  EXPECT_EQ(holding[2].first_state, std::nullopt) << "a counter of seconds";
  EXPECT_EQ(p.state_count, 5U) << "the walk's 3 and the counter of reads' 2";
  EXPECT_EQ(p.written_count, 4U) << "two u32 values";
  const device_state device = make_device_state(p, 1, 1);
  EXPECT_EQ(device.states.size(), 5U);
  EXPECT_TRUE(device.written_words.empty()) << "nothing written yet";
  // The size counts the written registers in full, although a new device has not set them aside
  // yet. It is the cost once every value has been read and written: five states, four registers of
  // two bytes and one more byte.
  EXPECT_EQ(device_state_bytes(p), sizeof(device_state) + 5 * sizeof(value_state) + 4 * 2 + 1);
}

// Replay data can be long, and a fleet may name one file many times. The test holds the loader to
// sharing a column between entries, and also between the profiles of different files loaded
// together.
TEST(load_fleet_profile, reads_a_csv_once_for_every_entry_and_profile_that_names_it) {
  const scratch_folder folder;
  folder.write("curve.csv", "0,1,10\n5,2,20\n");
  // The first two entries name no column and get the first, while the third asks for column 2 of
  // the same file. Both profiles use this text, so the entries at equal positions must match.
  const std::string replays = R"(
[[units]]
unit = 1
[[units.holding_registers]]
address = 0
model = "replay"
file = "curve.csv"
[[units.holding_registers]]
address = 1
model = "replay"
file = "curve.csv"
[[units.holding_registers]]
address = 2
model = "replay"
file = "curve.csv"
column = 2
)";
  folder.write("other.toml", replays);
  const std::string file =
      folder.write("p.toml", replays + "[[devices]]\nfirst = 2\nprofile = \"other.toml\"\n");
  fleet_profile loaded;
  ASSERT_EQ(load_fleet_profile(file, loaded), "");
  // Returns the handle to the series, not its numbers. Comparing two handles shows whether the
  // data is shared; equal values alone would also pass with two copies.
  const auto series = [](const device_profile& p, std::size_t k) {
    return std::get<replay_model>((*p.units[0].tables[2])[k].value_model).series;
  };
  EXPECT_EQ(series(loaded.base, 0)->values, (std::vector<double>{1, 2}));
  // Sharing goes by column as well as by file, so this entry must not be given the series of the
  // first two.
  EXPECT_EQ(series(loaded.base, 2)->values, (std::vector<double>{10, 20}));
  EXPECT_EQ(series(loaded.base, 0), series(loaded.base, 1)) << "one column, kept once";
  EXPECT_EQ(series(loaded.ranges[0].profile, 0), series(loaded.base, 0))
      << "and once for the other profile too";
  EXPECT_EQ(series(loaded.ranges[0].profile, 2), series(loaded.base, 2));
}

}  // namespace
}  // namespace rtusim::profile
