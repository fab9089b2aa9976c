#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/framing.h"
#include "modbus/functions.h"
#include "modbus/identity.h"
#include "shaping/fault_settings.h"
#include "shaping/serial_line.h"
#include "tools/rtufleet/servers.h"

namespace rtusim::profile {

// What a profile file says about a device: its register map, how each value moves, and the
// settings of the gateway in front of it. Plain data, read once before anything connects.

enum class value_type { bit, u16, i16, u32, i32, f32, u64, f64 };

// The byte order of a value across its registers, A its most significant byte: ABCD big-endian,
// CDAB with the registers (words) swapped, BADC with the bytes of each register swapped, DCBA
// little-endian.
enum class word_order { abcd, cdab, badc, dcba };

struct constant_model {
  double value = 0;
  std::string numbered;  // a value with {n} in it, for the device number; empty: value
};
struct uniform_model {  // a draw from the device's generator, in [min, max]
  double min = 0;
  double max = 1;
};
struct counter_model {  // start + step for every second (or every read) so far, wrapping
  double start = 0;
  double step = 1;
  bool per_read = false;
  // Above start: the values stay in [start, wrap), going back to start on reaching wrap when
  // counting up and to just below wrap on passing start when counting down.
  std::optional<double> wrap;
};
struct ramp_model {  // a sawtooth: offset, rising by amplitude over each period
  double period_s = 60;
  double amplitude = 1;
  double offset = 0;
  double phase_s = 0;
};
struct sine_model {
  double period_s = 60;
  double amplitude = 1;
  double offset = 0;
  double phase_s = 0;
};
struct square_model {  // high for the first duty of each period, low for the rest
  double period_s = 2;
  double low = 0;
  double high = 1;
  double duty = 0.5;
  double phase_s = 0;
};
struct walk_model {  // each read moves by a draw in [-step, step], held within [min, max]
  double start = 0;
  double step = 1;
  double min = 0;
  double max = 100;
};
struct replay_series {        // a column of a CSV file of times and values
  std::vector<double> times;  // seconds, rising
  std::vector<double> values;
};
struct replay_model {
  // Shared by every entry that names the same column of the same file: a long recording is kept
  // once, however many entries and devices replay it.
  std::shared_ptr<const replay_series> series;
  bool interpolate = false;  // else each value holds until the next time
  bool loop = true;          // else the last value holds
};

using model = std::variant<constant_model, uniform_model, counter_model, ramp_model, sine_model,
                           square_model, walk_model, replay_model>;

// count values of one type from address on, each moved by the model.
struct map_entry {
  std::uint16_t address = 0;
  std::uint16_t count = 1;
  value_type type = value_type::u16;
  word_order order = word_order::abcd;
  double scale = 1;  // a register holds value / scale
  model value_model;
  bool writable = false;
  std::optional<double> min;  // the values a write may set
  std::optional<double> max;
  // Where its values' model states start among the device's; none for a model that keeps no
  // state, whose values then cost a device nothing.
  std::optional<std::size_t> first_state;
  std::size_t first_written = 0;  // a writable entry: where its registers start among the written
};

using table = modbus::data_table;
inline constexpr std::size_t table_count = static_cast<std::size_t>(table::none);

struct unit_map {
  std::uint8_t unit = 1;
  // Each table's entries, sorted by address, none overlapping; an absent table is a function the
  // unit does not serve.
  std::optional<std::vector<map_entry>> tables[table_count];
  modbus::device_identity identity;  // none of it given: FC 17 and 43/14 are not served
};

enum class registration_mode { once, every_answer, both };
// client: the device dials out to its server; server: it listens and a master connects to it.
enum class work_mode { client, server };

// Where a device in server mode listens: device k on port + k - first (its listen_step port), or
// on host's address + k - first, all on port (address).
enum class listen_stepping { port, address };
struct listen_address {
  std::string host;
  int port = 0;
  long first = 0;  // 0: the run's first device (--first); in a [[devices]] range, its first
};
enum class heartbeat_mode { idle, fixed };

using shaping::serial_line;

// TLS on a device's link, the server always verified.
struct tls_settings {
  std::string ca;           // a PEM file of the CAs that vouch for the server; empty: the system's
  std::string cert;         // with key: the certificate the device shows (mutual TLS); empty: none
  std::string key;          // its private key, PEM
  std::string server_name;  // the name the server's certificate must carry; empty: the host dialled
};

struct gateway_settings {
  std::optional<std::string> registration;  // a template; without it, the login text
  registration_mode registration_when = registration_mode::once;
  std::optional<std::string> heartbeat;  // the payload; without it, *##*
  std::optional<int> heartbeat_s;        // without it, --heartbeat-s
  heartbeat_mode heartbeat_when = heartbeat_mode::idle;
  std::optional<int> restart_after_s;  // no data for this long: close and dial again
  std::optional<serial_line> serial;
  std::optional<work_mode> mode;               // without it, --mode
  std::optional<listen_address> listen;        // without it, --listen
  std::optional<listen_stepping> listen_step;  // without it, --listen-step
  std::optional<link::framing> framing;        // without it, --framing
  fleet::server_keys server_keys;              // servers, server_policy, failover_after, failback_s
  // The servers the device dials: the keys over the command line's, set once the settings are read.
  fleet::server_plan servers;
  std::optional<tls_settings> tls;  // present: the link is TLS
};

struct device_profile {
  std::vector<unit_map> units;    // sorted by unit
  std::size_t state_count = 0;    // the values of every entry whose model keeps a state
  std::size_t written_count = 0;  // the registers (or bits) of every writable entry
  gateway_settings gateway;
  shaping::fault_settings faults;  // the keys of --fault; --fault itself comes over them
};

// A [[devices]] table: the devices first to last take profile (or the file's own).
struct device_range {
  long first = 1;
  long last = 1;
  device_profile profile;
};

struct fleet_profile {
  device_profile base;
  std::vector<device_range> ranges;  // a later range wins over an earlier one
};

}  // namespace rtusim::profile
