#include "support/frames.h"

#include "modbus/crc16.h"
#include "modbus/hex.h"

namespace rtusim::test {

std::string hex(const bytes& data) {
  std::string text;
  modbus::append_hex(text, data.data(), data.size());
  return text;
}

bytes with_crc(bytes frame) {
  modbus::put_crc(frame);
  return frame;
}

bytes joined(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

bytes part(const bytes& b, std::size_t from, std::size_t to) {
  return bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace rtusim::test
