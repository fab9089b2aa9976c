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
// every answer when it goes there.
session::session_settings session_settings_of(const gateway_settings& gateway, int heartbeat_s,
                                              std::string_view registration);

}  // namespace rtusim::profile
