#pragma once

namespace rtusim::fleet {

// rtufleet merge [--summary-json FILE] [--report FILE.html] FILE...: adds up the JSON summaries of
// several runs (the
// shards of one fleet, say) and prints their summary as one run's. Returns the exit status those
// figures give, 1 when the output could not be written, or usage_error for a file that is not such
// a summary.
int run_merge(int argc, char** argv);

}  // namespace rtusim::fleet
