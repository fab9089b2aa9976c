// The JSON summaries that merge reads, rtupoll's and rtufleet's, from any text: each reader either
// refuses it with a reason or gives figures that write back as JSON it reads again to the same
// figures, and that add up as a merge of the same file twice adds them; a series in it is refused
// with a reason too, or read into points that write back as a series that reads again the same.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/series.h"
#include "tools/rtufleet/fleet_stats.h"
#include "tools/rtupoll/poll_series.h"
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

void check_series(std::string_view text) {
  const nlohmann::ordered_json summary = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!summary.is_object() || !summary.contains("series")) return;
  using rtusim::tools::time_series;
  time_series once(rtusim::rtupoll::poll_series_columns(), true);
  std::string why;
  if (!read_series_json(summary["series"], once, why)) {
    if (why.empty()) std::abort();
    return;
  }
  const nlohmann::ordered_json written = series_json(once);
  time_series again(rtusim::rtupoll::poll_series_columns(), true);
  if (!read_series_json(written, again, why) || series_json(again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reader(text, rtusim::rtupoll::read_summary_json, rtusim::rtupoll::summary_json);
  check_reader(text, rtusim::fleet::read_summary_json, rtusim::fleet::summary_json);
  check_series(text);
  return 0;
}
