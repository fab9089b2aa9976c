#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tools/common/log_output.h"

namespace rtusim::tools {

// A field of a transcript line beyond its time, device, kind and bytes: a cause, a status, a
// peer's address, a delay.
struct transcript_field {
  std::string_view name;
  std::variant<std::string_view, std::int64_t> value;
};

// One event as one JSON object: {"time_ns":..,"device":..,"kind":..,"bytes":..} and the fields,
// in that order; the device and the bytes are left out when empty, the bytes are lowercase hex.
std::string transcript_line(std::int64_t time_ns, std::string_view device, std::string_view kind,
                            std::span<const std::uint8_t> bytes,
                            std::initializer_list<transcript_field> fields);

// Every event of a run, one JSON line each, in a file written by a log_output of its own: a loop
// that records an event never waits for the disk, and when the disk falls behind by limit_bytes,
// lines are dropped and counted. Times are nanoseconds since the transcript began; its first line
// (kind "start") gives that moment on the system clock, so that the transcripts of two programs
// can be laid on one time line.
class transcript {
 public:
  // Opens the file afresh ("-": standard output, left open); null, with the reason, when it
  // cannot be written.
  static std::unique_ptr<transcript> open(const std::string& path, std::string_view program,
                                          std::size_t limit_bytes, std::string& why);
  ~transcript();
  transcript(const transcript&) = delete;
  transcript& operator=(const transcript&) = delete;

  // Safe from any thread.
  void record(std::string_view device, std::string_view kind,
              std::span<const std::uint8_t> bytes = {},
              std::initializer_list<transcript_field> fields = {});

  // A fault made on purpose on a device's link: its kind, and the bytes it put on the wire (or
  // kept from it).
  void fault_applied(std::string_view device, std::string_view fault,
                     std::span<const std::uint8_t> bytes) {
    record(device, "fault", bytes, {{"fault", fault}});
  }

  // Writes what waits and closes the file. Returns 0, or the error number of the first write
  // that failed.
  int finish();
  long dropped_lines() const { return log_.dropped_lines(); }

 private:
  transcript(std::FILE* file, std::size_t limit_bytes);

  std::FILE* file_;  // null: standard output
  // Both clocks are read together, before the writer's thread starts, so that two programs'
  // transcripts can be put on one time line: the start line gives the wall-clock time of time 0.
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::system_clock::time_point start_wall_;
  log_output log_;
  bool finished_ = false;
};

}  // namespace rtusim::tools
