#include "tools/common/run_loop.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace rtusim::tools {

namespace {

using clock = std::chrono::steady_clock;

// Waits for one signal set again and again, calling the handler with each signal.
void keep_waiting(boost::asio::signal_set& signals, const std::function<void()>& handler) {
  signals.async_wait([&signals, &handler](const boost::system::error_code& e, int) {
    if (e) return;
    handler();
    keep_waiting(signals, handler);
  });
}

// Where NO_COLOR is set (to anything) or TERM is dumb, the status line takes no escape sequence.
bool plain_terminal_asked() {
  const char* term = std::getenv("TERM");
  return std::getenv("NO_COLOR") != nullptr ||
         (term != nullptr && std::string_view(term) == "dumb");
}

// The status line rewrites itself in place, once each tick: back to the line's start, the rest of
// the line cleared by an escape sequence or, on a plain terminal, by spaces over what the line
// before left.
void keep_ticking(boost::asio::steady_timer& timer, const run_hooks& hooks,
                  const run_settings& settings, bool plain, clock::time_point shown,
                  std::size_t shown_length) {
  timer.expires_after(settings.tick);
  timer.async_wait(
      [&timer, &hooks, &settings, plain, shown, shown_length](const boost::system::error_code& e) {
        if (e) return;
        const auto now = clock::now();
        std::string line = hooks.status(std::chrono::duration<double>(now - shown).count());
        const std::size_t length = line.size();
        if (!plain) {
          line += "\033[K";
        } else if (length < shown_length) {
          line.append(shown_length - length, ' ');
        }
        std::fprintf(settings.status_to, "\r%s", line.c_str());
        std::fflush(settings.status_to);
        keep_ticking(timer, hooks, settings, plain, now, length);
      });
}

// The samples keep to their times from the start, so that a late one does not move the rest.
void keep_sampling(boost::asio::steady_timer& timer, const run_hooks& hooks,
                   const run_settings& settings) {
  timer.expires_at(timer.expiry() + settings.sample_every);
  timer.async_wait([&timer, &hooks, &settings](const boost::system::error_code& e) {
    if (e) return;
    hooks.sample();
    keep_sampling(timer, hooks, settings);
  });
}

}  // namespace

run_loop::run_loop() {
  platform::block_stop_signals();
}

run_end run_loop::run(std::span<boost::asio::io_context* const> loops, const run_hooks& hooks,
                      const run_settings& settings) {
  run_end end;
  bool stopping = false;
  const auto stop = [&] {
    if (stopping) return;
    stopping = true;
    hooks.stop();
  };
  int signals_seen = 0;
  const std::function<void()> on_stop_signal = [&] {
    if (++signals_seen == 1) {
      stop();
    } else if (signals_seen == 2) {
      end.at_once = true;
      hooks.end_at_once();
    }
  };
  boost::asio::signal_set stop_signals(control_, SIGINT, SIGTERM);
  keep_waiting(stop_signals, on_stop_signal);
  std::optional<boost::asio::signal_set> snapshot_signals;
  if (const auto snapshot = platform::snapshot_signal(); snapshot && hooks.snapshot) {
    snapshot_signals.emplace(control_, *snapshot);
    keep_waiting(*snapshot_signals, hooks.snapshot);
  }

  boost::asio::steady_timer duration(control_);
  if (settings.duration_s) {
    duration.expires_after(std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(*settings.duration_s)));
    duration.async_wait([&stop](const boost::system::error_code& e) {
      if (!e) stop();
    });
  }

  const bool show_status =
      hooks.status && (settings.status_asked || platform::standard_error_is_terminal());
  const bool plain = plain_terminal_asked();
  if (show_status && !plain) platform::allow_escape_sequences_on_standard_error();
  boost::asio::steady_timer tick(control_);
  if (show_status) keep_ticking(tick, hooks, settings, plain, clock::now(), 0);
  boost::asio::steady_timer sampling(control_, clock::now());
  if (hooks.sample) keep_sampling(sampling, hooks, settings);

  // The threads start while the stop signals are blocked, and keep them blocked.
  std::size_t running = loops.size();
  std::vector<std::thread> threads;
  for (boost::asio::io_context* loop : loops) {
    threads.emplace_back([this, loop, &running] {
      loop->run();
      boost::asio::post(control_, [this, &running] {
        if (--running == 0) control_.stop();
      });
    });
  }
  platform::allow_stop_signals();
  control_.run();
  for (std::thread& t : threads) t.join();
  if (show_status) {
    std::fputs("\n", settings.status_to);
    std::fflush(settings.status_to);
  }
  return end;
}

bool visit_loops(std::span<boost::asio::io_context* const> loops,
                 const std::function<void(std::size_t)>& visit, std::chrono::milliseconds bound) {
  struct gathering {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t missing = 0;
    bool given_up = false;  // a visit that comes later finds the caller gone
  };
  const auto gathered = std::make_shared<gathering>();
  gathered->missing = loops.size();
  for (std::size_t k = 0; k < loops.size(); ++k) {
    boost::asio::post(*loops[k], [gathered, &visit, k] {
      {
        const std::lock_guard lock(gathered->mutex);
        if (gathered->given_up) return;
        visit(k);
        --gathered->missing;
      }
      gathered->done.notify_one();
    });
  }
  std::unique_lock lock(gathered->mutex);
  if (gathered->done.wait_for(lock, bound, [&] { return gathered->missing == 0; })) return true;
  gathered->given_up = true;
  return false;
}

}  // namespace rtusim::tools
