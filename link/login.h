#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rtusim::link {

// The text a device logs in with: "*product#code#parser*", sent without terminator.
std::string build_login_text(std::string_view product, std::string_view code,
                             std::string_view parser);

// The login text as it may be shown: the authentication code is a secret, so a non-empty one
// becomes "<redacted>".
std::string redacted_login_text(std::string_view product, std::string_view code,
                                std::string_view parser);

// The longest login a server waits for; anything longer is refused.
inline constexpr std::size_t max_login_length = 1024;

enum class login_status { incomplete, complete, malformed, too_long };

struct device_login {
  login_status status = login_status::incomplete;
  std::size_t length = 0;  // bytes the login takes from the front of the stream, once complete
  std::string product;
  std::string code;
  std::string parser;
};

// Reads a login text at the front of the stream: the three fields between the asterisks, split at
// the two '#'. Anything else, or no closing '*' within max_login_length bytes, is refused.
device_login read_login(std::string_view stream);

// Compares two codes in a time that does not depend on where they first differ.
bool codes_match(std::string_view given, std::string_view expected);

}  // namespace rtusim::link
