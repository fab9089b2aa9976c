#include "support/rtupoll_run.h"

namespace rtusim::test {

namespace {

std::vector<std::string> with_port_zero(std::vector<std::string> args) {
  args.insert(args.begin(), {RTUPOLL_BINARY, "--port", "0"});
  return args;
}

}  // namespace

rtupoll_run::rtupoll_run(std::vector<std::string> args) : program(with_port_zero(std::move(args))) {
  const std::string prefix = "rtupoll listening on 127.0.0.1:";
  const std::string first = program.wait_for_output(prefix, 10000);
  const std::size_t at = first.find(prefix);
  if (at == std::string::npos) return;
  std::string digits = first.substr(at + prefix.size());
  if (!digits.empty() && digits.back() == '\n') digits.pop_back();
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
    port = std::move(digits);
  }
}

}  // namespace rtusim::test
