#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/log_output.h"
#include "tools/common/output_file.h"
#include "tools/common/transcript.h"

namespace rtusim::tools {

// Where a run's outputs go.
struct output_plan {
  std::string program;  // the start of every message on standard error
  bool trace = false;   // lines on standard output while the run goes on
  std::size_t trace_limit = 0;
  std::optional<std::string> transcript{};
  std::size_t transcript_limit = 0;
  std::optional<std::string> summary_json{};
};

// A run's outputs: the trace on standard output, the transcript, and at the end the summary text
// and the JSON summary. A failed write of one never keeps the others from being attempted; each
// failure is said on standard error, and the exit status then says failure.
class run_outputs {
 public:
  // Null when the transcript cannot be opened, which is said on standard error.
  static std::unique_ptr<run_outputs> open(const output_plan& plan);

  log_output* trace() { return trace_ ? &*trace_ : nullptr; }
  transcript* transcript_file() { return transcript_.get(); }
  long trace_dropped() const { return trace_ ? trace_->dropped_lines() : 0; }
  long transcript_dropped() const { return transcript_ ? transcript_->dropped_lines() : 0; }
  bool failed() const { return failed_; }

  // Writes what the transcript holds, then what the trace holds and the summary text, then the
  // JSON summary. Each text is asked for once the outputs before it are done, so that the
  // figures in it can say what those dropped and whether they failed.
  void finish(const std::function<std::string()>& summary_text,
              const std::function<std::string()>& summary_json);

  // Writes the JSON summary, the whole of it or nothing, to the plan's file; a snapshot while the
  // run goes on. A failure is said and fails the run as at the end.
  void write_summary(std::string_view json);

  // The figures' own status, or 1 when they were good but an output failed or a second signal
  // ended the run.
  int exit_status(int figures_status, bool ended_at_once) const;

 private:
  explicit run_outputs(output_plan plan) : plan_(std::move(plan)) {}
  void report(const std::string& why);

  const output_plan plan_;
  std::optional<log_output> trace_;
  std::unique_ptr<transcript> transcript_;
  bool failed_ = false;
};

// Writes the text as the whole file, the same bytes on every system, such that a reader sees the
// old text or the new and a failed write leaves the old one; "-" writes it to standard output.
// False, with the reason, when it cannot.
bool write_summary_file(const std::string& path, std::string_view text, std::string& why);

}  // namespace rtusim::tools
