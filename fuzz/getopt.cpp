// The option scanner on argument vectors made from the input: it must stay within the vector,
// end, keep optind in bounds, and leave the vector a permutation of what it was.

#include "driver/getopt/getopt.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const option_strings[] = {
      "i:p:d:a:n:", "a:b:", "ab:", "a::b", "-a:", "+a:", ":a", "-", ""};
  const std::uint8_t control = data[0];
  const char* optstring = option_strings[control % std::size(option_strings)];
  if ((control & 0x80) != 0) {
    setenv("POSIXLY_CORRECT", "", 1);
  } else {
    unsetenv("POSIXLY_CORRECT");
  }

  // Elements are the input split at zero bytes, after the program name.
  std::vector<std::string> texts{"prog"};
  std::string current;
  for (std::size_t k = 1; k < size && texts.size() < 64; ++k) {
    if (data[k] == 0) {
      texts.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[k]);
    }
  }
  if (!current.empty()) texts.push_back(current);
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  const std::vector<char*> original = argv;
  argv.push_back(nullptr);
  const int argc = static_cast<int>(texts.size());

  // A scan of another vector first, so that this one starts afresh even at a reused address.
  static char name[] = "reset";
  static char* reset_argv[] = {name, nullptr};
  rtusim::opterr = 0;
  while (rtusim::getopt(1, reset_argv, "") != -1) {
  }

  // Every call moves the scan on by at least one option letter or one element.
  std::size_t call_limit = texts.size() + 1;
  for (const std::string& text : texts) call_limit += text.size();
  std::size_t calls = 0;
  while (rtusim::getopt(argc, argv.data(), optstring) != -1) {
    if (rtusim::optind < 0 || rtusim::optind > argc) std::abort();
    if (++calls > call_limit) std::abort();
  }
  if (rtusim::optind < 0 || rtusim::optind > argc) std::abort();
  if (argv[static_cast<std::size_t>(argc)] != nullptr) std::abort();

  std::vector<char*> after(argv.begin(), argv.end() - 1);
  if (after[0] != original[0]) std::abort();
  std::vector<char*> sorted_before = original;
  std::sort(sorted_before.begin(), sorted_before.end());
  std::sort(after.begin(), after.end());
  if (after != sorted_before) std::abort();
  return 0;
}
