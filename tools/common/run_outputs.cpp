/*
 * Opens a run's outputs, flushes them at the end and turns their failures into an exit status.
 * open builds the object from the plan; finish then runs the outputs in a fixed order, and report
 * prints each failure and sets the one flag that exit_status reads. The flag is never cleared, so
 * a failed snapshot while the run goes on still counts at the end.
 */
#include "tools/common/run_outputs.h"

#include <cstdio>

#include "platform/platform.h"

namespace rtusim::tools {

std::unique_ptr<run_outputs> run_outputs::open(const output_plan& plan) {
  std::unique_ptr<run_outputs> outputs(new run_outputs(plan));
  if (plan.trace) outputs->trace_.emplace(platform::write_to_standard_output, plan.trace_limit);
  if (plan.transcript) {
    std::string why;
    outputs->transcript_ =
        transcript::open(*plan.transcript, plan.program, plan.transcript_limit, why);
    if (!outputs->transcript_) {
      std::fprintf(stderr, "%s: --transcript: %s\n", plan.program.c_str(), why.c_str());
      return nullptr;
    }
  }
  return outputs;
}

void run_outputs::finish(const std::function<std::string()>& summary_text,
                         const std::function<std::string()>& summary_json) {
  if (transcript_) {
    if (const int error = transcript_->finish(); error != 0) {
      report("cannot write the transcript: " + platform::error_text(error));
    }
  }
  const std::string text = summary_text();
  const int error =
      trace_ ? trace_->finish(text) : platform::write_to_standard_output(text.data(), text.size());
  if (error != 0) report("cannot write standard output: " + platform::error_text(error));
  if (plan_.summary_json) write_summary(summary_json());
}

// Dereferences the plan's path, so a caller must know that summary_json is set; finish checks it
// first.
void run_outputs::write_summary(std::string_view json) {
  std::string why;
  if (!write_summary_file(*plan_.summary_json, json, why)) report(why);
}

// The figures' status wins: 3 stays 3 even when an output failed, while 0 with a failed output
// becomes 1.
int run_outputs::exit_status(int figures_status, bool ended_at_once) const {
  if (figures_status != 0) return figures_status;
  return failed_ || ended_at_once ? 1 : 0;
}

void run_outputs::report(const std::string& why) {
  failed_ = true;
  std::fprintf(stderr, "%s: %s\n", plan_.program.c_str(), why.c_str());
}

bool write_summary_file(const std::string& path, std::string_view text, std::string& why) {
  if (path == standard_output_name) {
    const int error = platform::write_to_standard_output(text.data(), text.size());
    if (error == 0) return true;
    why = "cannot write standard output: " + platform::error_text(error);
    return false;
  }
  if (platform::replace_file(path, text) == 0) return true;
  why = "cannot write " + path;
  return false;
}

}  // namespace rtusim::tools
