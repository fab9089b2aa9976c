#pragma once

#include <string>

#include "tools/rtufleet/profile/profile.h"

namespace rtusim::profile {

// Reads a profile file (TOML) and the profiles and CSV files it names, relative to its folder.
// Returns an empty text when it is good, else what is wrong, as "FILE:LINE: KEY: expected ...".
std::string load_fleet_profile(const std::string& path, fleet_profile& loaded);

// The profile of device number n: the last [[devices]] range that holds it, else the file's own.
const device_profile& profile_of(const fleet_profile& fleet, long number);

}  // namespace rtusim::profile
