#include "tools/rtufleet/profile/gateway.h"

#include "link/login.h"

namespace rtusim::profile {

std::string registration_text(const gateway_settings& gateway, std::string_view id,
                              std::string_view auth, std::string_view parser, long number) {
  if (!gateway.registration) return link::build_login_text(id, auth, parser);
  const std::string& pattern = *gateway.registration;
  std::string text;
  for (std::size_t k = 0; k < pattern.size();) {
    const auto fill = [&](std::string_view name, std::string_view value) {
      if (pattern.compare(k, name.size(), name) != 0) return false;
      text += value;
      k += name.size();
      return true;
    };
    if (fill("{id}", id) || fill("{auth}", auth) || fill("{parser}", parser) ||
        fill("{n}", std::to_string(number))) {
      continue;
    }
    text += pattern[k++];
  }
  return text;
}

}  // namespace rtusim::profile
