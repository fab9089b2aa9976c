#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "modbus/random.h"
#include "session/output.h"

namespace rtusim::session {

// What decides a device's answers.
class answer_source {
 public:
  // Appends the answer to one whole request, complete at now, to into; nothing when the device
  // gives none. A session appends to its output's store, so an answer is built where it is sent
  // from and never copied.
  virtual void append_answer(std::span<const std::uint8_t> request, time_point now,
                             std::vector<std::uint8_t>& into) = 0;

  // The same answer as a frame of its own.
  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> request, time_point now) {
    std::vector<std::uint8_t> frame;
    append_answer(request, now, frame);
    return frame;
  }

 protected:
  ~answer_source() = default;
};

// rtusim's device: a read of coils, inputs or registers (8 bytes, FC 1 to 4) is answered with
// random pairs, one draw of the device's own generator a pair, as the C library's rand() after
// srand(seed) gives them; any other request gets no answer.
class random_pairs final : public answer_source {
 public:
  explicit random_pairs(unsigned seed) : random_(modbus::seeded_random(seed)) {}

  void append_answer(std::span<const std::uint8_t> request, time_point now,
                     std::vector<std::uint8_t>& into) override;

 private:
  modbus::random_state random_;
};

}  // namespace rtusim::session
