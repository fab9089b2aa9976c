/*
 * Turns events into JSON lines and hands them to a log_output, whose writer callback puts them in
 * a file or on standard output. open writes the start line before anyone else holds the
 * transcript, so that line comes first. record stamps each event by the steady clock, and finish
 * empties the log before it closes the file. The destructor calls finish for an owner that has
 * not.
 */
#include "tools/common/transcript.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "modbus/hex.h"
#include "platform/platform.h"
#include "tools/common/output_file.h"

namespace rtusim::tools {

namespace {

// The lines gather this long before they are written: a loop that records an event then wakes
// no thread.
constexpr std::chrono::milliseconds gather_time(20);

int write_to(std::FILE* file, const char* data, std::size_t size) {
  if (file == nullptr) return platform::write_to_standard_output(data, size);
  if (std::fwrite(data, 1, size, file) != size || std::fflush(file) != 0) {
    // A failure that left errno at 0 must not be returned as 0, which means success.
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace

std::string transcript_line(std::int64_t time_ns, std::string_view device, std::string_view kind,
                            std::span<const std::uint8_t> bytes,
                            std::initializer_list<transcript_field> fields) {
  nlohmann::ordered_json line = {{"time_ns", time_ns}};
  if (!device.empty()) line["device"] = device;
  line["kind"] = kind;
  if (!bytes.empty()) {
    std::string hex;
    modbus::append_hex(hex, bytes.data(), bytes.size());
    line["bytes"] = std::move(hex);
  }
  for (const transcript_field& field : fields) {
    // The value's type decides between a JSON string and a number. A field named like an earlier
    // key, such as "kind", would overwrite it.
    std::visit([&](const auto& value) { line[std::string(field.name)] = value; }, field.value);
  }
  // A peer's bytes that are not UTF-8 are replaced, not thrown over.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::unique_ptr<transcript> transcript::open(const std::string& path, std::string_view program,
                                             std::size_t limit_bytes, std::string& why) {
  std::FILE* file = nullptr;
  // For standard output the file stays null, which write_to and finish both test for.
  if (path != standard_output_name && (file = std::fopen(path.c_str(), "w")) == nullptr) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<transcript> opened(new transcript(file, limit_bytes));
  const auto since_epoch = opened->start_wall_.time_since_epoch();
  opened->log_.line(transcript_line(
      0, "", "start", {},
      {{"program", program},
       {"unix_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()}}));
  return opened;
}

transcript::transcript(std::FILE* file, std::size_t limit_bytes)
    : file_(file),
      start_(std::chrono::steady_clock::now()),
      start_wall_(std::chrono::system_clock::now()),
      log_([file](const char* data, std::size_t size) { return write_to(file, data, size); },
           limit_bytes, gather_time) {}

transcript::~transcript() {
  finish();
}

void transcript::record(std::string_view device, std::string_view kind,
                        std::span<const std::uint8_t> bytes,
                        std::initializer_list<transcript_field> fields) {
  // The time is taken before the line is queued, so lines from two threads may stand slightly out
  // of time order.
  const auto time = std::chrono::steady_clock::now() - start_;
  log_.line(transcript_line(std::chrono::duration_cast<std::chrono::nanoseconds>(time).count(),
                            device, kind, bytes, fields));
}

int transcript::finish() {
  // Only the first call does the work and can return an error; the destructor's call after it does
  // nothing.
  if (finished_) return 0;
  finished_ = true;
  // The log must be done before fclose, as its writer uses the file. An error from the log is kept
  // over one from closing.
  int error = log_.finish("");
  if (file_ != nullptr && std::fclose(file_) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  return error;
}

}  // namespace rtusim::tools
