#pragma once

namespace rtusim::test {

// The last messages of rtusim when the server closes the link in order: the receive's own error
// is 0 then, and the last message has no line end.
inline constexpr const char* closed_link_end =
    "connection closed by server.\n"
    "receive data from server failed, ret = -1, err = 0";

}  // namespace rtusim::test
