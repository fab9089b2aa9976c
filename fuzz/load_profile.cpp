// The profile loader fed any text as a profile file, in a folder of its own that also holds
// values.csv for the profiles that replay one: it either says what is wrong or gives profiles from
// which every device's state can be made.

#include "tools/rtufleet/profile/load_profile.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/rtufleet/profile/register_map.h"

namespace {

namespace fs = std::filesystem;

// The folder, made once for the whole run and removed at its end.
const fs::path& folder() {
  static const struct made {
    fs::path path = fs::temp_directory_path() / ("rtusim-fuzz-profile-" + std::to_string(getpid()));
    made() {
      fs::create_directories(path);
      std::ofstream(path / "values.csv") << "time,a,b\n0,1,2\n1.5,3,-4\n10,5e3,0.25\n";
    }
    ~made() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } made;
  return made.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = (folder() / "profile.toml").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  rtusim::profile::fleet_profile loaded;
  const std::string why = rtusim::profile::load_fleet_profile(path, loaded);
  if (!why.empty()) return 0;
  rtusim::profile::make_device_state(loaded.base, 1, 1);
  for (const rtusim::profile::device_range& range : loaded.ranges) {
    rtusim::profile::make_device_state(range.profile, range.first, 1);
  }
  return 0;
}
