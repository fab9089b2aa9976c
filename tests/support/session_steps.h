#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "session/output.h"
#include "support/frames.h"

namespace rtusim::test {

// The steps of one kind in a session's output, in order: what each says of its bytes (a send's
// kind, a frame's event) with the bytes.
template <typename Step, typename What>
std::vector<std::pair<What, bytes>> steps_of(const session::session_output& out, What Step::*what) {
  std::vector<std::pair<What, bytes>> found;
  for (const session::step& step : out.steps) {
    if (const auto* one = std::get_if<Step>(&step)) {
      const auto shown = out.bytes_of(one->bytes);
      found.emplace_back(one->*what, bytes(shown.begin(), shown.end()));
    }
  }
  return found;
}

inline std::vector<std::pair<session::send_kind, bytes>> sends(const session::session_output& out) {
  return steps_of(out, &session::send_step::kind);
}

inline std::vector<std::pair<session::frame_event, bytes>> frames(
    const session::session_output& out) {
  return steps_of(out, &session::frame_step::event);
}

}  // namespace rtusim::test
