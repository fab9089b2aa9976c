/*
 * Drives answer_request with whole request frames and checks two things: the bytes that come back
 * and the reads and writes that reached the register bank. The bank is a fake that keeps its
 * tables in memory and notes those accesses in words, so a request refused before the bank shows
 * as an empty list. Exceptions, silence and normal answers have their own tests. Exchanges in one
 * test share a bank and run in order, which lets a read see what an earlier write left. In the
 * exchange lists requests and answers stand without their CRC, and the helper adds it.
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
  // One past the last 16-bit address, so by default the length of values is the only limit on
  // where a write may go.
  std::size_t read_only_from = 0x10000;
  std::uint16_t max = 0xFFFF;
};

// A bank that keeps its tables in vectors and notes every read and write it is asked for.
struct fake_bank final : register_bank {
  bool has_unit(std::uint8_t unit) override { return units.contains(unit); }
  bool has_table(std::uint8_t unit, data_table table) override {
    // The order matters: operator[] on the map would add a missing unit, and none has no place
    // among the four tables.
    return units.contains(unit) && table != data_table::none &&
           units[unit][static_cast<std::size_t>(table)].has_value();
  }
  bool read(std::uint8_t unit, data_table table, std::uint16_t address,
            std::span<std::uint16_t> out) override {
    asked.push_back("read " + std::string(table_name(table)) + " " + std::to_string(address) + " " +
                    std::to_string(out.size()));
    // Relies on has_table having said yes: a missing table would be an empty optional here.
    const fake_table& t = *units[unit][static_cast<std::size_t>(table)];
    // The sum is a size_t and does not wrap at 65536. Address 8 with 4 values gives 12, past the
    // 11 holding registers of unit 1.
    if (address + out.size() > t.values.size()) return false;
    std::copy_n(t.values.begin() + address, out.size(), out.begin());
    return true;
  }
  write_result write(std::uint8_t unit, data_table table, std::uint16_t address,
                     std::span<const std::uint16_t> values) override {
    std::string note = "write " + std::string(table_name(table)) + " " + std::to_string(address);
    for (const std::uint16_t v : values) note += " " + std::to_string(v);
    asked.push_back(note);
    fake_table& t = *units[unit][static_cast<std::size_t>(table)];
    // The lower of the two limits counts: unit 1 has 11 holding registers, read only from 10, so
    // address 10 can be read but not written.
    if (address + values.size() > std::min(t.values.size(), t.read_only_from)) {
      return write_result::not_writable;
    }
    // All values are judged before any is copied, so a refused write changes nothing. A range
    // error is reported ahead of a value error.
    if (std::any_of(values.begin(), values.end(), [&](std::uint16_t v) { return v > t.max; })) {
      return write_result::out_of_bounds;
    }
    std::copy(values.begin(), values.end(), t.values.begin() + address);
    return write_result::done;
  }
  // Indexed by unit, then by data_table as a number: 0 coils, 1 discrete inputs, 2 holding
  // registers, 3 input registers. An empty optional is a table the unit lacks.
  std::map<std::uint8_t, std::array<std::optional<fake_table>, 4>> units;
  std::vector<std::string> asked;
};

// Unit 1 serves every table, unit 2 input registers only.
fake_bank device_bank() {
  fake_bank bank;
  auto& one = bank.units[1];
  one[0] = fake_table{{1, 0, 1, 1, 0, 0, 1, 1, 1, 0}};
  one[1] = fake_table{{1, 1}};
  one[2] = fake_table{{0, 0, 1, 0x1170, 0, 0, 0, 0, 0, 0, 42}, 10, 1000};
  one[3] = fake_table{std::vector<std::uint16_t>(2000, 0x1E)};
  bank.units[2][3] = fake_table{{0, 0, 0, 0, 0, 7}};
  return bank;
}

struct exchange {
  const char* name;
  bytes request;                   // without its CRC
  bytes answer;                    // without its CRC; empty: silence
  // Holds reads and writes only; has_unit and has_table leave no note.
  std::vector<std::string> asked;  // what the slave asked of the bank
};

void expect_exchanges(fake_bank& bank, const std::vector<exchange>& exchanges) {
  for (const exchange& e : exchanges) {
    SCOPED_TRACE(e.name);
    bank.asked.clear();
    // Compared as hex text, so a mismatch prints as a readable frame and silence is the empty
    // string.
    EXPECT_EQ(hex(answer_request(bank, with_crc(e.request))),
              e.answer.empty() ? "" : hex(with_crc(e.answer)));
    EXPECT_EQ(bank.asked, e.asked);
  }
}

TEST(slave, reads_each_table_packing_bits_and_words) {
  fake_bank bank = device_bank();
  std::vector<std::uint8_t> most_registers{1, 4, 250};
  for (int k = 0; k < 125; ++k) most_registers.insert(most_registers.end(), {0x00, 0x1E});
  std::vector<std::uint8_t> most_bits{1, 1, 250};
  most_bits.resize(253, 0);
  most_bits[3] = 0xCD;  // the table's first ten coils, the rest 0
  most_bits[4] = 0x01;
  // Growing adds zeros behind the ten coils, so the shorter reads below still see the same values.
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

TEST(slave, answers_exceptions_where_a_device_gives_them) {
  fake_bank bank = device_bank();
  // An exception repeats the function with its high bit set, 3 becoming 0x83, followed by one
  // code. An empty last list means the bank was not asked to read or write: 0xFFFF plus 2
  // registers would end past 65535, while address 11 is a valid number that only the bank can
  // refuse. The write rows with a quantity of 124, 0 or 1969 carry a byte count of 0 and no data,
  // and still get code 3.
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

// Every function of the table that reads or writes no table is illegal for this slave, at the
// length its request has; so is a table's function when the unit lacks the table.
TEST(slave, answers_01_to_the_other_functions_whatever_their_length) {
  fake_bank bank = device_bank();
  // Requests run from 2 to 13 bytes before the CRC. The last row is a read cut to four bytes: unit
  // 2 has no holding registers, so code 1 comes before any objection to the length.
  expect_exchanges(
      bank, {
                {"07 read exception status", {1, 0x07}, {1, 0x87, 1}, {}},
                {"08 diagnostics", {1, 0x08, 0x00, 0x00, 0xA5, 0x37}, {1, 0x88, 1}, {}},
                {"11 get comm event counter", {1, 0x0B}, {1, 0x8B, 1}, {}},
                {"12 get comm event log", {1, 0x0C}, {1, 0x8C, 1}, {}},
                {"17 report server id", {1, 0x11}, {1, 0x91, 1}, {}},
                {"20 read file record",
                 {1, 0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02},
                 {1, 0x94, 1},
                 {}},
                {"21 write file record",
                 {1, 0x15, 0x09, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x01, 0xAF, 0x04},
                 {1, 0x95, 1},
                 {}},
                {"22 mask write register",
                 {1, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
                 {1, 0x96, 1},
                 {}},
                {"23 read/write multiple registers",
                 {1, 0x17, 0x00, 0x03, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0xFF},
                 {1, 0x97, 1},
                 {}},
                {"24 read fifo queue", {1, 0x18, 0x04, 0xDE}, {1, 0x98, 1}, {}},
                {"43/14 read device identification", {1, 0x2B, 0x0E, 0x01, 0x00}, {1, 0xAB, 1}, {}},
                {"a table's read of another length, to a unit without the table",
                 {2, 3, 0, 0},
                 {2, 0x83, 1},
                 {}},
            });
}

TEST(slave, stays_silent_to_a_bad_crc_another_unit_and_a_read_of_another_length) {
  fake_bank bank = device_bank();
  bytes bad_crc = with_crc({1, 3, 0, 0, 0, 1});
  bad_crc.back() ^= 0xFF;
  // The reads of odd length go to unit 1, which has the table, and get silence; the same fault
  // towards a unit without the table gets code 1 instead. The write names one register and 2 data
  // bytes but carries 3.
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
  // The notes are not cleared in the loop, so this covers every request above.
  EXPECT_TRUE(bank.asked.empty());
}

TEST(slave, writes_reach_the_bank_one_value_a_word_and_echo) {
  fake_bank bank = device_bank();
  // A write of several values is answered with unit, function, address and quantity, its first six
  // bytes. The copy is cut, not the caller's request.
  const auto echo = [](bytes request) {
    request.resize(6);
    return request;
  };
  // 0x0B gives coils 1,1,0,1,0,0,0,0 and 0x02 gives 0,1: ten values, lowest bit first.
  const bytes write_coils{1, 15, 0, 0, 0, 10, 2, 0x0B, 0x02};
  const bytes write_registers{1, 16, 0, 2, 0, 2, 4, 0x00, 0x02, 0x00, 0x03};
  // The rows depend on their order. After coil 4 is set, the first eight read 1,0,1,1,1,0,1,1,
  // which is 0xDD. The refused last write offers 1 and 1001: register 0 stays 0 even though 1
  // alone would fit the bound of 1000.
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
