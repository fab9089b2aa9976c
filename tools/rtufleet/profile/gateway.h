#pragma once

#include <string>
#include <string_view>

#include "session/device_session.h"
#include "tools/rtufleet/profile/profile.h"

namespace rtusim::profile {

// The registration text of a device: the template with {id}, {auth}, {parser} and {n} (the device
// number) filled in; without a template, the login text *id#auth#parser*.
std::string registration_text(const gateway_settings& gateway, std::string_view id,
                              std::string_view auth, std::string_view parser, long number);

// What the session of a device behind the gateway sends besides its answers: the gateway's
// heartbeat (on heartbeat_s without one of its own), its restart, and the registration in front of
// every answer when it goes there; and how its requests and answers are framed. In server mode
// the heartbeat and the registration go only where the gateway sets them.
session::session_settings session_settings_of(const gateway_settings& gateway, int heartbeat_s,
                                              std::string_view registration,
                                              link::framing framing = link::framing::rtu,
                                              work_mode mode = work_mode::client);

// "HOST:PORT" (a port from 1 to 65535) into address; the reason it is not one, or "".
std::string read_listen_address(std::string_view text, listen_address& address);

}  // namespace rtusim::profile
