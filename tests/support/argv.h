#pragma once

#include <string>
#include <vector>

namespace rtusim::test {

// A writable argument vector, closed by a null element, that stays alive for the whole test run:
// the option scanner tells scans apart by the vector's address, so no two vectors may share one.
char** make_argv(const std::vector<std::string>& args);

// The elements of the vector as they are now.
std::vector<std::string> argv_elements(char** argv, int argc);

}  // namespace rtusim::test
