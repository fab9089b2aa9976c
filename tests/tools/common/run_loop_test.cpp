/*
 * Runs run_loop against real signals, timers and Asio contexts, and checks which callbacks it
 * makes, on which thread, and how the run ends. Where a test needs a loop to stay alive it holds a
 * work guard on it, and some callback must reset that guard: run returns once the loops are out of
 * work, so a guard left in place hangs the test instead of failing it. Signals go to the whole
 * process through kill, so the outcome depends on which threads have SIGINT and SIGTERM blocked.
 * Status lines go to a temporary stdio file that is read back after the run.
 */
#include "tools/common/run_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace rtusim::tools {
namespace {

using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

bool stop_signals_blocked_here() {
  sigset_t mask;
  sigemptyset(&mask);
  // With a null new set, pthread_sigmask ignores its first argument and just copies out the
  // calling thread's mask, so asking changes nothing.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
}

std::string contents_of(std::FILE* file) {
  // Rewinding also flushes what was written through the same FILE, so the text can be read back
  // without closing it, which would delete a tmpfile.
  std::rewind(file);
  std::string text;
  // The character stays an int until it has been compared, since a byte 0xFF held in a char could
  // be taken for EOF.
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  return text;
}

TEST(run_loop, a_first_signal_stops_the_loops_and_a_second_ends_them_at_once) {
  struct signal_case {
    const char* name;
    bool second;
  };
  // With one signal, stop releases the guard and the loop drains. With two, stop leaves the guard
  // alone and sends SIGINT, so the run can return only through end_at_once.
  for (const signal_case c : {signal_case{"one signal", false}, signal_case{"two", true}}) {
    SCOPED_TRACE(c.name);
    run_loop run;
    boost::asio::io_context loop{1};
    // An optional guard can be dropped from inside a callback. Until then it keeps the loop
    // running even when no handler is queued.
    std::optional<work_guard> busy(boost::asio::make_work_guard(loop));
    // Written on the loop's thread and read on the test's, hence atomic.
    std::atomic<bool> blocked_on_the_loop{false};
    boost::asio::post(loop, [&] {
      blocked_on_the_loop = stop_signals_blocked_here();
      // The loop's thread has them blocked, so the process's signal goes to the control thread.
      kill(getpid(), SIGTERM);
    });
    int stops = 0;
    int ends_at_once = 0;
    boost::asio::io_context* const loops[] = {&loop};
    const run_end end = run.run(loops,
                                {.stop =
                                     [&] {
                                       ++stops;
                                       if (c.second) {
                                         kill(getpid(), SIGINT);
                                       } else {
                                         busy.reset();
                                       }
                                     },
                                 .end_at_once =
                                     [&] {
                                       ++ends_at_once;
                                       busy.reset();
                                     }},
                                {});
    EXPECT_TRUE(blocked_on_the_loop);
    // The blocking must not spill over to the thread that called run, or a later SIGINT to the
    // process could stay pending with no thread to take it.
    EXPECT_FALSE(stop_signals_blocked_here()) << "the control thread takes them";
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(ends_at_once, c.second ? 1 : 0);
    // The result tells the two endings apart: at_once is set by the second signal, not by the
    // first.
    EXPECT_EQ(end.at_once, c.second);
  }
}

TEST(run_loop, the_end_of_the_duration_stops_the_loops_and_counts_as_no_signal) {
  struct duration_case {
    const char* name;
    bool signal_before;  // sent as the run starts
    int signals_after;   // sent once the duration has passed
    int ends_at_once;
  };
  // The end of the duration does the stopping but is not counted as a signal. So one signal after
  // it is still a first one and ends nothing at once, while two make SIGINT the second and give
  // one end_at_once. With the signal sent first, the duration passing later adds neither a second
  // stop nor an end at once.
  for (const duration_case c :
       {duration_case{"no signal", false, 0, 0}, duration_case{"then one signal", false, 1, 0},
        duration_case{"then two", false, 2, 1}, duration_case{"a signal before it", true, 0, 0}}) {
    SCOPED_TRACE(c.name);
    run_loop run;
    boost::asio::io_context loop{1};
    std::optional<work_guard> busy(boost::asio::make_work_guard(loop));
    // Posted to the loop, so it is sent when the loop's thread starts work, ahead of the 10 ms
    // duration.
    if (c.signal_before) boost::asio::post(loop, [] { kill(getpid(), SIGTERM); });
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> status(std::tmpfile(), &std::fclose);
    ASSERT_NE(status, nullptr);
    int stops = 0;
    int ends_at_once = 0;
    boost::asio::io_context* const loops[] = {&loop};
    const run_end end = run.run(loops,
                                {.stop =
                                     [&] {
                                       // The guard is kept here on purpose: the loop must still be
                                       // busy while the signals that follow are handled.
                                       ++stops;
                                       // Sent from the control thread, which takes them, each is in
                                       // before kill returns.
                                       if (c.signals_after >= 1) kill(getpid(), SIGTERM);
                                       if (c.signals_after >= 2) kill(getpid(), SIGINT);
                                     },
                                 .end_at_once =
                                     [&] {
                                       ++ends_at_once;
                                       busy.reset();
                                     },
                                 // Long after the duration and the signals sent at its end: the
                                 // duration's timer, due first, has fired by then.
                                 .status =
                                     [&](double) {
                                       // With no second signal this is the sole release of the
                                       // guard, so the run lasts until the first tick at 200 ms.
                                       // That is why the status is asked for although its text is
                                       // not checked.
                                       busy.reset();
                                       return std::string();
                                     }},
                                {.duration_s = 0.01,
                                 .status_asked = true,
                                 .tick = std::chrono::milliseconds(200),
                                 .status_to = status.get()});
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(ends_at_once, c.ends_at_once);
    // The duration alone, or with one signal, leaves at_once false.
    EXPECT_EQ(end.at_once, c.ends_at_once == 1);
  }
}

// The samples come on the control thread at their times from the start, with no status line.
TEST(run_loop, samples_come_on_the_control_thread_while_the_loops_run) {
  run_loop run;
  boost::asio::io_context loop{1};
  // The loop works until the fifth sample, which ends the run.
  auto busy = boost::asio::make_work_guard(loop);
  // Filled without a lock, which holds only as long as the samples come on the thread that called
  // run.
  std::vector<std::thread::id> sampled_on;
  const std::vector<boost::asio::io_context*> loops{&loop};
  // Taken before run, so the time measured can only be longer than the run's own, and the lower
  // bound below holds on a slow machine too.
  const auto started = std::chrono::steady_clock::now();
  run.run(loops,
          {.stop = [] {},
           .sample =
               [&] {
                 sampled_on.push_back(std::this_thread::get_id());
                 // The comparison is an equality so that the guard is released once. The loop then
                 // has no work left and ends before a sixth sample is due.
                 if (sampled_on.size() == 5) busy.reset();
               }},
          {.sample_every = std::chrono::milliseconds(20)});
  EXPECT_EQ(sampled_on.size(), 5U);
  // The first sample comes one interval after the start, not at zero: five samples 20 ms apart
  // take at least 5 * 20 = 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  for (const std::thread::id id : sampled_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(run_loop, every_loop_runs_on_a_thread_of_its_own_until_all_have_run_out_of_work) {
  run_loop run;
  // The program's own timers on the control context do not hold the run once the loops are done.
  boost::asio::steady_timer far_away(run.control(), std::chrono::hours(1));
  // A timer counts as work only while a wait is pending on it, so the empty handler is what gives
  // the control context an hour of work.
  far_away.async_wait([](const boost::system::error_code&) {});
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  // Declared after the contexts and so destroyed before them, as a timer must not outlive the
  // context it was made on.
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  std::vector<boost::asio::io_context*> loops;
  // Starts as three ids that stand for no thread. Each loop writes an element of its own, so no
  // lock is needed, and they are read after the run.
  std::vector<std::thread::id> ran_on(3);
  for (std::size_t k = 0; k < ran_on.size(); ++k) {
    boost::asio::io_context& loop =
        *contexts.emplace_back(std::make_unique<boost::asio::io_context>(1));
    loops.push_back(&loop);
    // Each loop has work for a different time: the run waits for the last of them.
    boost::asio::steady_timer& timer =
        *timers.emplace_back(std::make_unique<boost::asio::steady_timer>(
            loop, std::chrono::milliseconds(10 * static_cast<int>(k))));
    timer.async_wait([&ran_on, k](const boost::system::error_code& e) {
      // A cancelled wait comes with an error and leaves the empty id in place, which the check for
      // an empty id below then reports.
      if (!e) ran_on[k] = std::this_thread::get_id();
    });
  }
  // A loop with nothing to do at all (a shard without devices) ends at once.
  boost::asio::io_context idle{1};
  loops.push_back(&idle);
  int stops = 0;
  const run_end end = run.run(loops, {.stop = [&] { ++stops; }}, {});
  // Running out of work is an end of its own and does not go through stop.
  EXPECT_EQ(stops, 0);
  EXPECT_FALSE(end.at_once);
  const std::set<std::thread::id> threads(ran_on.begin(), ran_on.end());
  // Three different ids mean that no two loops shared a thread.
  EXPECT_EQ(threads.size(), ran_on.size());
  EXPECT_EQ(threads.count(std::thread::id()), 0U) << "every loop's work ran";
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0U);
}

// Sets an environment variable (nullptr: unsets it) while the object lives.
class environment_setting {
 public:
  // Keeps the name as a pointer, so the name must outlive the object, as the literals used here
  // do. The old value is copied because setenv and unsetenv may invalidate what getenv returned.
  environment_setting(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~environment_setting() {
    // An empty optional means the variable was unset before, which differs from one set to an
    // empty value, so each is put back as it was.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  environment_setting(const environment_setting&) = delete;
  environment_setting& operator=(const environment_setting&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(run_loop, the_status_line_rewrites_itself_each_tick_without_escapes_where_asked) {
  struct terminal_case {
    const char* no_color;
    const char* term;
    bool plain;
  };
  // NO_COLOR counts as soon as it is set, even to nothing, and so does a TERM of dumb. An unset
  // TERM still gets the escape.
  const std::vector<terminal_case> cases = {
      {nullptr, "xterm", false}, {nullptr, nullptr, false}, {"", "xterm", true},
      {"1", "xterm", true},      {nullptr, "dumb", true},
  };
  for (const terminal_case& c : cases) {
    SCOPED_TRACE(std::string("NO_COLOR ") + (c.no_color ? c.no_color : "unset") + ", TERM " +
                 (c.term ? c.term : "unset"));
    // Both settings are in place before run_loop is made and outlast it, so they hold whenever it
    // reads them.
    const environment_setting no_color("NO_COLOR", c.no_color);
    const environment_setting term("TERM", c.term);
    run_loop run;
    boost::asio::io_context loop{1};
    std::optional<work_guard> busy(boost::asio::make_work_guard(loop));
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> status(std::tmpfile(), &std::fclose);
    ASSERT_NE(status, nullptr);
    // A shorter line after a longer one: what the longer left must be cleared.
    const std::vector<std::string> texts = {"line one", "two", "line three"};
    std::vector<std::string> lines;
    std::vector<double> seconds_given;
    boost::asio::io_context* const loops[] = {&loop};
    run.run(
        loops,
        {.status =
             [&](double seconds) {
               seconds_given.push_back(seconds);
               // More ticks may come after the third, since the guard is released by a posted
               // handler. The index then stays at the last text instead of running past the end.
               lines.push_back(texts[std::min(lines.size(), texts.size() - 1)]);
               if (lines.size() == 3) boost::asio::post(loop, [&] { busy.reset(); });
               return lines.back();
             }},
        {.status_asked = true, .tick = std::chrono::milliseconds(5), .status_to = status.get()});
    ASSERT_GE(lines.size(), 3U);
    // Built from the lines really handed out, so extra ticks do no harm. In plain mode "two" after
    // "line one" is padded with 8 - 3 = 5 spaces, while "line three" after "two" needs none.
    std::string expected;
    std::size_t before = 0;
    for (const std::string& line : lines) {
      expected += "\r" + line;
      if (!c.plain) {
        expected += "\033[K";
      } else if (line.size() < before) {
        expected += std::string(before - line.size(), ' ');
      }
      // The length without its padding: the spaces have already wiped the longer line, so the next
      // one needs to cover just this text.
      before = line.size();
    }
    EXPECT_EQ(contents_of(status.get()), expected + "\n");
    // The first call comes one 5 ms tick after the start, so no time given may be below 0.005 s.
    for (const double seconds : seconds_given) EXPECT_GE(seconds, 0.005);
  }
}

TEST(run_loop, the_status_line_shows_only_when_asked_or_on_a_terminal) {
  // On a terminal the line would show without being asked for, so the case tested here could not
  // arise.
  if (platform::standard_error_is_terminal()) GTEST_SKIP() << "standard error is a terminal here";
  run_loop run;
  boost::asio::io_context loop{1};
  // Work for 30 ms spans several 5 ms ticks, enough for a status line to appear if one were
  // wrongly shown.
  boost::asio::steady_timer work(loop, std::chrono::milliseconds(30));
  work.async_wait([](const boost::system::error_code&) {});
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> status(std::tmpfile(), &std::fclose);
  ASSERT_NE(status, nullptr);
  int asked = 0;
  boost::asio::io_context* const loops[] = {&loop};
  run.run(loops, {.status = [&](double) { return std::to_string(++asked); }},
          {.tick = std::chrono::milliseconds(5), .status_to = status.get()});
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(contents_of(status.get()), "");
}

TEST(run_loop, a_visit_reads_each_loop_on_its_own_thread) {
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::io_context*> loops;
  std::vector<work_guard> busy;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> loop_threads;
  for (int k = 0; k < 3; ++k) {
    boost::asio::io_context& loop =
        *contexts.emplace_back(std::make_unique<boost::asio::io_context>(1));
    loops.push_back(&loop);
    // The guard comes before the thread: run on a context without work returns at once, and later
    // visits would find nobody to answer.
    busy.push_back(boost::asio::make_work_guard(loop));
    threads.emplace_back([&loop] { loop.run(); });
    loop_threads.push_back(threads.back().get_id());
  }
  std::vector<std::thread::id> visited_on(loops.size());
  // Ten seconds is just a ceiling for a slow machine, as the visit returns once the loops have
  // answered.
  EXPECT_TRUE(visit_loops(
      loops, [&](std::size_t k) { visited_on[k] = std::this_thread::get_id(); },
      std::chrono::seconds(10)));
  // Both vectors are in the order of the loops, so this checks that visit k ran on the thread of
  // loop k and not merely on some loop's thread.
  EXPECT_EQ(visited_on, loop_threads);

  // A loop that does not answer in time: the visit gives up, and the late visit is not made.
  std::atomic<bool> held{true};
  boost::asio::post(*loops[1], [&held] {
    while (held) std::this_thread::yield();
  });
  int visits = 0;
  EXPECT_FALSE(visit_loops(
      loops, [&](std::size_t) { ++visits; }, std::chrono::milliseconds(500)));
  // The order matters: the held handler must be let go first, then the guards dropped so that each
  // run can return, then the threads joined. After the joins nothing can add to the visits, so a
  // late one on the second loop would show as 3.
  held = false;
  for (work_guard& guard : busy) guard.reset();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(visits, 2) << "the two loops that answered in time";
}

}  // namespace
}  // namespace rtusim::tools
