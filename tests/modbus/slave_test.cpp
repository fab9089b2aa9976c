/*
 * Drives answer_request with whole request frames against an in-memory register bank and checks
 * both the answer bytes and the calls the bank received. The fake bank applies writes to its
 * vectors and notes its holds, read and write calls in order, so a test can tell a request refused
 * before the bank was asked from one the bank refused. Most tests list exchanges and pass them to
 * expect_exchanges, which adds the CRCs and runs them in order on one bank; later exchanges may
 * therefore depend on what earlier ones wrote. The identification, broadcast and silence tests
 * also build frames or banks of their own where a table of exchanges does not suffice.
 */
#include "modbus/slave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/frames.h"

namespace rtusim::modbus {
namespace {

using test::bytes;
using test::hex;
using test::with_crc;

// One table of the fake: values at addresses 0 on, writable below read_only_from, a written value
// at most max.
struct fake_table {
  std::vector<std::uint16_t> values;
  // The default lies one past the highest 16-bit address, so a table that does not set it is
  // writable throughout.
  std::size_t read_only_from = 0x10000;
  // The bound is inclusive: with max 1000, a write of 1000 is done and one of 1001 is out of
  // bounds.
  std::uint16_t max = 0xFFFF;
};

// A bank that keeps its tables in vectors and notes every read and write it is asked for.
struct fake_bank final : register_bank {
  // Only units counts here. An entry in identities alone does not make a unit present. This call,
  // has_table and identity leave no note in asked, so an empty list of notes does not mean that
  // the bank was not consulted at all.
  bool has_unit(std::uint8_t unit) override { return units.contains(unit); }
  // The order of the tests matters: contains comes first because operator[] on the map would add
  // the missing unit, and none is ruled out before the table is used as an index into the array of
  // four.
  bool has_table(std::uint8_t unit, data_table table) override {
    return units.contains(unit) && table != data_table::none &&
           units[unit][static_cast<std::size_t>(table)].has_value();
  }
  // The table must exist, as has_table tells: the optional is dereferenced unchecked, here and in
  // read and write.
  bool holds(std::uint8_t unit, data_table table, std::uint16_t address,
             std::size_t quantity) override {
    // The note is made before the answer is known, so a question about a range outside the table
    // shows up as well.
    asked.push_back("holds " + std::string(table_name(table)) + " " + std::to_string(address) +
                    " " + std::to_string(quantity));
    // The sum is computed as std::size_t, so it does not wrap at 65536: address 10 with quantity 2
    // gives 12, which is more than the 11 holding registers of unit 1, and the answer is false.
    return address + quantity <= units[unit][static_cast<std::size_t>(table)]->values.size();
  }
  bool read(std::uint8_t unit, data_table table, std::uint16_t address,
            std::span<std::uint16_t> out) override {
    asked.push_back("read " + std::string(table_name(table)) + " " + std::to_string(address) + " " +
                    std::to_string(out.size()));
    const fake_table& t = *units[unit][static_cast<std::size_t>(table)];
    // A range that runs out of the table fails as a whole and leaves out untouched. Address 8 with
    // 4 registers ends at 12, past the 11 that unit 1 holds.
    if (address + out.size() > t.values.size()) return false;
    std::copy_n(t.values.begin() + address, out.size(), out.begin());
    return true;
  }
  write_result write(std::uint8_t unit, data_table table, std::uint16_t address,
                     std::span<const std::uint16_t> values) override {
    // The note holds the values in decimal and is stored before any check, so a refused write is
    // noted just like one that is done. To tell the two apart a test has to look at the answer or
    // at the table itself.
    std::string note = "write " + std::string(table_name(table)) + " " + std::to_string(address);
    for (const std::uint16_t v : values) note += " " + std::to_string(v);
    asked.push_back(note);
    fake_table& t = *units[unit][static_cast<std::size_t>(table)];
    // The end of the range must stay within both the table and its writable part. For unit 1's
    // holding registers the smaller limit is 10, so a write of one register at address 10 ends at
    // 11 and is not writable, though the register can be read. This comes before the check of the
    // values, so a bad address wins over a bad value.
    if (address + values.size() > std::min(t.values.size(), t.read_only_from)) {
      return write_result::not_writable;
    }
    // One value above max refuses the whole write. Since nothing has been copied yet, a write of 1
    // and 1001 leaves both registers as they were.
    if (std::any_of(values.begin(), values.end(), [&](std::uint16_t v) { return v > t.max; })) {
      return write_result::out_of_bounds;
    }
    std::copy(values.begin(), values.end(), t.values.begin() + address);
    return write_result::done;
  }
  const device_identity* identity(std::uint8_t unit) override {
    // Uses find, since operator[] would add an empty identity for a unit that has none and the
    // null result would be lost. The pointer leads into the map and holds as long as that entry is
    // not erased.
    const auto found = identities.find(unit);
    return found == identities.end() ? nullptr : &found->second;
  }
  // The array is indexed by the value of data_table: 0 coils, 1 discrete inputs, 2 holding
  // registers, 3 input registers. An empty optional is a table the unit lacks.
  std::map<std::uint8_t, std::array<std::optional<fake_table>, 4>> units;
  std::map<std::uint8_t, device_identity> identities;
  // Grows until a test clears it; expect_exchanges does so before each request.
  std::vector<std::string> asked;
};

// Unit 1 serves every table, unit 2 input registers only.
fake_bank device_bank() {
  fake_bank bank;
  auto& one = bank.units[1];
  // Packed with the first coil in the lowest bit, the first eight give 1 + 4 + 8 + 64 + 128 =
  // 0xCD, and the last two give 0x01.
  one[0] = fake_table{{1, 0, 1, 1, 0, 0, 1, 1, 1, 0}};
  one[1] = fake_table{{1, 1}};
  // Eleven holding registers: 0 to 9 can be written with values up to 1000, and register 10,
  // holding 42, is read only. The exception tests rely on these limits and on address 11 being the
  // first outside the table.
  one[2] = fake_table{{0, 0, 1, 0x1170, 0, 0, 0, 0, 0, 0, 42}, 10, 1000};
  // Long enough that the largest read, 125 registers, is not refused for its range, and that 126
  // must be refused for its quantity.
  one[3] = fake_table{std::vector<std::uint16_t>(2000, 0x1E)};
  bank.units[2][3] = fake_table{{0, 0, 0, 0, 0, 7}};
  return bank;
}

// An empty asked expects that the slave settled the request without a holds, read or write call.
struct exchange {
  const char* name;
  bytes request;                   // without its CRC
  bytes answer;                    // without its CRC; empty: silence
  std::vector<std::string> asked;  // what the slave asked of the bank
};

// The bank is taken by reference and kept from one exchange to the next, which is what lets a
// "read back" entry see an earlier write. Reordering or removing entries can therefore change what
// later ones should expect.
void expect_exchanges(fake_bank& bank, const std::vector<exchange>& exchanges) {
  for (const exchange& e : exchanges) {
    SCOPED_TRACE(e.name);
    bank.asked.clear();
    // Compared as text, with silence as the empty string. An expected answer gets its CRC here,
    // but an empty one must not, or silence would be compared with a frame made of a CRC alone.
    EXPECT_EQ(hex(answer_request(bank, with_crc(e.request))),
              e.answer.empty() ? "" : hex(with_crc(e.answer)));
    // The order and number of the calls count too, so an extra read before a write fails the
    // exchange even when the answer is right.
    EXPECT_EQ(bank.asked, e.asked);
  }
}

TEST(slave, reads_each_table_packing_bits_and_words) {
  fake_bank bank = device_bank();
  // The third byte is the byte count: 125 registers of two bytes make 250.
  std::vector<std::uint8_t> most_registers{1, 4, 250};
  for (int k = 0; k < 125; ++k) most_registers.insert(most_registers.end(), {0x00, 0x1E});
  std::vector<std::uint8_t> most_bits{1, 1, 250};
  // Three header bytes and 2000 / 8 = 250 bytes of coils make 253.
  most_bits.resize(253, 0);
  most_bits[3] = 0xCD;  // the table's first ten coils, the rest 0
  most_bits[4] = 0x01;
  // The table starts with ten coils, so without this the read of 2000 would be refused for its
  // range. The added coils are 0, which leaves the shorter coil reads of this test unchanged.
  bank.units[1][0]->values.resize(2000);
  expect_exchanges(
      bank,
      {
          {"holding registers",
           {1, 3, 0, 0, 0, 4},
           {1, 3, 8, 0, 0, 0, 0, 0x00, 0x01, 0x11, 0x70},
           {"read holding registers 0 4"}},
          {"a register from an address",
           {1, 3, 0, 10, 0, 1},
           {1, 3, 2, 0, 42},
           {"read holding registers 10 1"}},
          {"ten coils, the first in the lowest bit",
           {1, 1, 0, 0, 0, 10},
           {1, 1, 2, 0xCD, 0x01},
           {"read coils 0 10"}},
          {"coils from an address", {1, 1, 0, 2, 0, 3}, {1, 1, 1, 0x03}, {"read coils 2 3"}},
          {"discrete inputs", {1, 2, 0, 0, 0, 2}, {1, 2, 1, 0x03}, {"read discrete inputs 0 2"}},
          {"input registers",
           {1, 4, 0, 0, 0, 1},
           {1, 4, 2, 0x00, 0x1E},
           {"read input registers 0 1"}},
          {"another unit's map", {2, 4, 0, 5, 0, 1}, {2, 4, 2, 0, 7}, {"read input registers 5 1"}},
          {"125 registers, the most",
           {1, 4, 0, 0, 0, 125},
           most_registers,
           {"read input registers 0 125"}},
          {"2000 coils, the most", {1, 1, 0, 0, 0x07, 0xD0}, most_bits, {"read coils 0 2000"}},
      });
}

// An exception answer is the unit, the function with its top bit set and the code: function 3
// comes back as 0x83 and 16 as 0x90. The notes show where a refusal arises. Bad quantities, byte
// counts and ranges past 65535 never reach the bank, while an address outside the table is found
// by asking it. No write here is carried out, so the bank stays the same throughout.
TEST(slave, answers_exceptions_where_a_device_gives_them) {
  fake_bank bank = device_bank();
  expect_exchanges(
      bank,
      {
          {"01: a table the unit lacks", {2, 3, 0, 0, 0, 1}, {2, 0x83, 1}, {}},
          {"01: a write to a unit without holding registers", {2, 6, 0, 5, 0, 1}, {2, 0x86, 1}, {}},
          {"01: a code no row knows", {1, 0x41, 0, 0, 0, 1}, {1, 0xC1, 1}, {}},
          {"02: an address outside the table",
           {1, 3, 0, 11, 0, 1},
           {1, 0x83, 2},
           {"read holding registers 11 1"}},
          {"02: a range that runs out of the table",
           {1, 3, 0, 8, 0, 4},
           {1, 0x83, 2},
           {"read holding registers 8 4"}},
          {"02: a range past 65535, not asked", {1, 4, 0xFF, 0xFF, 0, 2}, {1, 0x84, 2}, {}},
          {"02: a write to a register that is read only",
           {1, 6, 0, 10, 0, 1},
           {1, 0x86, 2},
           {"write holding registers 10 1"}},
          {"02: a write past 65535, not asked",
           {1, 16, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2},
           {1, 0x90, 2},
           {}},
          {"03: a quantity of 0", {1, 3, 0, 0, 0, 0}, {1, 0x83, 3}, {}},
          {"03: 126 registers", {1, 4, 0, 0, 0, 126}, {1, 0x84, 3}, {}},
          {"03: 2001 coils", {1, 1, 0, 0, 0x07, 0xD1}, {1, 0x81, 3}, {}},
          {"03: a coil value other than FF00 or 0", {1, 5, 0, 0, 0x12, 0x34}, {1, 0x85, 3}, {}},
          {"03: a byte count that does not fit",
           {1, 16, 0, 0, 0, 1, 4, 0, 1, 0, 2},
           {1, 0x90, 3},
           {}},
          {"03: 124 registers written", {1, 16, 0, 0, 0, 124, 0}, {1, 0x90, 3}, {}},
          {"03: no registers written", {1, 16, 0, 0, 0, 0, 0}, {1, 0x90, 3}, {}},
          {"03: 1969 coils written", {1, 15, 0, 0, 0x07, 0xB1, 0}, {1, 0x8F, 3}, {}},
          {"03: a value above the bank's bound",
           {1, 6, 0, 0, 0x03, 0xE9},
           {1, 0x86, 3},
           {"write holding registers 0 1001"}},
      });
}

// Every function of the table that the slave does not serve is illegal, at the length its request
// has; so is a table's function when the unit lacks the table, FC 8 other than Return Query Data,
// and FC 17 and 43 to a unit without their identity.
TEST(slave, answers_01_to_the_other_functions_whatever_their_length) {
  fake_bank bank = device_bank();
  // Unit 2 gets a server id but no identification objects, so its 43/14 request must still be
  // refused. Unit 1 has no identity at all, which covers the null result for both 17 and 43.
  bank.identities[2].server_id = {0x01};
  expect_exchanges(
      bank,
      {
          {"07 read exception status", {1, 0x07}, {1, 0x87, 1}, {}},
          {"08/1 restart communications", {1, 0x08, 0x00, 0x01, 0x00, 0x00}, {1, 0x88, 1}, {}},
          {"08/10 clear counters", {1, 0x08, 0x00, 0x0A, 0x00, 0x00}, {1, 0x88, 1}, {}},
          {"08 too short for a sub-function", {1, 0x08}, {1, 0x88, 1}, {}},
          {"11 get comm event counter", {1, 0x0B}, {1, 0x8B, 1}, {}},
          {"12 get comm event log", {1, 0x0C}, {1, 0x8C, 1}, {}},
          {"17 report server id, no identity", {1, 0x11}, {1, 0x91, 1}, {}},
          {"20 read file record",
           {1, 0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02},
           {1, 0x94, 1},
           {}},
          {"21 write file record",
           {1, 0x15, 0x09, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x01, 0xAF, 0x04},
           {1, 0x95, 1},
           {}},
          {"22 mask write to a unit without holding registers",
           {2, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
           {2, 0x96, 1},
           {}},
          {"23 read/write to a unit without holding registers",
           {2, 0x17, 0x00, 0x03, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0xFF},
           {2, 0x97, 1},
           {}},
          {"24 read fifo queue", {1, 0x18, 0x04, 0xDE}, {1, 0x98, 1}, {}},
          {"43/14, no identity", {1, 0x2B, 0x0E, 0x01, 0x00}, {1, 0xAB, 1}, {}},
          {"43/14 to a unit with a server id only", {2, 0x2B, 0x0E, 0x01, 0x00}, {2, 0xAB, 1}, {}},
          {"a table's read of another length, to a unit without the table",
           {2, 3, 0, 0},
           {2, 0x83, 1},
           {}},
      });
}

TEST(slave, echoes_return_query_data_and_masks_and_reads_after_writing) {
  fake_bank bank = device_bank();
  // Gives the first mask write its worked value: 0x12 AND 0xF2 is 0x12, 0x25 AND NOT 0xF2 is 0x05,
  // and together they make 0x17, noted as 23 in decimal.
  bank.units[1][2]->values[4] = 0x12;
  // The entries build on one another. Register 4 goes from 0x12 to 23, stays 23 under an AND mask
  // of all ones, and becomes 258 when the AND mask is 0. The first function 23 exchange puts 255
  // in register 1 and reads 0, 255 and 1 back; the second writes 7 and 8 to registers 3 and 4. The
  // holds question comes before the write, so a read range that does not fit is refused while
  // nothing has been written yet.
  expect_exchanges(
      bank,
      {
          {"08/0 return query data", {1, 8, 0, 0, 0xA5, 0x37}, {1, 8, 0, 0, 0xA5, 0x37}, {}},
          {"22: (0x12 AND 0xF2) OR (0x25 AND NOT 0xF2) is 0x17",
           {1, 0x16, 0, 4, 0, 0xF2, 0, 0x25},
           {1, 0x16, 0, 4, 0, 0xF2, 0, 0x25},
           {"read holding registers 4 1", "write holding registers 4 23"}},
          {"read back", {1, 3, 0, 4, 0, 1}, {1, 3, 2, 0, 0x17}, {"read holding registers 4 1"}},
          {"22: AND all ones keeps the register",
           {1, 0x16, 0, 4, 0xFF, 0xFF, 0x0F, 0x00},
           {1, 0x16, 0, 4, 0xFF, 0xFF, 0x0F, 0x00},
           {"read holding registers 4 1", "write holding registers 4 23"}},
          {"22: AND 0 sets the OR mask",
           {1, 0x16, 0, 4, 0, 0, 0x01, 0x02},
           {1, 0x16, 0, 4, 0, 0, 0x01, 0x02},
           {"read holding registers 4 1", "write holding registers 4 258"}},
          {"22 02: an address outside the table",
           {1, 0x16, 0, 11, 0, 0, 0, 1},
           {1, 0x96, 2},
           {"read holding registers 11 1"}},
          {"22 02: a read-only register",
           {1, 0x16, 0, 10, 0, 0, 0, 1},
           {1, 0x96, 2},
           {"read holding registers 10 1", "write holding registers 10 1"}},
          {"22 03: a result above the bank's bound",
           {1, 0x16, 0, 4, 0, 0, 0x03, 0xE9},
           {1, 0x96, 3},
           {"read holding registers 4 1", "write holding registers 4 1001"}},
          {"23: the read sees the write",
           {1, 0x17, 0, 0, 0, 3, 0, 1, 0, 1, 2, 0, 0xFF},
           {1, 0x17, 6, 0, 0, 0, 0xFF, 0, 1},
           {"holds holding registers 0 3", "write holding registers 1 255",
            "read holding registers 0 3"}},
          {"23: two written, four read",
           {1, 0x17, 0, 2, 0, 4, 0, 3, 0, 2, 4, 0, 7, 0, 8},
           {1, 0x17, 8, 0, 1, 0, 7, 0, 8, 0, 0},
           {"holds holding registers 2 4", "write holding registers 3 7 8",
            "read holding registers 2 4"}},
          {"23 02: a read outside the table, nothing written",
           {1, 0x17, 0, 10, 0, 2, 0, 0, 0, 1, 2, 0, 9},
           {1, 0x97, 2},
           {"holds holding registers 10 2"}},
          {"read back: register 0 unwritten",
           {1, 3, 0, 0, 0, 1},
           {1, 3, 2, 0, 0},
           {"read holding registers 0 1"}},
          {"23 02: a write to a read-only register",
           {1, 0x17, 0, 0, 0, 1, 0, 10, 0, 1, 2, 0, 9},
           {1, 0x97, 2},
           {"holds holding registers 0 1", "write holding registers 10 9"}},
          {"23 03: a write above the bank's bound",
           {1, 0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0x03, 0xE9},
           {1, 0x97, 3},
           {"holds holding registers 0 1", "write holding registers 0 1001"}},
          {"23 03: no register read", {1, 0x17, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 1}, {1, 0x97, 3}, {}},
          {"23 03: 126 registers read",
           {1, 0x17, 0, 0, 0, 126, 0, 0, 0, 1, 2, 0, 1},
           {1, 0x97, 3},
           {}},
          {"23 03: 122 registers written",
           {1, 0x17, 0, 0, 0, 1, 0, 0, 0, 122, 0},
           {1, 0x97, 3},
           {}},
          {"23 03: a byte count that does not fit",
           {1, 0x17, 0, 0, 0, 1, 0, 0, 0, 2, 2, 0, 1},
           {1, 0x97, 3},
           {}},
          {"23 02: a read past 65535, not asked",
           {1, 0x17, 0xFF, 0xFF, 0, 2, 0, 0, 0, 1, 2, 0, 1},
           {1, 0x97, 2},
           {}},
          {"22 of another length: silence", {1, 0x16, 0, 4, 0, 0, 0}, {}, {}},
          {"23 with more bytes than its count: silence",
           {1, 0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 1, 0},
           {},
           {}},
          {"08/0 of another length: silence", {1, 8, 0, 0, 0xA5}, {}, {}},
      });
  // A new unit whose table is exactly as long as the largest read, so that the read ends at its
  // last register. It has no max of its own and takes any value.
  bank.units[3][2] = fake_table{std::vector<std::uint16_t>(125, 0x1E)};
  bytes most{3, 0x17, 250};
  // Reads 125 registers from address 0 and writes 121 there; the byte count is 2 * 121 = 242.
  bytes most_request{3, 0x17, 0, 0, 0, 125, 0, 0, 0, 121, 242};
  std::string written = "write holding registers 0";
  // The read follows the write over the same addresses: the first 121 registers come back as the
  // written 0x2A and the last four still hold 0x1E.
  for (int k = 0; k < 125; ++k)
    most.insert(most.end(), {0x00, k < 121 ? std::uint8_t{0x2A} : std::uint8_t{0x1E}});
  for (int k = 0; k < 121; ++k) {
    most_request.insert(most_request.end(), {0x00, 0x2A});
    // The bank notes values in decimal, and 0x2A is 42.
    written += " 42";
  }
  expect_exchanges(bank,
                   {{"23: the most read and written, 125 and 121",
                     most_request,
                     most,
                     {"holds holding registers 0 125", written, "read holding registers 0 125"}}});
}

// The parts joined: header bytes, then each object as its id, length and text.
bytes identification(bytes header, const std::vector<identity_object>& objects) {
  for (const identity_object& o : objects) {
    header.push_back(o.id);
    // The length has a single byte, so a text must stay below 256 bytes; the longest used in these
    // tests has 244.
    header.push_back(static_cast<std::uint8_t>(o.value.size()));
    header.insert(header.end(), o.value.begin(), o.value.end());
  }
  return header;
}

TEST(slave, reports_the_server_id_and_the_device_identification) {
  fake_bank bank = device_bank();
  // Ids 0 to 2 are the objects that code 1 asks for. Object 5 is added by code 2 and object 0x80
  // by code 3, which is why unit 1 answers with 3, 4 and 5 objects in turn.
  const std::vector<identity_object> basic = {{0, "rtusim"}, {1, "PC-1"}, {2, "1.2"}};
  const identity_object model{5, "M"};
  const identity_object extended{0x80, "x"};
  // The server id answer counts the id, one byte for the run indicator and the additional data: 2
  // + 1 + 2 = 5 for unit 1. Unit 2 below has a one-byte id and no additional data, so its count is
  // 2.
  bank.identities[1] = {
      {0x52, 0x54}, true, {'v', '1'}, {basic[0], basic[1], basic[2], model, extended}};
  bank.identities[2] = {{0x07}, false, {}, basic};
  // The conformity byte describes the unit and not the request: unit 1 sends 0x83 even for code 1,
  // and unit 2, with basic objects only, sends 0x81 even for code 3.
  const std::uint8_t extended_level = 0x83;
  // In the identification headers the two zeros after the conformity byte say that nothing follows
  // and name no next object; the last byte is the number of objects. The refused and silent
  // entries at the end differ from good requests in one field or in their length.
  expect_exchanges(
      bank, {
                {"17: id, run indicator on, additional data",
                 {1, 0x11},
                 {1, 0x11, 5, 0x52, 0x54, 0xFF, 'v', '1'},
                 {}},
                {"17: run indicator off", {2, 0x11}, {2, 0x11, 2, 0x07, 0x00}, {}},
                {"43 code 1: the basic objects",
                 {1, 0x2B, 0x0E, 1, 0},
                 identification({1, 0x2B, 0x0E, 1, extended_level, 0, 0, 3}, basic),
                 {}},
                {"43 code 2: the regular ones too",
                 {1, 0x2B, 0x0E, 2, 0},
                 identification({1, 0x2B, 0x0E, 2, extended_level, 0, 0, 4},
                                {basic[0], basic[1], basic[2], model}),
                 {}},
                {"43 code 3: the extended ones too",
                 {1, 0x2B, 0x0E, 3, 0},
                 identification({1, 0x2B, 0x0E, 3, extended_level, 0, 0, 5},
                                {basic[0], basic[1], basic[2], model, extended}),
                 {}},
                {"43 code 3 from an object on",
                 {1, 0x2B, 0x0E, 3, 5},
                 identification({1, 0x2B, 0x0E, 3, extended_level, 0, 0, 2}, {model, extended}),
                 {}},
                {"43 code 1 from an object outside its stream: from the first",
                 {1, 0x2B, 0x0E, 1, 5},
                 identification({1, 0x2B, 0x0E, 1, extended_level, 0, 0, 3}, basic),
                 {}},
                {"43 code 2 from an object the unit lacks: from the first",
                 {1, 0x2B, 0x0E, 2, 3},
                 identification({1, 0x2B, 0x0E, 2, extended_level, 0, 0, 4},
                                {basic[0], basic[1], basic[2], model}),
                 {}},
                {"43 code 4: one object",
                 {1, 0x2B, 0x0E, 4, 0x80},
                 identification({1, 0x2B, 0x0E, 4, extended_level, 0, 0, 1}, {extended}),
                 {}},
                {"43 code 4: a basic object",
                 {1, 0x2B, 0x0E, 4, 1},
                 identification({1, 0x2B, 0x0E, 4, extended_level, 0, 0, 1}, {basic[1]}),
                 {}},
                {"43 code 3 of a unit with basic objects only: basic conformity",
                 {2, 0x2B, 0x0E, 3, 0},
                 identification({2, 0x2B, 0x0E, 3, 0x81, 0, 0, 3}, basic),
                 {}},
                {"43 code 4 02: an object the unit lacks", {1, 0x2B, 0x0E, 4, 3}, {1, 0xAB, 2}, {}},
                {"43 03: code 0", {1, 0x2B, 0x0E, 0, 0}, {1, 0xAB, 3}, {}},
                {"43 03: code 5", {1, 0x2B, 0x0E, 5, 0}, {1, 0xAB, 3}, {}},
                {"43 01: another MEI type", {1, 0x2B, 0x0D, 1, 0}, {1, 0xAB, 1}, {}},
                {"43 of another length: silence", {1, 0x2B, 0x0E, 1, 0, 0}, {}, {}},
                {"17 of another length: silence", {1, 0x11, 0}, {}, {}},
            });
}

// Objects that do not all fit the 253-byte PDU (246 bytes after the answer's seven) come in
// turns: "more follows" and the next object's id, which the master asks from.
TEST(slave, sends_device_identification_in_turns_when_it_does_not_fit) {
  struct turn_case {
    const char* name;
    std::vector<std::size_t> lengths;  // of objects 0, 1 and 2
    std::uint8_t from;
    std::vector<std::uint8_t> sent;  // the ids in the answer
    std::uint8_t next;               // 0: no more follows
  };
  // An object takes its text plus two bytes for id and length. Three texts of 80 need 3 * 82 = 246
  // and just fit, while 80, 80 and 81 need 247, so the third must wait. A text of 244 fills the
  // 246 bytes alone.
  const std::vector<turn_case> cases = {
      {"three that fill it exactly", {80, 80, 80}, 0, {0, 1, 2}, 0},
      {"one byte more: the third follows", {80, 80, 81}, 0, {0, 1}, 2},
      {"the third asked for", {80, 80, 81}, 2, {2}, 0},
      {"each alone", {244, 244, 244}, 0, {0}, 1},
      {"the second alone", {244, 244, 244}, 1, {1}, 2},
      {"empty objects", {0, 0, 0}, 0, {0, 1, 2}, 0},
  };
  for (const turn_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_bank bank = device_bank();
    std::vector<identity_object> objects;
    for (std::uint8_t id = 0; id < 3; ++id) {
      // Each object repeats a letter of its own, a, b or c, so a wrong object of the same length
      // still fails the comparison.
      objects.push_back({id, std::string(c.lengths[id], static_cast<char>('a' + id))});
    }
    bank.identities[1].objects = objects;
    std::vector<identity_object> sent;
    for (const std::uint8_t id : c.sent) sent.push_back(objects[id]);
    // A next of 0 can stand for "no more follows" because object 0 comes first and is never the
    // one left over. Otherwise the answer carries 0xFF and the id to ask from, as in the second
    // case, whose next turn is the third.
    const bytes answer = with_crc(
        identification({1, 0x2B, 0x0E, 1, 0x81, static_cast<std::uint8_t>(c.next ? 0xFF : 0),
                        c.next, static_cast<std::uint8_t>(sent.size())},
                       sent));
    // One byte of unit, 253 of PDU and 2 of CRC make 256, the most a frame may have.
    EXPECT_LE(answer.size(), 256U);
    EXPECT_EQ(hex(answer_request(bank, with_crc({1, 0x2B, 0x0E, 1, c.from}))), hex(answer));
  }
}

// A broadcast write is carried out by each unit that can, as by each slave on one line; nothing
// answers, and a broadcast read is not carried out.
TEST(slave, carries_out_broadcast_writes_on_every_unit_and_answers_none) {
  struct broadcast_case {
    const char* name;
    bytes request;
    std::vector<std::string> asked;  // of units 1 and 3; unit 2 has no holding registers or coils
  };
  // Units 1 and 3 each leave their own notes, so a broadcast write appears twice; for function 22
  // each unit's read is followed by its own write. Entries without notes must not reach the bank's
  // tables, either because they would need an answer or because their length is wrong.
  const std::vector<broadcast_case> cases = {
      {"FC 6", {0, 6, 0, 1, 0, 7}, {"write holding registers 1 7", "write holding registers 1 7"}},
      {"FC 16",
       {0, 16, 0, 0, 0, 2, 4, 0, 5, 0, 6},
       {"write holding registers 0 5 6", "write holding registers 0 5 6"}},
      {"FC 5", {0, 5, 0, 1, 0xFF, 0}, {"write coils 1 1", "write coils 1 1"}},
      {"FC 15", {0, 15, 0, 0, 0, 2, 1, 3}, {"write coils 0 1 1", "write coils 0 1 1"}},
      {"FC 22",
       {0, 0x16, 0, 2, 0, 0, 0, 9},
       {"read holding registers 2 1", "write holding registers 2 9", "read holding registers 2 1",
        "write holding registers 2 9"}},
      {"FC 6 above unit 1's bound: unit 3 alone takes it",
       {0, 6, 0, 1, 0x07, 0xD0},
       {"write holding registers 1 2000", "write holding registers 1 2000"}},
      {"FC 6 of a bad length", {0, 6, 0, 1, 0}, {}},
      {"a read", {0, 3, 0, 0, 0, 1}, {}},
      {"FC 23", {0, 0x17, 0, 0, 0, 1, 0, 1, 0, 1, 2, 0, 9}, {}},
      {"FC 8/0", {0, 8, 0, 0, 1, 2}, {}},
      {"FC 17", {0, 0x11}, {}},
  };
  for (const broadcast_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bank for each case, so that no write carries over into the next.
    fake_bank bank = device_bank();
    bank.units[3][0] = fake_table{std::vector<std::uint16_t>(4, 0)};
    // Unit 3 takes values up to 5000 where unit 1 stops at 1000, so a broadcast of 0x07D0, which
    // is 2000, is refused by one and done by the other.
    bank.units[3][2] = fake_table{std::vector<std::uint16_t>(4, 0), 0x10000, 5000};
    EXPECT_EQ(hex(answer_request(bank, with_crc(c.request))), "");
    EXPECT_EQ(bank.asked, c.asked);
  }
  // The notes above cannot show which unit took the value, since the bank notes a write before it
  // checks it. This part looks at the registers instead.
  fake_bank bank = device_bank();
  bank.units[3][2] = fake_table{std::vector<std::uint16_t>(4, 0), 0x10000, 5000};
  answer_request(bank, with_crc({0, 6, 0, 1, 0x07, 0xD0}));
  // Unit 1's refusal must not keep the broadcast from unit 3.
  EXPECT_EQ(bank.units[1][2]->values[1], 0);
  EXPECT_EQ(bank.units[3][2]->values[1], 2000);
  // Both values are within both bounds, so both units take them; register 1 of unit 3 changes from
  // 2000 to 6.
  answer_request(bank, with_crc({0, 16, 0, 0, 0, 2, 4, 0, 5, 0, 6}));
  EXPECT_EQ(bank.units[1][2]->values[0], 5);
  EXPECT_EQ(bank.units[3][2]->values[1], 6);
}

TEST(slave, stays_silent_to_a_bad_crc_another_unit_and_a_read_of_another_length) {
  fake_bank bank = device_bank();
  bytes bad_crc = with_crc({1, 3, 0, 0, 0, 1});
  // Flipping every bit of the last byte makes the CRC wrong whatever its value was.
  bad_crc.back() ^= 0xFF;
  // These are sent as they stand, so the entries that should fail for another reason carry a good
  // CRC from with_crc. Otherwise a CRC mismatch would silence them too and hide what they test.
  const std::vector<std::pair<const char*, bytes>> silent = {
      {"a bad CRC", bad_crc},
      {"another unit", with_crc({3, 3, 0, 0, 0, 1})},
      {"another unit's unknown function", with_crc({3, 0x11})},
      {"a read one byte long", with_crc({1, 3, 0, 0, 0, 1, 0})},
      {"a read one byte short", with_crc({1, 3, 0, 0, 1})},
      {"a write of more bytes than its count", with_crc({1, 16, 0, 0, 0, 1, 2, 0, 1, 0})},
      {"too short for a request", {0x01, 0x81, 0x90}},
      {"nothing", {}},
  };
  for (const auto& [name, request] : silent) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hex(answer_request(bank, request)), "");
  }
  // Checked once for the whole list, as nothing clears the notes in between: none of these
  // requests may have led to a holds, read or write call.
  EXPECT_TRUE(bank.asked.empty());
}

TEST(slave, writes_reach_the_bank_one_value_a_word_and_echo) {
  fake_bank bank = device_bank();
  // The answer to a write of several values is the request's first six bytes: unit, function,
  // address and quantity. The lambda takes its argument by value, so resize cuts a copy and the
  // request stays whole.
  const auto echo = [](bytes request) {
    request.resize(6);
    return request;
  };
  // Bits are taken from the lowest up: 0x0B gives 1 1 0 1 0 0 0 0 and 0x02 gives 0 1 for the last
  // two coils, the ten values the bank should note.
  const bytes write_coils{1, 15, 0, 0, 0, 10, 2, 0x0B, 0x02};
  const bytes write_registers{1, 16, 0, 2, 0, 2, 4, 0x00, 0x02, 0x00, 0x03};
  // Each "read back" shows the state left by the writes before it. Turning coil 4 on changes the
  // first eight coils from 0xCD to 0xDD. The last write asks for 1 and 1001; the second value is
  // above the bound, so registers 0 and 1 must still read 0 and 1000.
  expect_exchanges(
      bank, {
                {"FC 5: one coil on",
                 {1, 5, 0, 4, 0xFF, 0x00},
                 {1, 5, 0, 4, 0xFF, 0x00},
                 {"write coils 4 1"}},
                {"read back", {1, 1, 0, 0, 0, 8}, {1, 1, 1, 0xDD}, {"read coils 0 8"}},
                {"FC 5: a coil off", {1, 5, 0, 0, 0, 0}, {1, 5, 0, 0, 0, 0}, {"write coils 0 0"}},
                {"FC 15: ten coils",
                 write_coils,
                 echo(write_coils),
                 {"write coils 0 1 1 0 1 0 0 0 0 0 1"}},
                {"read back", {1, 1, 0, 0, 0, 10}, {1, 1, 2, 0x0B, 0x02}, {"read coils 0 10"}},
                {"FC 6: a register, at the bound",
                 {1, 6, 0, 1, 0x03, 0xE8},
                 {1, 6, 0, 1, 0x03, 0xE8},
                 {"write holding registers 1 1000"}},
                {"FC 16: two registers",
                 write_registers,
                 echo(write_registers),
                 {"write holding registers 2 2 3"}},
                {"read back",
                 {1, 3, 0, 0, 0, 4},
                 {1, 3, 8, 0, 0, 0x03, 0xE8, 0, 2, 0, 3},
                 {"read holding registers 0 4"}},
                {"FC 16: out of bounds, as the bank says",
                 {1, 16, 0, 0, 0, 2, 4, 0, 1, 0x03, 0xE9},
                 {1, 0x90, 3},
                 {"write holding registers 0 1 1001"}},
                {"read back: the bank changed nothing",
                 {1, 3, 0, 0, 0, 2},
                 {1, 3, 4, 0, 0, 0x03, 0xE8},
                 {"read holding registers 0 2"}},
            });
}

}  // namespace
}  // namespace rtusim::modbus
