#include "driver/getopt/getopt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rtusim {

char* optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = '?';

namespace {

struct scan_state {
  char** saved_argv = nullptr;
  int saved_argc = 0;
  int scan_index = 1;
  int char_index = 1;
  int arg_limit = 1;  // furthest element taken as a separate option argument so far
  bool options_ended = false;
  int moved_count = 0;  // operands moved to the end of the vector
};

scan_state scan;

// Elements past the count read as the vector's closing null, so a vector without one is still safe.
char* element(int index) {
  return index >= 0 && index < scan.saved_argc ? scan.saved_argv[index] : nullptr;
}

bool is_dashed(const char* text) {
  return text != nullptr && text[0] == '-';
}

int as_signed_char(char c) {
  return static_cast<signed char>(c);
}

// Moves the scan to the next element, skipping those already taken as separate option arguments.
void next_element() {
  if (scan.scan_index < scan.arg_limit) {
    ++scan.scan_index;
    while (element(scan.scan_index) != nullptr && !is_dashed(element(scan.scan_index)) &&
           scan.scan_index <= scan.arg_limit) {
      ++scan.scan_index;
    }
  } else {
    ++scan.scan_index;
  }
  scan.char_index = 1;
}

// The operand at scan_index goes to the end; the elements after it move down one place.
void move_operand_to_end() {
  char* operand = scan.saved_argv[scan.scan_index];
  for (int i = scan.scan_index; i + 1 < scan.saved_argc; ++i) {
    scan.saved_argv[i] = scan.saved_argv[i + 1];
  }
  scan.saved_argv[scan.saved_argc - 1] = operand;
  ++scan.moved_count;
}

void report(const char* format, char c) {
  if (opterr != 0) {
    const char* program = element(0) != nullptr ? element(0) : "";
    std::fprintf(stderr, format, program, c);
  }
}

// The next element that does not begin with '-', from the furthest one already taken; a moved
// operand is never taken.
char* find_separate_argument() {
  int k = scan.arg_limit > scan.scan_index ? scan.arg_limit : scan.scan_index;
  if (element(k) != nullptr) {
    do {
      ++k;
    } while (element(k) != nullptr && is_dashed(element(k)));
  }
  scan.arg_limit = k;
  return element(k) != nullptr && k + scan.moved_count < scan.saved_argc ? element(k) : nullptr;
}

int finish(int result) {
  optind = scan.scan_index;
  return result;
}

}  // namespace

int getopt(int argc, char** argv, const char* optstring) {
  if (argv != scan.saved_argv || argc != scan.saved_argc) {
    scan = scan_state{argv, argc};
  }
  const bool operands_returned = optstring[0] == '-';
  const bool stop_at_operand = optstring[0] == '+' || std::getenv("POSIXLY_CORRECT") != nullptr;
  const char* letters = operands_returned ? optstring + 1 : optstring;

  char* e = nullptr;
  for (;;) {
    optarg = nullptr;
    if (element(scan.scan_index) != nullptr && std::strcmp(element(scan.scan_index), "--") == 0) {
      scan.options_ended = true;
      next_element();
    }
    e = element(scan.scan_index);
    if (e == nullptr) {
      optind = argc - scan.moved_count;
      return -1;
    }
    if (!scan.options_ended && is_dashed(e) && e[1] != '\0') break;

    if (operands_returned) {
      optarg = e;
      next_element();
      return finish(1);
    }
    if (stop_at_operand) {
      scan.moved_count = argc - scan.scan_index;
      return finish(-1);
    }
    if (scan.scan_index + scan.moved_count >= argc) {
      optind = argc - scan.moved_count;
      return -1;
    }
    move_operand_to_end();
  }

  const char c = e[scan.char_index++];
  const char* entry = c != '\0' ? std::strchr(letters, c) : nullptr;
  const bool more_in_element = e[scan.char_index] != '\0';

  if (entry == nullptr) {
    report("%s: invalid option -- %c\n", c);
    optopt = as_signed_char(c);
    next_element();
    return finish('?');
  }
  if (entry[1] != ':') {
    if (!more_in_element) next_element();
    return finish(as_signed_char(c));
  }

  const bool optional = entry[2] == ':';
  if (more_in_element) {
    optarg = e + scan.char_index;
    next_element();
  } else if (optional) {
    next_element();
  } else {
    optarg = find_separate_argument();
    next_element();
  }
  if (optarg == nullptr && !optional) {
    optopt = as_signed_char(c);
    report("%s: option requires an argument -- %c\n", c);
    return finish('?');
  }
  return finish(as_signed_char(c));
}

}  // namespace rtusim
