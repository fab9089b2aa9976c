// A server's reading of logins and replies on any bytes: no read past the input, lengths within it,
// a login's fields put back together give the login, and a good answer's values can be decoded.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "link/login.h"
#include "link/reply.h"
#include "modbus/crc16.h"
#include "modbus/master.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto login = rtusim::link::read_login(text);
  if (login.status == rtusim::link::login_status::complete) {
    const std::string rebuilt =
        rtusim::link::build_login_text(login.product, login.code, login.parser);
    if (login.length != rebuilt.size() || text.substr(0, login.length) != rebuilt) std::abort();
    if (login.length > rtusim::link::max_login_length) std::abort();
  }

  if (size < 6) return 0;
  const auto request = rtusim::modbus::make_read_request(
      data[0], data[1], 0, static_cast<std::uint16_t>(data[2] << 8 | data[3]));
  const std::span<const std::uint8_t> stream(data + 4, size - 4);
  const auto reply = rtusim::link::read_reply(request, stream);
  if (reply.length > stream.size()) std::abort();
  if ((reply.kind == rtusim::link::reply_kind::incomplete) != (reply.length == 0)) std::abort();
  if (reply.kind == rtusim::link::reply_kind::answer &&
      reply.status == rtusim::modbus::answer_status::good) {
    const auto frame = stream.first(reply.length);
    if (rtusim::modbus::crc16_modbus(frame.data(), frame.size()) != 0) std::abort();
    const auto values = rtusim::modbus::answer_values(request, frame);
    const bool asks_for_data = rtusim::modbus::response_byte_count(request) > 0;
    const std::size_t quantity = asks_for_data ? std::size_t{request[4]} << 8 | request[5] : 0;
    if (values.size() != quantity) std::abort();
  }
  return 0;
}
