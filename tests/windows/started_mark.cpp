// A test program run by start_under_wine.sh says that it started, before main, by making the file
// the script names: a program that got as far as its own code has started, whatever happens next.

#include <cstdio>
#include <cstdlib>

namespace {

const bool started_marked = [] {
  if (const char* path = std::getenv("RTUSIM_STARTED_MARK")) {
    if (std::FILE* mark = std::fopen(path, "w")) std::fclose(mark);
  }
  return true;
}();

}  // namespace
