/*
 * Turns a profile's gateway settings into what a device's session needs: its registration text,
 * its heartbeat and restart timing, and a listen address read from text. session_settings_of takes
 * the registration text already filled in.
 */
#include "tools/rtufleet/profile/gateway.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "link/login.h"
#include "tools/rtufleet/servers.h"

namespace rtusim::profile {

std::string registration_text(const gateway_settings& gateway, std::string_view id,
                              std::string_view auth, std::string_view parser, long number) {
  if (!gateway.registration) return link::build_login_text(id, auth, parser);
  const std::string& pattern = *gateway.registration;
  std::string text;
  for (std::size_t k = 0; k < pattern.size();) {
    const auto fill = [&](std::string_view name, std::string_view value) {
      // On a match k moves past the name, so a value put in is not scanned again: "{id}-{n}" with
      // id A1 and number 7 gives "A1-7".
      if (pattern.compare(k, name.size(), name) != 0) return false;
      text += value;
      k += name.size();
      return true;
    };
    if (fill("{id}", id) || fill("{auth}", auth) || fill("{parser}", parser) ||
        fill("{n}", std::to_string(number))) {
      continue;
    }
    // A brace that starts none of the four names is copied as it stands.
    text += pattern[k++];
  }
  return text;
}

session::session_settings session_settings_of(const gateway_settings& gateway, int heartbeat_s,
                                              std::string_view registration, link::framing framing,
                                              work_mode mode) {
  session::session_settings settings;
  settings.framing = framing;
  const bool server = mode == work_mode::server;
  // Setting heartbeat_s alone is enough to keep the session's default heartbeat bytes in server
  // mode.
  if (server && !gateway.heartbeat && !gateway.heartbeat_s) settings.heartbeat.clear();
  if (gateway.heartbeat) {
    settings.heartbeat =
        std::vector<std::uint8_t>(gateway.heartbeat->begin(), gateway.heartbeat->end());
  }
  settings.heartbeat_period = std::chrono::seconds(gateway.heartbeat_s.value_or(heartbeat_s));
  settings.fixed_heartbeat = gateway.heartbeat_when == heartbeat_mode::fixed;
  if (gateway.restart_after_s)
    settings.restart_after = std::chrono::seconds(*gateway.restart_after_s);
  if (gateway.registration_when != registration_mode::once && (!server || gateway.registration)) {
    settings.before_each_answer =
        std::vector<std::uint8_t>(registration.begin(), registration.end());
  }
  return settings;
}

std::string read_listen_address(std::string_view text, listen_address& address) {
  fleet::server_address read;
  if (std::string why = fleet::read_server_address(text, read); !why.empty()) return why;
  // The address changes only after a good read, and only in host and port.
  address.host = std::move(read.host);
  address.port = read.port;
  return "";
}

}  // namespace rtusim::profile
