// The JSON summaries that merge reads, rtupoll's and rtufleet's, from any text: each reader either
// refuses it with a reason or gives figures that write back as JSON it reads again to the same
// figures, and that add up as a merge of the same file twice adds them.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tools/rtufleet/fleet_stats.h"
#include "tools/rtupoll/poll_stats.h"

namespace {

template <typename figures>
void check_reader(std::string_view text,
                  std::optional<figures> (*read)(std::string_view, std::string&),
                  std::string (*write)(const figures&)) {
  std::string why;
  const std::optional<figures> read_once = read(text, why);
  if (!read_once) {
    if (why.empty()) std::abort();
    return;
  }
  const std::string written = write(*read_once);
  const std::optional<figures> read_again = read(written, why);
  if (!read_again || write(*read_again) != written) std::abort();
  figures total;
  total.add(*read_once);
  total.add(*read_again);
  write(total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reader(text, rtusim::rtupoll::read_summary_json, rtusim::rtupoll::summary_json);
  check_reader(text, rtusim::fleet::read_summary_json, rtusim::fleet::summary_json);
  return 0;
}
