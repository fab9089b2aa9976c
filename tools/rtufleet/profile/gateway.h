#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/device_session.h"
#include "tools/rtufleet/profile/profile.h"
#include "tools/rtufleet/timed_output.h"

namespace rtusim::profile {

// The registration text of a device: the template with {id}, {auth}, {parser} and {n} (the device
// number) filled in; without a template, the login text *id#auth#parser*.
std::string registration_text(const gateway_settings& gateway, std::string_view id,
                              std::string_view auth, std::string_view parser, long number);

// What the session of a device behind the gateway sends besides its answers: the gateway's
// heartbeat (on heartbeat_s without one of its own), its restart, and the registration in front of
// every answer when it goes there.
session::session_settings session_settings_of(const gateway_settings& gateway, int heartbeat_s,
                                              std::string_view registration);

// An answer as it comes off a serial line: each byte takes bits_per_byte / baud seconds (9600 8N1:
// about 1.04 ms), and the gateway sends what it has gathered every packing_bytes bytes, each piece
// once its last byte is in. Without a packing limit the whole answer is one piece.
std::vector<fleet::timed_piece> serial_pieces(const serial_line& line,
                                              std::span<const std::uint8_t> answer);

// Pieces as they come off a serial line: each piece's bytes are timed as an answer's, and its own
// pause comes in front of the first of them (a delay, or a gap between parts of an answer that a
// fault split).
std::vector<fleet::timed_piece> serial_pieces(const serial_line& line,
                                              std::vector<fleet::timed_piece> pieces);

}  // namespace rtusim::profile
