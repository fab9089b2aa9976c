#include "support/rtupoll_run.h"

namespace rtusim::test {

namespace {

std::vector<std::string> command(const std::vector<std::string>& launcher,
                                 std::vector<std::string> args) {
  std::vector<std::string> all = launcher;
  all.insert(all.end(), {RTUPOLL_BINARY, "--port", "0"});
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

std::string port_in_listening_line(const std::string& output) {
  const std::string prefix = "rtupoll listening on ";
  const std::size_t at = output.find(prefix);
  if (at == std::string::npos) return "0";
  const std::size_t end = output.find('\n', at);
  if (end == std::string::npos) return "0";
  const std::size_t colon = output.rfind(':', end);
  const std::string digits = output.substr(colon + 1, end - colon - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return "0";
  return digits;
}

rtupoll_run::rtupoll_run(std::vector<std::string> args,
                         const std::vector<std::string>& extra_environment,
                         const std::vector<std::string>& launcher)
    : program(command(launcher, std::move(args)), extra_environment) {
  port = port_in_listening_line(program.wait_for_output("rtupoll listening on ", 10000));
}

}  // namespace rtusim::test
