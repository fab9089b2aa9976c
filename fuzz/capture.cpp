// Any bytes as a capture file: a clear error or the segments, never a crash, and whatever the file
// holds goes on through reassembly, the finding of Modbus and the learning of a profile.

#include "tools/rtufleet/learn/capture.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/rtufleet/learn/learned_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // fmemopen takes no empty buffer
  std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (file == nullptr) return 0;
  std::string error;
  const auto read = rtusim::learn::read_capture(file, error);
  if (!read) {
    if (error.empty()) __builtin_trap();  // a failure always says why
    return 0;
  }
  rtusim::learn::learn_settings settings;
  settings.profile_path = "fuzz.toml";
  settings.capture_path = "fuzz.pcap";
  const auto learned = rtusim::learn::learn_devices(*read, settings);
  if (learned.devices != 0 && learned.files.empty()) __builtin_trap();
  return 0;
}
