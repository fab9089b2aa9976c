/*
 * Builds a device's login text and reads one back from the front of a stream. Reading checks the
 * opening asterisk, then the closing one and the length limit, then the two separators. Length and
 * fields are set only after every check has passed, so any other status leaves them zero and
 * empty.
 */
#include "link/login.h"

#include <algorithm>

namespace rtusim::link {

std::string build_login_text(std::string_view product, std::string_view code,
                             std::string_view parser) {
  std::string text;
  text.reserve(product.size() + code.size() + parser.size() + 4);
  text += '*';
  text += product;
  text += '#';
  text += code;
  text += '#';
  text += parser;
  text += '*';
  return text;
}

std::string redacted_login_text(std::string_view product, std::string_view code,
                                std::string_view parser) {
  return build_login_text(product, code.empty() ? "" : "<redacted>", parser);
}

device_login read_login(std::string_view stream) {
  device_login login;
  if (stream.empty()) return login;
  if (stream[0] != '*') {
    login.status = login_status::malformed;
    return login;
  }
  const std::size_t close = stream.find('*', 1);
  if (close == std::string_view::npos) {
    // Without a closing asterisk, 1023 bytes may still become a login, but 1024 cannot.
    login.status =
        stream.size() >= max_login_length ? login_status::too_long : login_status::incomplete;
    return login;
  }
  if (close + 1 > max_login_length) {
    login.status = login_status::too_long;
    return login;
  }
  // For "*p#c#r*", close is 6 and the separators stand at 1 and 3 of "p#c#r", so length is 7.
  const std::string_view fields = stream.substr(1, close - 1);
  const std::size_t first = fields.find('#');
  const std::size_t second = first == std::string_view::npos ? first : fields.find('#', first + 1);
  if (second == std::string_view::npos || fields.find('#', second + 1) != std::string_view::npos) {
    login.status = login_status::malformed;
    return login;
  }
  login.status = login_status::complete;
  login.length = close + 1;
  login.product = fields.substr(0, first);
  login.code = fields.substr(first + 1, second - first - 1);
  login.parser = fields.substr(second + 1);
  return login;
}

bool codes_match(std::string_view given, std::string_view expected) {
  const std::size_t length = std::max(given.size(), expected.size());
  // Unequal lengths count as a difference at once, since the zero padding below would otherwise
  // match a code that ends in zero bytes.
  unsigned difference = given.size() == expected.size() ? 0U : 1U;
  for (std::size_t k = 0; k < length; ++k) {
    const auto a = static_cast<unsigned char>(k < given.size() ? given[k] : 0);
    const auto b = static_cast<unsigned char>(k < expected.size() ? expected[k] : 0);
    difference |= a ^ b;
  }
  return difference == 0;
}

}  // namespace rtusim::link
