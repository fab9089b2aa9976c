#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/common/run_loop.h"
#include "tools/common/series.h"

namespace rtusim::tools {

// The exit status of a run one of whose workers died.
inline constexpr int worker_died_status = 3;

// An option of the parent's command line that its workers are not given as it is: the parent
// gives each worker a value of its own, or none.
struct parent_option {
  std::string_view name;  // "--source"
  bool takes_value = true;
};

// The arguments after the program's name without the options named, whether given as
// "--name value" or "--name=value".
std::vector<std::string> arguments_without(int argc, const char* const* argv,
                                           std::span<const parent_option> options);

// Whether the option is on the command line, as "--name value" or "--name=value".
bool option_given(int argc, const char* const* argv, std::string_view name);

// Reads --workers' text: a count from 1 to 1024, or "auto" (given back as 0). Returns an empty
// text when it is good, else what is wrong.
std::string read_workers_option(std::string_view text, long& workers);

// The count of processes of at most per_process each that hold total between them.
long processes_for(long total, long per_process);

// One worker to start: what it is given beyond the parent's own environment, and what it plays,
// for the report of its end ("devices 1-500").
struct worker {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "NAME=value": the secrets, which ps does not show there
  std::string holds;
};

// The workers of one run: processes of this same program, each writing its JSON figures to a file
// of its own once a second (with --worker) and its summary there at its end.
class worker_pool {
 public:
  // Starts each worker as this program with its arguments and "--worker --summary-json FILE".
  // Null when one cannot be started (the ones started are stopped again), said on standard error.
  static std::unique_ptr<worker_pool> start(const std::string& program,
                                            const std::vector<worker>& workers);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  std::size_t size() const { return workers_.size(); }

  // The latest JSON figures of each worker, empty for one that wrote none yet; from any thread.
  std::vector<std::string> latest() const;

  struct outcome {
    std::vector<std::string> summaries;  // each worker's last JSON figures, empty for none
    bool worker_died = false;
    bool at_once = false;  // a second signal ended the run
  };

  // Watches the workers until each has ended. The first stop signal, or the end of the duration,
  // goes on to every worker as SIGTERM, and so does a second one; the status line, when status is
  // given, is made from the latest figures. A worker that ends before the run is told to end,
  // other than with status 0, or that a signal ends, died: it is said on standard error with how
  // it ended and what it held.
  outcome supervise(const run_settings& settings,
                    const std::function<std::string(const std::vector<std::string>& latest,
                                                    double seconds)>& status);

 private:
  struct running {
    long process = -1;
    std::string figures_path;
    std::string holds;
    bool ended = false;
  };
  worker_pool(std::string program, std::string folder)
      : program_(std::move(program)), folder_(std::move(folder)) {}
  void read_figures();
  // Waits for the workers that have ended; true while one still runs.
  bool reap(bool stop_passed, bool& died);

  std::string program_;
  std::string folder_;
  std::vector<running> workers_;
  mutable std::mutex mutex_;
  std::vector<std::string> latest_;
};

// Adds the series each worker's last summary carries to series, second by second.
void add_worker_series(const std::vector<std::string>& summaries, time_series& series);

// A worker's JSON figures with the gauges of now beside its counters, under "now".
std::string with_gauges(std::string_view summary_json,
                        std::initializer_list<std::pair<const char*, std::uint64_t>> gauges);

// A gauge of a worker's JSON figures; 0 when it is not there.
std::uint64_t gauge_of(std::string_view figures, const char* name);

// In a worker: calls write once a second on the context, until the context stops.
class figures_ticker {
 public:
  figures_ticker(boost::asio::io_context& context, std::function<void()> write);

 private:
  void arm();

  boost::asio::steady_timer timer_;
  std::function<void()> write_;
};

}  // namespace rtusim::tools
