#pragma once

#include <string>
#include <string_view>

#include "tools/rtufleet/profile/profile.h"

namespace rtusim::profile {

// The registration text of a device: the template with {id}, {auth}, {parser} and {n} (the device
// number) filled in; without a template, the login text *id#auth#parser*.
std::string registration_text(const gateway_settings& gateway, std::string_view id,
                              std::string_view auth, std::string_view parser, long number);

}  // namespace rtusim::profile
