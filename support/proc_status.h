#pragma once

// What Linux's /proc says of a running process.

#include <sys/types.h>

namespace rtusim::support {

// A field of /proc/PID/status given in KiB ("VmRSS:", "VmHWM:"); 0 when there is none.
long status_kib(pid_t pid, const char* field);

// The CPU time the process has used, user and system, in seconds.
double cpu_seconds(pid_t pid);

}  // namespace rtusim::support
