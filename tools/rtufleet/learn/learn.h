#pragma once

namespace rtusim::learn {

// rtufleet learn CAPTURE [-o PROFILE.toml] [--port N] [--framing rtu|tcp]: reads the capture,
// writes the profiles and their replay files, and reports on standard error what it found. Exit
// status 0 when it learned a device, 1 when nothing was learned (no request paired with an answer:
// then it writes nothing) or a file could not be read or written, and usage_status for a bad
// command line. A build without libpcap (static, Windows)
// has learn_unavailable.cpp, which says so.
int run_learn(int argc, char** argv, int usage_status);

}  // namespace rtusim::learn
