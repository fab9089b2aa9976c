#include "platform/failing.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace rtusim::platform {

namespace {

// One pending error per kind of call; tests may fail a call that another thread makes.
std::array<std::atomic<int>, static_cast<std::size_t>(failing_call::read_file) + 1> pending{};

std::atomic<int>& pending_for(failing_call call) {
  return pending[static_cast<std::size_t>(call)];
}

}  // namespace

void fail_next(failing_call call, int error) {
  pending_for(call).store(error);
}

void fail_none() {
  for (std::atomic<int>& error : pending) error.store(0);
}

int take_failure(failing_call call) {
  return pending_for(call).exchange(0);
}

}  // namespace rtusim::platform
