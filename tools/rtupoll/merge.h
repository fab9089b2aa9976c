#pragma once

namespace rtusim::rtupoll {

// rtupoll merge [--summary-json FILE] [--report FILE.html] FILE...: adds up the JSON summaries of
// several runs (of rtupolls sharing a port, say) and prints their summary as one run's. Returns the
// exit status those figures give, as one run's would, or usage_error for a file that is not such a
// summary.
int run_merge(int argc, char** argv);

}  // namespace rtusim::rtupoll
