// The fleet benchmark: many devices from one process, measured by bench servers that keep one read
// request outstanding per device, beside the floor (the least a fleet must do, on the same Asio
// event loops: log in, answer every 8 bytes with 9, nothing else). It runs the measures and prints
// the table.
//
//   rtusim_fleet_bench [--smoke] [--rtufleet PATH | --floor-only]
//                      [--only single|six|paced|transcript] [--rounds R]
//
// The servers (rtusim_fleet_server) and the fleets (rtusim_floor_fleet, rtufleet) run as processes
// of their own, since one process holds at most 20 000 descriptors.

#include <signal.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/fleet_run.h"

namespace rtusim::bench {
namespace {

// Takes its own copy, since sorting reorders the values. An even count gives the mean of the
// middle two, so with the default two rounds the median is the average: {3, 5} gives 4. No values
// give none rather than 0, which figure_text then prints as "-".
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string figure_text(std::optional<double> value, int decimals) {
  if (!value) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

// Each measure's runs: results[kind][round], the kinds taking turns within a round, so that a
// slow spell of the machine falls on both alike.
using measure_results = std::vector<std::vector<fleet_result>>;

// A figure of one run, or none when that run failed.
using figure_of = std::function<std::optional<double>(std::size_t kind, std::size_t round)>;

// One row of the table: the median of the rounds for the floor and for rtufleet, the median of the
// rounds' ratios, and the goal, checked when both figures are there.
struct table_row {
  std::string measure;
  std::optional<double> floor, fleet, ratio;
  std::string goal;
  std::function<bool(double fleet, double ratio)> met;  // empty: no goal to check
  int decimals = 1;
};

// Ratios are taken within a round and only then reduced to a median, so the ratio column need not
// equal one figure column divided by the other. Floors of 100 and 200 beside fleets of 90 and 220
// give medians of 150 and 155, yet the ratio shown is the median of 0.9 and 1.1, which is 1.0.
table_row make_row(std::string measure, std::size_t kinds, std::size_t rounds,
                   const figure_of& figure, std::string goal,
                   std::function<bool(double, double)> met, int decimals) {
  std::vector<double> floors, fleets, ratios;
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::optional<double> f = figure(0, round);
    // With the floor alone there is no second kind to ask for, so the fleet and ratio figures stay
    // empty.
    const std::optional<double> r = kinds > 1 ? figure(1, round) : std::nullopt;
    if (f) floors.push_back(*f);
    if (r) fleets.push_back(*r);
    // A round adds a ratio only when both of its runs gave a figure; a floor figure of 0 is left
    // out because it cannot be divided by.
    if (f && r && *f != 0) ratios.push_back(*r / *f);
  }
  return {std::move(measure), median(floors), median(fleets), median(ratios),
          std::move(goal),    std::move(met), decimals};
}

// The function returned holds a reference to results, so it must not outlive them. The callers
// here pass it straight to add_row, which reads each figure before it returns.
figure_of figure_from(const measure_results& results, double (*figure)(const fleet_result&)) {
  return [&results, figure](std::size_t kind, std::size_t round) -> std::optional<double> {
    // A failed run gives no figure, so its zeros or partial counts never enter a median.
    if (kind >= results.size() || round >= results[kind].size() || !results[kind][round].ok) {
      return std::nullopt;
    }
    return figure(results[kind][round]);
  };
}

// The smoke plan in main fills these fields by position, so adding, removing or reordering one
// means changing that list too.
struct measure_plan {
  bool smoke = false;
  int rounds = 2;
  // Kept under the 20 000 descriptors a process may hold, as each device needs a socket of its
  // own.
  long single_devices = 19000;
  long small_devices = 100;
  std::vector<int> single_threads = {1, 4};
  long six_devices = 100000;
  int six_processes = 6;
  long paced_devices = 10000;
  double warmup_s = 1;
  double single_window_s = 3, single_longer_s = 5, six_window_s = 3, paced_window_s = 5;
};

// Returns 0 when the runs succeeded, 1 when the work folder could not be made or a run failed, and
// 3 when a goal was missed outside a smoke run. An empty only means every measure.
int run_measures(bench_context& bench, const measure_plan& plan, const std::string& only) {
  // Writing to a pipe or socket whose other end has gone then returns an error instead of ending
  // the benchmark.
  signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char work_dir[] = "/tmp/rtusim-fleet-bench-XXXXXX";
  if (mkdtemp(work_dir) == nullptr) {
    std::perror("rtusim_fleet_bench: mkdtemp");
    return 1;
  }
  bench.work_dir = work_dir;

  // The order matters: make_row reads index 0 as the floor and index 1 as rtufleet.
  std::vector<fleet_kind> kinds = {fleet_kind::floor};
  if (!bench.rtufleet.empty()) kinds.push_back(fleet_kind::rtufleet);
  const std::size_t rounds = static_cast<std::size_t>(std::max(1, plan.rounds));

  std::vector<std::string> notes;
  bool all_ok = true;
  // Every kind once a round, each run described in the notes.
  auto run_rounds = [&](const std::function<fleet_setup(fleet_kind, std::size_t round)>& make) {
    measure_results results(kinds.size());
    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        const fleet_setup setup = make(kinds[k], round);
        results[k].push_back(run_fleet(bench, setup));
        notes.push_back(describe(setup, results[k].back()));
        all_ok = all_ok && results[k].back().ok;
      }
    }
    return results;
  };
  auto label = [](fleet_kind kind, const std::string& who) {
    return std::string(kind == fleet_kind::floor ? "floor" : "rtufleet") + ", " + who;
  };
  // The goal makers return predicates with the (fleet, ratio) signature of table_row::met. Two
  // judge the ratio to the floor; at_most judges the fleet's own figure.
  const auto ratio_at_least = [](double goal) {
    return [goal](double, double ratio) { return ratio >= goal; };
  };
  const auto ratio_at_most = [](double goal) {
    return [goal](double, double ratio) { return ratio <= goal; };
  };
  const auto at_most = [](double goal) {
    return [goal](double fleet, double) { return fleet <= goal; };
  };

  std::vector<table_row> rows;
  // Uses the same kinds and rounds as run_rounds, so the indexes it asks for are those that were
  // filled.
  auto add_row = [&](std::string measure, const figure_of& figure, std::string goal,
                     std::function<bool(double, double)> met, int decimals) {
    rows.push_back(make_row(std::move(measure), kinds.size(), rounds, figure, std::move(goal),
                            std::move(met), decimals));
  };

  if (only.empty() || only == "single") {
    for (const int threads : plan.single_threads) {
      const std::string who = std::to_string(plan.single_devices) + " devices, " +
                              std::to_string(threads) + (threads == 1 ? " thread" : " threads");
      // The same fleet with few devices: what it holds whatever their number.
      measure_results small, full;
      small = run_rounds([&](fleet_kind kind, std::size_t) {
        fleet_setup setup;
        setup.label = label(kind, std::to_string(plan.small_devices) + " devices, " +
                                      std::to_string(threads) + " thread(s)");
        setup.kind = kind;
        setup.devices = plan.small_devices;
        setup.fleet_threads = threads;
        // Two server threads for each fleet thread, up to eight: 1 gives 2, 4 gives 8. The full
        // fleet uses the same rule, so the two runs differ in devices and times but not in
        // threads.
        setup.server_threads = std::min(2 * threads, 8);
        setup.warmup_s = plan.warmup_s / 2;
        setup.window_s = plan.warmup_s / 2;
        return setup;
      });
      full = run_rounds([&](fleet_kind kind, std::size_t round) {
        fleet_setup setup;
        setup.label = label(kind, who);
        setup.kind = kind;
        setup.devices = plan.single_devices;
        setup.fleet_threads = threads;
        setup.server_threads = std::min(2 * threads, 8);
        setup.warmup_s = plan.warmup_s;
        setup.window_s = plan.single_window_s;
        // Only the first round stays on for the second memory reading, which saves that time in
        // later rounds; growth(true) therefore has a figure for round 0 alone.
        setup.longer_s = round == 0 ? plan.single_longer_s : 0;
        return setup;
      });
      // Subtracting the small fleet's memory cancels what a process holds whatever its devices,
      // leaving the cost of the added ones. With 19000 and 100 devices the divisor is 18900, so
      // 5000 KiB growing to 61700 KiB is 3 KiB per device. The two device counts must differ.
      auto growth = [&](bool later) -> figure_of {
        return [&small, &full, &plan, later](std::size_t kind,
                                             std::size_t round) -> std::optional<double> {
          if (kind >= full.size() || round >= full[kind].size() || !full[kind][round].ok ||
              !small[kind][round].ok || (later && round != 0)) {
            return std::nullopt;
          }
          const fleet_result& r = full[kind][round];
          // Both readings are compared with the small fleet's memory at login, so the later row
          // shows total growth per device, not just what was added since login.
          const long rss = later ? r.rss_end_kib : r.rss_login_kib;
          return static_cast<double>(rss - small[kind][round].rss_login_kib) /
                 static_cast<double>(plan.single_devices - plan.small_devices);
        };
      };
      // Several threads are asked to do at least what the floor does with as many.
      const double answers_goal = threads > 1 ? 1.0 : 0.8;
      add_row(who + ": answers/s",
              figure_from(full, [](const fleet_result& r) { return r.answers_per_s; }),
              std::string(">= ").append(figure_text(answers_goal, 1)).append("x"),
              ratio_at_least(answers_goal), 0);
      add_row(who + ": time to all logged in (s)",
              figure_from(full, [](const fleet_result& r) { return r.login_s; }), "<= 2 s",
              at_most(2), 2);
      add_row(who + ": RSS growth per device, logged in (KiB)", growth(false),
              "<= 4 KiB (rtusim: ~89 KiB a process)", at_most(4), 2);
      // Must be read before the next add_row, while the login row is still the last one. The
      // predicate below keeps a copy.
      const std::optional<double> at_login = rows.back().fleet;
      add_row(
          who + ": RSS growth per device, " +
              figure_text(plan.single_window_s + plan.single_longer_s, 0) + " s later (KiB)",
          growth(true), "<= 4 KiB, flat",
          [at_login](double fleet, double) {
            // Flat means at most 0.25 KiB above the login figure: after 3.0 at login, 3.2 meets
            // the goal and 3.3 misses it, though both are under 4.
            return fleet <= 4 && at_login && fleet <= *at_login + 0.25;
          },
          2);
    }
  }

  if (only.empty() || only == "six") {
    const std::string who = std::to_string(plan.six_devices) + " devices, " +
                            std::to_string(plan.six_processes) + " processes";
    const measure_results six = run_rounds([&](fleet_kind kind, std::size_t) {
      fleet_setup setup;
      setup.label = label(kind, who);
      setup.kind = kind;
      setup.devices = plan.six_devices;
      setup.processes = plan.six_processes;
      // Well above the 10 s goal, so a slow login can still be timed and shown as a missed goal.
      setup.login_bound_s = 30;
      setup.warmup_s = plan.warmup_s;
      setup.window_s = plan.six_window_s;
      return setup;
    });
    add_row(who + ": time to all logged in (s)",
            figure_from(six, [](const fleet_result& r) { return r.login_s; }), "<= 10 s",
            at_most(10), 2);
    add_row(who + ": answers/s",
            figure_from(six, [](const fleet_result& r) { return r.answers_per_s; }), ">= 0.8x",
            ratio_at_least(0.8), 0);
  }

  if (only.empty() || only == "paced") {
    const std::string who = std::to_string(plan.paced_devices) + " devices polled once a second";
    const measure_results paced = run_rounds([&](fleet_kind kind, std::size_t) {
      fleet_setup setup;
      setup.label = label(kind, who);
      setup.kind = kind;
      setup.devices = plan.paced_devices;
      setup.interval_ms = 1000;
      // Polls start as devices log in instead of waiting for the last one, so they are spread over
      // the second as the logins were.
      setup.poll_at_login = true;
      // Longer than one polling interval, and fixed, so the smoke plan's shorter warm-up does not
      // apply here.
      setup.warmup_s = 1.5;
      setup.window_s = plan.paced_window_s;
      return setup;
    });
    // The empty function means there is no goal, so the row is printed without a verdict.
    add_row(who + ": p50 answer time (us)",
            figure_from(paced, [](const fleet_result& r) { return r.p50_us; }), "", {}, 1);
    add_row(who + ": p99 answer time (us)",
            figure_from(paced, [](const fleet_result& r) { return r.p99_us; }), "<= 2x",
            ratio_at_most(2), 1);
  }

  // The cost of --transcript: rtufleet with it beside rtufleet without it, taking turns.
  if (!bench.rtufleet.empty() && (only.empty() || only == "transcript")) {
    const std::string who =
        std::to_string(plan.paced_devices) + " devices polled once a second, --transcript";
    // Index 0 holds the runs without the transcript and index 1 those with it, so make_row puts
    // the plain runs where the floor usually stands. add_row still passes kinds.size(), which is 2
    // here because this block needs rtufleet.
    measure_results transcribed(2);
    for (std::size_t round = 0; round < rounds; ++round) {
      for (const bool on : {false, true}) {
        fleet_setup setup;
        setup.label = std::string(on ? "rtufleet --transcript, " : "rtufleet, ") +
                      std::to_string(plan.paced_devices) + " devices polled once a second";
        setup.kind = fleet_kind::rtufleet;
        setup.devices = plan.paced_devices;
        setup.interval_ms = 1000;
        setup.poll_at_login = true;
        setup.warmup_s = 1.5;
        setup.window_s = plan.paced_window_s;
        setup.transcript = on;
        transcribed[on ? 1 : 0].push_back(run_fleet(bench, setup));
        notes.push_back(describe(setup, transcribed[on ? 1 : 0].back()));
        all_ok = all_ok && transcribed[on ? 1 : 0].back().ok;
      }
    }
    add_row(who + ": answers/s",
            figure_from(transcribed, [](const fleet_result& r) { return r.answers_per_s; }),
            ">= 0.9x", ratio_at_least(0.9), 0);
    add_row(who + ": p50 answer time (us)",
            figure_from(transcribed, [](const fleet_result& r) { return r.p50_us; }), "<= 1.1x",
            ratio_at_most(1.1), 1);
    add_row(who + ": p99 answer time (us)",
            figure_from(transcribed, [](const fleet_result& r) { return r.p99_us; }), "", {}, 1);
    add_row(who + ": fleet cores",
            figure_from(transcribed, [](const fleet_result& r) { return r.fleet_cores; }), "", {},
            3);
  }

  std::printf(
      "%zu round(s); each figure is the median of its rounds, each ratio the median of the "
      "rounds' ratios. Answers/s: one request outstanding per device, the next sent as soon as "
      "the answer is in (so the answer times of those runs, in the notes, are mostly the wait for "
      "the device's turn). Answer times: from the bench server's send to its receive. In the "
      "--transcript rows the floor column is rtufleet without --transcript, the rtufleet column "
      "with it.\n\n",
      rounds);
  std::printf("| measure | floor | rtufleet | ratio | goal |\n|---|---|---|---|---|\n");
  std::size_t missed = 0;
  for (const table_row& row : rows) {
    std::string goal = row.goal;
    // A row lacking either figure shows its goal without a verdict and does not count as missed.
    // This holds for goals on the fleet's figure alone too, since the ratio is required for them
    // as well.
    if (row.met && row.fleet && row.ratio) {
      const bool met = row.met(*row.fleet, *row.ratio);
      goal += met ? " (met)" : " (missed)";
      if (!met) ++missed;
    }
    const std::string ratio = row.ratio ? figure_text(row.ratio, 2) + "x" : "-";
    std::printf("| %s | %s | %s | %s | %s |\n", row.measure.c_str(),
                figure_text(row.floor, row.decimals).c_str(),
                figure_text(row.fleet, row.decimals).c_str(), ratio.c_str(), goal.c_str());
  }
  std::printf("\n");
  for (const std::string& note : notes) std::printf("- %s\n", note.c_str());
  if (bench.rtufleet.empty()) std::printf("\nrtufleet: not measured (floor only)\n");
  // Returns before the clean-up below, so the work folder stays for inspection. Failed runs also
  // take precedence over missed goals in the exit status.
  if (!all_ok) {
    std::printf("\nsome runs failed; their files are in %s\n", bench.work_dir.c_str());
    return 1;
  }
  std::error_code ignored;
  // The overload with an error code does not throw on a file system error, so a folder that cannot
  // be removed leaves the exit status unchanged.
  std::filesystem::remove_all(bench.work_dir, ignored);
  // A smoke run still prints its verdicts, but its misses do not affect the exit status.
  if (!plan.smoke && missed > 0) {
    std::printf("\ngoals missed: %zu\n", missed);
    return 3;
  }
  return 0;
}

}  // namespace
}  // namespace rtusim::bench

int main(int argc, char** argv) {
  CLI::App app("The fleet benchmark: rtufleet beside the floor fleet", "rtusim_fleet_bench");
  bool smoke = false, floor_only = false;
  rtusim::bench::bench_context bench;
  bench.server = FLEET_SERVER_BINARY;
  bench.floor = FLOOR_FLEET_BINARY;
  bench.rtufleet = RTUFLEET_BINARY;
  std::string only;
  int rounds = 0;
  app.add_flag("--smoke", smoke, "200 devices, one short round of each measure");
  app.add_option("--rtufleet", bench.rtufleet, "the rtufleet to measure");
  app.add_flag("--floor-only", floor_only, "the floor alone");
  app.add_option("--only", only, "one measure")
      ->check(CLI::IsMember({"single", "six", "paced", "transcript"}));
  app.add_option("--rounds", rounds, "rounds of each measure")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  // Done after parsing, so --floor-only wins over both the built-in path and one given with
  // --rtufleet. An empty path is what run_measures takes as floor only.
  if (floor_only) bench.rtufleet.clear();
  rtusim::bench::measure_plan plan;
  if (smoke) {
    // In field order: one round, 200 devices beside 20 for the single measure on one thread, 200
    // over six processes, 200 paced, then the warm-up and window times in seconds. Memory growth
    // is then divided by 180 devices.
    plan = rtusim::bench::measure_plan{true, 1, 200, 20, {1}, 200, 6, 200, 0.2, 0.5, 0.5, 0.5, 1.0};
  }
  // Zero means the option was not given, as the parser accepts only positive numbers. Applied
  // after the smoke plan, so --smoke --rounds 3 runs three rounds.
  if (rounds > 0) plan.rounds = rounds;
  return rtusim::bench::run_measures(bench, plan, only);
}
