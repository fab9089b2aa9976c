#pragma once

#include <string>
#include <string_view>

namespace rtusim {

// The text a device logs in with: "*product#code#parser*", sent without terminator.
std::string build_login_text(std::string_view product, std::string_view code,
                             std::string_view parser);

// The login text as it may be shown: the authentication code is a secret, so a non-empty one
// becomes "<redacted>".
std::string redacted_login_text(std::string_view product, std::string_view code,
                                std::string_view parser);

}  // namespace rtusim
