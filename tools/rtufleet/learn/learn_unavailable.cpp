/*
 * Stands in for the command where libpcap is absent: whatever the arguments, it explains and
 * fails.
 */
#include <cstdio>

#include "tools/rtufleet/learn/learn.h"

namespace rtusim::learn {

int run_learn(int, char**, int) {
  std::fprintf(stderr,
               "rtufleet learn: this build reads no captures (it has no libpcap): use the Linux "
               "build linked dynamically\n");
  return 1;
}

}  // namespace rtusim::learn
