#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rtusim::rtupoll {

inline constexpr std::size_t max_login_length = 1024;

enum class login_status { incomplete, complete, malformed, too_long };

struct device_login {
  login_status status = login_status::incomplete;
  std::size_t length = 0;  // bytes the login takes from the front of the stream, once complete
  std::string product;
  std::string code;
  std::string parser;
};

// Reads a login text "*PRODUCT#CODE#PARSER*" at the front of the stream: the three fields between
// the asterisks, split at the two '#'. Anything else, or no closing '*' within max_login_length
// bytes, is refused.
device_login read_login(std::string_view stream);

// Compares two codes in a time that does not depend on where they first differ.
bool codes_match(std::string_view given, std::string_view expected);

}  // namespace rtusim::rtupoll
