#pragma once

#include <string>
#include <string_view>

namespace rtusim::fleet {

// An id format is text with "{n}" where the device's number goes, or "{n:0W}" for the number
// padded with zeros to W digits (W from 1 to 20). Returns an empty text when the format is good,
// else what is wrong with it: no "{n}" at all (the ids would all be the same), another brace, or a
// character the login text cannot carry ('#' and '*' end its fields).
std::string id_format_error(std::string_view format);

// The id of device number n under a good format.
std::string format_device_id(std::string_view format, long number);

}  // namespace rtusim::fleet
