/*
 * Answers Modbus requests from a profiled device's register map. append_answer turns the session's
 * time into seconds since origin, answer_request builds a short-lived bank for that instant, and
 * the slave code asks the bank for units, tables and values. The bank keeps no registers itself:
 * reads and writes go to the device_state it refers to, which outlives it.
 */
#include "tools/rtufleet/profile/answers.h"

#include <algorithm>
#include <chrono>

#include "modbus/slave.h"

namespace rtusim::profile {

namespace {

// A unit the profile lacks gives null, which has_unit and has_table turn into false; the other
// callers count on a unit already found.
const unit_map* unit_of(const device_profile& profile, std::uint8_t unit) {
  const auto found = std::find_if(profile.units.begin(), profile.units.end(),
                                  [unit](const unit_map& u) { return u.unit == unit; });
  return found == profile.units.end() ? nullptr : &*found;
}

// The device's register map at one instant of its clock.
class device_bank final : public modbus::register_bank {
 public:
  device_bank(device_state& device, double seconds) : device_(device), seconds_(seconds) {}

  bool has_unit(std::uint8_t unit) override { return unit_of(*device_.profile, unit) != nullptr; }

  bool has_table(std::uint8_t unit, table kind) override {
    const unit_map* found = unit_of(*device_.profile, unit);
    // table::none is ruled out before kind serves as an index into tables.
    return found != nullptr && kind != table::none &&
           found->tables[static_cast<std::size_t>(kind)].has_value();
  }

  bool holds(std::uint8_t unit, table kind, std::uint16_t address, std::size_t quantity) override {
    return table_holds(entries(unit, kind), address, quantity);
  }

  bool read(std::uint8_t unit, table kind, std::uint16_t address,
            std::span<std::uint16_t> out) override {
    return read_table(device_, entries(unit, kind), address, out, seconds_);
  }

  write_result write(std::uint8_t unit, table kind, std::uint16_t address,
                     std::span<const std::uint16_t> values) override {
    return write_table(device_, entries(unit, kind), address, values, seconds_);
  }

  const modbus::device_identity* identity(std::uint8_t unit) override {
    // The unit must be one has_unit accepted, since the pointer is dereferenced here.
    return &unit_of(*device_.profile, unit)->identity;
  }

 private:
  // The slave asks for a table only once has_table said the unit has it.
  const std::vector<map_entry>& entries(std::uint8_t unit, table kind) const {
    return *unit_of(*device_.profile, unit)->tables[static_cast<std::size_t>(kind)];
  }

  device_state& device_;
  double seconds_;
};

}  // namespace

std::vector<std::uint8_t> answer_request(device_state& device,
                                         std::span<const std::uint8_t> request, double seconds) {
  device_bank bank(device, seconds);
  return modbus::answer_request(bank, request);
}

void register_map_source::append_answer(std::span<const std::uint8_t> request,
                                        session::time_point now, std::vector<std::uint8_t>& into) {
  // A Modbus answer is at most 256 bytes: the copy is cheap.
  const std::vector<std::uint8_t> frame =
      answer_request(device_, request, std::chrono::duration<double>(now - origin_).count());
  // The answer goes behind whatever into already holds, so bytes put there earlier stay in front.
  into.insert(into.end(), frame.begin(), frame.end());
}

}  // namespace rtusim::profile
