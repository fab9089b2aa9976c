#include "modbus/identity.h"

#include <algorithm>

#include "modbus/crc16.h"
#include "modbus/frames.h"

namespace rtusim::modbus {

namespace {

constexpr std::uint8_t report_server_id = 0x11;
constexpr std::uint8_t device_identification = 0x2B;
constexpr std::uint8_t individual_access = 4;
constexpr std::size_t max_pdu = 253;
constexpr std::size_t answer_header = 7;  // function, MEI type, code, conformity, more, next, count

// The conformity level: the highest category the unit has objects of, with 0x80 as every unit
// also takes individual access.
std::uint8_t conformity_of(const device_identity& identity) {
  const std::uint8_t highest = identity.objects.back().id;
  const std::uint8_t level = highest >= object_id::first_extended        ? 3
                             : highest > object_id::major_minor_revision ? 2
                                                                         : 1;
  return static_cast<std::uint8_t>(0x80U | level);
}

// The last object id of the stream a read device id code asks for.
std::uint8_t stream_end(std::uint8_t code) {
  switch (code) {
    case 1:
      return object_id::major_minor_revision;
    case 2:
      return object_id::last_regular;
    default:
      return 0xFF;
  }
}

void append_object(std::vector<std::uint8_t>& frame, const identity_object& object) {
  frame.push_back(object.id);
  frame.push_back(static_cast<std::uint8_t>(object.value.size()));
  frame.insert(frame.end(), object.value.begin(), object.value.end());
}

}  // namespace

std::vector<std::uint8_t> report_server_id_response(std::uint8_t unit,
                                                    const device_identity& identity) {
  const std::size_t count = identity.server_id.size() + 1 + identity.additional_data.size();
  // Made at its full size at once: gcc 12 takes a vector grown from three bytes for a
  // three-byte array in Release builds and warns of a write past it.
  std::vector<std::uint8_t> frame;
  frame.reserve(3 + count + 2);
  frame.push_back(unit);
  frame.push_back(report_server_id);
  frame.push_back(static_cast<std::uint8_t>(count));
  frame.insert(frame.end(), identity.server_id.begin(), identity.server_id.end());
  frame.push_back(identity.running ? 0xFF : 0x00);
  frame.insert(frame.end(), identity.additional_data.begin(), identity.additional_data.end());
  put_crc(frame);
  return frame;
}

std::vector<std::uint8_t> device_identification_response(const device_identity& identity,
                                                         std::span<const std::uint8_t> request) {
  const std::uint8_t unit = request[0];
  const std::uint8_t code = request[3];
  const std::uint8_t asked = request[4];
  if (code < 1 || code > individual_access) {
    return exception_response(unit, device_identification, exception_code::illegal_data_value);
  }
  const auto& objects = identity.objects;
  const auto by_id = [](const identity_object& o, std::uint8_t id) { return o.id < id; };
  auto first = std::lower_bound(objects.begin(), objects.end(), asked, by_id);
  const bool known = first != objects.end() && first->id == asked;
  auto end = objects.end();
  if (code == individual_access) {
    if (!known) {
      return exception_response(unit, device_identification, exception_code::illegal_data_address);
    }
    end = first + 1;
  } else {
    end = std::upper_bound(objects.begin(), objects.end(), stream_end(code),
                           [](std::uint8_t id, const identity_object& o) { return id < o.id; });
    // An id the stream does not hold starts it again from its first object.
    if (!known || first >= end) first = objects.begin();
  }
  std::vector<std::uint8_t> frame{
      unit, device_identification, 0x0E, code, conformity_of(identity), 0x00, 0x00, 0x00};
  std::size_t room = max_pdu - answer_header;
  auto next = first;
  for (; next != end && 2 + next->value.size() <= room; ++next) {
    room -= 2 + next->value.size();
    append_object(frame, *next);
  }
  if (next != end) {
    frame[5] = 0xFF;
    frame[6] = next->id;
  }
  frame[7] = static_cast<std::uint8_t>(next - first);
  put_crc(frame);
  return frame;
}

}  // namespace rtusim::modbus
