#pragma once

// The program's own option scanner, with the POSIX getopt interface. It lives in the project's
// namespace so that it never clashes with the C library's getopt and its variables.
//
// Beyond POSIX: operands are moved to the end of the vector (unless POSIXLY_CORRECT is set or the
// option string begins with '+'), a leading '-' returns operands as 1, a letter followed by "::"
// takes an optional attached argument, and an option whose argument is not attached takes the next
// element that does not begin with '-', even past other options.

namespace rtusim {

extern char* optarg;  // argument of the option just returned, or the operand returned as 1
extern int optind;    // index of the next element; after -1, of the first operand
extern int opterr;    // nonzero: diagnostics go to standard error
extern int optopt;    // the option character of the last error

// Returns the option character, '?' for an invalid option or a missing argument, 1 for an operand
// when optstring begins with '-', and -1 when the options are over. A call with another argv or
// argc than the previous one starts a new scan; the elements of argv are reordered in place.
int getopt(int argc, char** argv, const char* optstring);

}  // namespace rtusim
