/*
 * Spreads a program's work over copies of itself run as child processes, and gathers the JSON
 * figures each one writes. worker_pool::start gives each worker a figures file in a private
 * folder; supervise then polls the processes, passes a stop on to them and copies their files into
 * latest_, which mutex_ guards. The destructor stops workers that still run and removes the
 * folder. The free functions prepare the workers' arguments and read or add up their figures.
 */
#include "tools/common/workers.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "tools/common/input_file.h"

namespace rtusim::tools {

namespace {

// Also the pause between two polls while start or the destructor waits for workers to end.
constexpr auto reap_every = std::chrono::milliseconds(100);
constexpr int reaps_per_reading = 5;  // the figures are read twice a second
constexpr long most_workers = 1024;

// A folder of this user's alone for the workers' figures.
std::string make_private_folder(const std::string& program, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) {
    why = "no folder for temporary files: " + error.message();
    return "";
  }
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path folder = base / (program + "-workers-" + std::to_string(random()));
    // A false result without an error means the name is taken. That folder is never used, since it
    // may belong to another run; a new random name is tried instead, up to 16 in all.
    if (!fs::create_directory(folder, error)) {
      if (error) break;
      continue;  // there already
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    if (!error) return folder.string();
    break;
  }
  // When all 16 names were taken, error is clear and the message ends without a reason.
  why = "cannot make a folder in " + base.string() + (error ? ": " + error.message() : "");
  return "";
}

}  // namespace

// Gives the parent's arguments without the listed options, for passing on to workers. With
// "--workers" listed as taking a value, "--workers 4 a" and "--workers=4 a" both leave just "a".
// The program's own path is skipped as well; start puts it back in front.
std::vector<std::string> arguments_without(int argc, const char* const* argv,
                                           std::span<const parent_option> options) {
  std::vector<std::string> kept;
  for (int k = 1; k < argc; ++k) {
    const std::string_view argument = argv[k];
    bool dropped = false;
    for (const parent_option& option : options) {
      if (argument == option.name) {
        // The value is the next argument and goes too. If the option came last, k merely passes
        // argc and the loop ends.
        if (option.takes_value) ++k;
        dropped = true;
        break;
      }
      // The '=' must follow the name directly, so a longer option that begins with the same
      // letters is kept. The size test comes first to keep the index in range.
      if (option.takes_value && argument.size() > option.name.size() &&
          argument.starts_with(option.name) && argument[option.name.size()] == '=') {
        dropped = true;
        break;
      }
    }
    if (!dropped) kept.emplace_back(argument);
  }
  return kept;
}

bool option_given(int argc, const char* const* argv, std::string_view name) {
  for (int k = 1; k < argc; ++k) {
    const std::string_view argument = argv[k];
    if (argument == name || (argument.size() > name.size() && argument.starts_with(name) &&
                             argument[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

// Sets workers to 0 for "auto", and leaves it untouched when the text is refused.
std::string read_workers_option(std::string_view text, long& workers) {
  if (text == "auto") {
    workers = 0;
    return "";
  }
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "4x" parses as 4 and is refused only
  // because end is not the end of the text.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > most_workers) {
    return "not a count from 1 to " + std::to_string(most_workers) + ", nor auto";
  }
  workers = value;
  return "";
}

// Rounds up: 250 in all at 100 per process gives (250 + 99) / 100 = 3. A total of 0 still gives
// one process, and a per_process of 0 or less is caught before the division.
long processes_for(long total, long per_process) {
  if (per_process <= 0) return most_workers;
  return std::max(1L, (total + per_process - 1) / per_process);
}

std::unique_ptr<worker_pool> worker_pool::start(const std::string& program,
                                                const std::vector<worker>& workers) {
  std::string why;
  const std::string self = platform::own_program_path();
  if (self.empty()) {
    std::fprintf(stderr, "%s: --workers: this program cannot find its own file\n", program.c_str());
    return nullptr;
  }
  const std::string folder = make_private_folder(program, why);
  if (folder.empty()) {
    std::fprintf(stderr, "%s: --workers: %s\n", program.c_str(), why.c_str());
    return nullptr;
  }
  // From here the pool owns the folder, so a return without the pool removes it through the
  // destructor.
  std::unique_ptr<worker_pool> pool(new worker_pool(program, folder));
  // The workers start with the stop signals blocked, as this process has them from here on: one
  // that comes while a worker starts waits until its run loop takes it.
  platform::block_stop_signals();
  for (std::size_t k = 0; k < workers.size(); ++k) {
    running& r = pool->workers_.emplace_back();
    r.figures_path = folder + "/worker-" + std::to_string(k) + ".json";
    r.holds = workers[k].holds;
    std::vector<std::string> args{self};
    args.insert(args.end(), workers[k].arguments.begin(), workers[k].arguments.end());
    args.insert(args.end(), {"--worker", "--summary-json", r.figures_path});
    r.process = platform::start_worker(args, workers[k].environment, why);
    if (r.process < 0) {
      std::fprintf(stderr, "%s: cannot start worker %zu: %s\n", program.c_str(), k, why.c_str());
      // This entry has no process behind it and must go before the others are asked to stop and
      // polled.
      pool->workers_.pop_back();
      // All are asked to stop before any is waited for, so they wind down side by side. Passing
      // true to reap keeps a non-zero exit from being reported as a death.
      for (running& started : pool->workers_) platform::ask_worker_to_stop(started.process);
      bool died = false;
      while (pool->reap(true, died)) std::this_thread::sleep_for(reap_every);
      return nullptr;
    }
  }
  // One slot for each worker, empty until its first figures are read; read_figures relies on this
  // size.
  pool->latest_.resize(pool->workers_.size());
  return pool;
}

worker_pool::~worker_pool() {
  // Workers left running (the parent ends before it supervised them) are stopped, not orphaned.
  bool any_running = false;
  for (const running& r : workers_) {
    if (!r.ended) {
      platform::ask_worker_to_stop(r.process);
      any_running = true;
    }
  }
  bool died = false;
  // At most 100 turns of 100 ms, so a worker that will not stop holds the parent for about ten
  // seconds. The folder is removed after that in either case.
  for (int turn = 0; any_running && turn < 100; ++turn) {
    any_running = reap(true, died);
    if (any_running) std::this_thread::sleep_for(reap_every);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> worker_pool::latest() const {
  const std::lock_guard lock(mutex_);
  return latest_;
}

// The files are read without the lock, which is held just for the moves, so a slow disk does not
// hold up latest().
void worker_pool::read_figures() {
  std::vector<std::string> read(workers_.size());
  for (std::size_t k = 0; k < workers_.size(); ++k) {
    // A worker replaces its file whole: what is read is the old figures or the new.
    input_text file = read_input_file(workers_[k].figures_path, data_file_limit);
    if (file.error.empty()) read[k] = std::move(file.text);
  }
  const std::lock_guard lock(mutex_);
  for (std::size_t k = 0; k < read.size(); ++k) {
    // A file that is missing, unreadable or empty leaves the worker's previous figures in place.
    if (!read[k].empty()) latest_[k] = std::move(read[k]);
  }
}

// Polls the workers not yet known to have ended and returns whether one still runs. died is set on
// a death but never cleared, so the caller must start it at false.
bool worker_pool::reap(bool stop_passed, bool& died) {
  bool any_running = false;
  for (std::size_t k = 0; k < workers_.size(); ++k) {
    running& r = workers_[k];
    // An ended worker is not polled again, so its death is reported once.
    if (r.ended) continue;
    const platform::worker_end end = platform::poll_worker(r.process);
    if (!end.ended) {
      any_running = true;
      continue;
    }
    r.ended = true;
    // An end by signal counts as a death even after a stop; a non-zero exit code counts only
    // before one.
    if (end.by_signal || (!stop_passed && end.code != 0)) {
      died = true;
      std::fprintf(stderr, "%s: worker %zu of %zu (process %ld, %s) died: %s\n", program_.c_str(),
                   k, workers_.size(), r.process, r.holds.c_str(),
                   platform::worker_end_text(end).c_str());
    }
  }
  return any_running;
}

worker_pool::outcome worker_pool::supervise(
    const run_settings& settings,
    const std::function<std::string(const std::vector<std::string>&, double)>& status) {
  outcome result;
  run_loop loop;
  boost::asio::io_context watch{1};
  std::atomic<bool> stop_passed{false};
  std::atomic<bool> died{false};
  boost::asio::steady_timer timer(watch);
  int turn = 0;
  // A std::function, so that the handler can start the next wait by calling it. It captures locals
  // by reference, so they must outlive the loop.
  std::function<void()> keep_watching = [&] {
    timer.expires_after(reap_every);
    timer.async_wait([&](const boost::system::error_code& e) {
      if (e) return;
      bool died_now = false;
      const bool any_running = reap(stop_passed, died_now);
      if (died_now) died = true;
      // Every fifth turn of 100 ms, and also on the turn that finds no worker running, to take the
      // final figures.
      if (++turn % reaps_per_reading == 0 || !any_running) read_figures();
      // With no worker left the timer is not set again, and the watch loop runs out of work.
      if (any_running) keep_watching();
    });
  };
  keep_watching();
  const auto pass_on = [this, &stop_passed] {
    // Set before the workers are asked, so that one that ends at once with a non-zero code is not
    // taken for dead.
    stop_passed = true;
    for (const running& r : workers_) {
      if (!r.ended) platform::ask_worker_to_stop(r.process);
    }
  };
  boost::asio::io_context* loops[] = {&watch};
  run_hooks hooks{.stop = pass_on, .end_at_once = pass_on};
  if (status) hooks.status = [&](double seconds) { return status(latest(), seconds); };
  const run_end end = loop.run(loops, hooks, settings);
  // Read once more, as workers may have written since the last reading.
  read_figures();
  result.summaries = latest();
  result.worker_died = died;
  result.at_once = end.at_once;
  return result;
}

void add_worker_series(const std::vector<std::string>& summaries, time_series& series) {
  for (const std::string& text : summaries) {
    const nlohmann::ordered_json summary = nlohmann::ordered_json::parse(text, nullptr, false);
    // A worker that left no figures, or figures without a series, adds nothing and does not stop
    // the rest.
    if (summary.is_discarded() || !summary.contains("series")) continue;
    std::string why;
    read_series_json(summary["series"], series, why);
  }
}

// Puts the gauges under "now", replacing one already there: a gauge "links" of 3 gives "now":
// {"links": 3}. The text must hold a JSON object. Plain json sorts its keys, so the figures come
// out in alphabetical order.
std::string with_gauges(std::string_view summary_json,
                        std::initializer_list<std::pair<const char*, std::uint64_t>> gauges) {
  nlohmann::json figures = nlohmann::json::parse(summary_json, nullptr, false);
  nlohmann::json now = nlohmann::json::object();
  for (const auto& [name, value] : gauges) now[name] = value;
  figures["now"] = now;
  return figures.dump(2) + "\n";
}

// Gives 0 whenever the gauge cannot be had: for the empty text of a worker that has not reported
// yet, a missing "now" or name, or a value that is negative or not whole.
std::uint64_t gauge_of(std::string_view figures, const char* name) {
  const nlohmann::json read = nlohmann::json::parse(figures, nullptr, false);
  if (!read.is_object() || !read.contains("now")) return 0;
  const nlohmann::json& now = read["now"];
  return now.contains(name) && now[name].is_number_unsigned() ? now[name].get<std::uint64_t>() : 0;
}

figures_ticker::figures_ticker(boost::asio::io_context& context, std::function<void()> write)
    : timer_(context), write_(std::move(write)) {
  arm();
}

// The next wait starts after write_ returns, so two writes never overlap and the period is a
// second plus the time of the write. A cancelled wait ends the chain.
void figures_ticker::arm() {
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([this](const boost::system::error_code& e) {
    if (e) return;
    write_();
    arm();
  });
}

}  // namespace rtusim::tools
