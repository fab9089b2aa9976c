#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/rtufleet/learn/capture.h"
#include "tools/rtufleet/learn/transactions.h"

namespace rtusim::learn {

struct learn_settings {
  std::optional<framing> forced_framing;
  std::optional<std::uint16_t> port;  // only the streams to or from this port
  std::string profile_path;           // where the first device's profile goes
  std::string capture_path;           // named in the profile's first line
};

// A file the learning writes: a profile or a replay CSV beside it.
struct learned_file {
  std::string path;
  std::string text;
};

struct learned {
  std::vector<learned_file> files;  // the first device's profile first
  std::string report;               // for standard error: streams, devices, units, pairs, and why
  std::size_t devices = 0;
  // Why nothing was learned, with what to try, when no request was paired with an answer: then
  // there are no files.
  std::string nothing_learned;
};

// The profiles that make rtufleet answer as the devices of the capture did: per device (its login
// id, or the stream where it logs in with none), per unit, each table and address that answered,
// with its values over the capture's own time (constants as constants, the rest replayed stepped
// from a CSV), the writes it took, the functions and addresses it refused left out so that the
// played device refuses them too, its gateway texts (the code of its login never written) and its
// typical answer time as a serial line's speed. A login of a form not read here is written nowhere.
// A stream is a device when a request on it was answered or the device logged in on it. A capture
// of several devices gives the first one's profile at profile_path, with [[devices]] ranges naming
// the others' files beside it.
learned learn_devices(const capture& read, const learn_settings& settings);

// The path without the extension of its file name: "captures/meter.pcap" is "captures/meter".
std::string stem_of(const std::string& path);

}  // namespace rtusim::learn
