#pragma once

// What Linux's /proc says of a running process.

#include <sys/types.h>

#include <string>
#include <vector>

namespace rtusim::support {

// A field of /proc/PID/status given in KiB ("VmRSS:", "VmHWM:"); 0 when there is none.
long status_kib(pid_t pid, const char* field);

// The CPU time the process has used, user and system, in seconds.
double cpu_seconds(pid_t pid);

// The processes whose parent is pid.
std::vector<pid_t> child_processes(pid_t pid);

// The process's arguments, its program's name first; empty once it has ended.
std::vector<std::string> command_line(pid_t pid);

}  // namespace rtusim::support
