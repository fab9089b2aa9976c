#include "tools/rtufleet/learn/learned_profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "link/login.h"
#include "modbus/fields.h"
#include "modbus/functions.h"
#include "modbus/master.h"

namespace rtusim::learn {

namespace {

using modbus::data_table;
constexpr std::size_t table_count = 4;
constexpr const char* table_keys[table_count] = {"coils", "discrete_inputs", "holding_registers",
                                                 "input_registers"};

// What a device showed of one of its tables.
struct table_seen {
  std::map<std::uint16_t, std::vector<std::pair<double, std::uint16_t>>> values;  // in time order
  std::set<std::uint16_t> written;                                                // writes it took
  bool asked = false;    // a request for it came
  bool served = false;   // it answered a read or a write of the table
  bool refused = false;  // exception 01: the unit does not serve the function
};

struct unit_seen {
  std::array<table_seen, table_count> tables;
};

struct device_seen {
  std::string name;  // its login id, or the stream it was seen on
  framing how = framing::rtu;
  bool dialed = false;
  double start = 0;
  std::optional<link::device_login> login;
  bool login_left_out = false;     // it logged in with a text of a form not read here
  std::vector<device_text> texts;  // after the login
  std::vector<double> answer_starts;
  std::vector<double> turnarounds;
  std::vector<std::size_t> answer_lengths;
  std::map<std::uint8_t, unit_seen> units;
  std::size_t requests = 0;
  std::size_t paired = 0;
  std::map<std::string, std::size_t> not_learned;  // why: how many requests
};

std::uint16_t word_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::size_t table_index(data_table t) {
  return static_cast<std::size_t>(t);
}

// The values of a read's answer, or of a write's request, at address on.
void note_values(table_seen& table, std::uint16_t address, const modbus::function_info& f,
                 std::span<const std::uint8_t> data, std::size_t quantity, double time) {
  for (std::size_t k = 0; k < quantity && address + k <= 0xFFFF; ++k) {
    const std::uint16_t value =
        f.bits ? static_cast<std::uint16_t>(modbus::packed_bit(data, k))
               : static_cast<std::uint16_t>(data[2 * k] << 8 | data[2 * k + 1]);
    table.values[static_cast<std::uint16_t>(address + k)].emplace_back(time, value);
  }
}

void learn_transaction(device_seen& device, const transaction& t) {
  ++device.requests;
  if (t.answer.empty()) return;
  ++device.paired;
  device.answer_starts.push_back(t.answer_time);
  if (t.answer_time >= t.request_time) device.turnarounds.push_back(t.answer_time - t.request_time);
  device.answer_lengths.push_back(t.answer_length);
  const std::uint8_t code = t.request[0];
  const modbus::function_info* f = modbus::function_of(code);
  if (f == nullptr || f->access == modbus::function_access::other || t.request.size() < 5) {
    ++device
          .not_learned["function " + std::to_string(code) + " (only reads and writes are learned)"];
    return;
  }
  if (t.unit == 0 || t.unit > 247) {
    ++device.not_learned["unit " + std::to_string(t.unit)];
    return;
  }
  table_seen& table = device.units[t.unit].tables[table_index(f->table)];
  table.asked = true;
  const std::uint16_t address = word_at(t.request, 1);
  if (t.answer[0] == (code | modbus::exception_flag)) {
    const std::uint8_t exception = t.answer.size() > 1 ? t.answer[1] : 0;
    // 01 is the function, 02 the addresses, both of which the played device refuses alike once
    // they are left out; the rest say what no map can.
    if (exception == 1) {
      table.refused = true;
    } else if (exception != 2) {
      ++device.not_learned["exception " + std::to_string(exception)];
    }
    return;
  }
  table.served = true;
  const std::size_t quantity = f->fixed_length != 0 && f->access == modbus::function_access::write
                                   ? 1
                                   : word_at(t.request, 3);
  if (f->access == modbus::function_access::read) {
    const std::size_t count = t.answer.size() > 1 ? t.answer[1] : 0;
    if (count + 2 > t.answer.size() || count < (f->bits ? (quantity + 7) / 8 : 2 * quantity)) {
      ++device.not_learned["an answer shorter than its request"];
      return;
    }
    note_values(table, address, *f, std::span(t.answer).subspan(2), quantity, t.answer_time);
    return;
  }
  // A single write carries its value where a read has its quantity: 0xFF00 is a coil's on.
  std::vector<std::uint8_t> data;
  if (f->fixed_length != 0) {
    data = f->bits ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(t.request[3] == 0xFF)}
                   : std::vector<std::uint8_t>{t.request[3], t.request[4]};
  } else if (t.request.size() > 6) {
    data.assign(t.request.begin() + 6, t.request.end());
  }
  if (data.size() < (f->bits ? (quantity + 7) / 8 : 2 * quantity)) {
    ++device.not_learned["a write shorter than its quantity"];
    return;
  }
  note_values(table, address, *f, data, quantity, t.answer_time);
  for (std::size_t k = 0; k < quantity && address + k <= 0xFFFF; ++k) {
    table.written.insert(static_cast<std::uint16_t>(address + k));
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A text as a profile holds it: printable characters as they are, the rest and the quotes as \xNN.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char character : text) {
    const auto c = static_cast<unsigned char>(character);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\\\x%02X", c);
      out += escape;
    }
  }
  return out + "\"";
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The texts after the login: a registration is one an answer follows at once, or the login text
// again (a gateway's registration is its login unless set otherwise, and it may come well before
// the first request); a heartbeat is another sent on its own. Each is kept as the device sent it
// most.
struct gateway_texts {
  std::optional<std::string> registration;
  bool registration_every_answer = false;
  std::optional<std::string> heartbeat;
  std::optional<int> heartbeat_s;
};

gateway_texts read_texts(const device_seen& d) {
  constexpr double at_once = 0.05;  // seconds: an answer this soon after a text came with it
  std::map<std::string, std::pair<std::size_t, std::size_t>> counts;  // text: before answers, alone
  std::map<std::string, std::vector<double>> times;
  const std::string login =
      d.login ? link::build_login_text(d.login->product, d.login->code, d.login->parser) : "";
  for (const device_text& t : d.texts) {
    const auto next = std::lower_bound(d.answer_starts.begin(), d.answer_starts.end(), t.time);
    const bool before_answer =
        (next != d.answer_starts.end() && *next - t.time <= at_once) || t.text == login;
    auto& [before, alone] = counts[t.text];
    ++(before_answer ? before : alone);
    if (!before_answer) times[t.text].push_back(t.time);
  }
  gateway_texts g;
  std::size_t most_before = 0;
  std::size_t most_alone = 0;
  for (const auto& [text, count] : counts) {
    if (count.first > count.second && count.first > most_before) {
      most_before = count.first;
      g.registration = text;
      g.registration_every_answer = count.first > 1;
    } else if (count.second >= count.first && count.second > most_alone) {
      most_alone = count.second;
      g.heartbeat = text;
    }
  }
  if (g.heartbeat) {
    std::vector<double> gaps;
    const auto& seen = times[*g.heartbeat];
    for (std::size_t k = 1; k < seen.size(); ++k) gaps.push_back(seen[k] - seen[k - 1]);
    if (!gaps.empty()) g.heartbeat_s = std::max(1, static_cast<int>(std::lround(median(gaps))));
  }
  return g;
}

// A text with the login's fields in it as the placeholders a registration template takes.
std::string templated(std::string text, const link::device_login& login) {
  auto replace = [&text](const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
      text.replace(at, what.size(), with);
    }
  };
  // The code first: it is the secret, and must not survive inside a longer field's match.
  replace(login.code, "{auth}");
  replace(login.product, "{id}");
  replace(login.parser, "{parser}");
  return text;
}

struct profile_writer {
  const device_seen& device;
  std::string profile_path;
  std::vector<learned_file>& files;

  // One table's entries: runs of addresses that kept one value (and take writes alike) as one
  // constant entry, and each address whose value moved replayed from the table's CSV.
  std::string table_entries(std::uint8_t unit, std::size_t t, const table_seen& table) {
    const bool bits = t < 2;
    std::string out;
    std::vector<std::uint16_t> moving;
    for (const auto& [address, values] : table.values) {
      const std::uint16_t first = values.front().second;
      const bool constant = std::all_of(values.begin(), values.end(),
                                        [first](const auto& v) { return v.second == first; });
      if (!constant && table.written.count(address) == 0) moving.push_back(address);
    }
    std::string csv_name;
    if (!moving.empty()) {
      // Piece by piece: gcc 12 takes a chain of + on a temporary for overlapping copies.
      csv_name = file_name_of(stem_of(profile_path));
      csv_name += "-unit";
      csv_name += std::to_string(unit);
      csv_name += '-';
      csv_name += table_keys[t];
      csv_name += ".csv";
      write_csv(csv_name, table, moving);
    }
    const auto& values = table.values;
    for (auto k = values.begin(); k != values.end();) {
      const std::uint16_t first = k->first;
      const bool writable = table.written.count(first) != 0;
      const auto column = std::find(moving.begin(), moving.end(), first);
      out += "\n[[units." + std::string(table_keys[t]) + "]]\naddress = " + std::to_string(first) +
             "\n";
      if (column != moving.end()) {
        out += "model = \"replay\"\nfile = \"" + csv_name +
               "\"\ncolumn = " + std::to_string(column - moving.begin() + 1) +
               "\nmode = \"step\"\nloop = false\n";
        ++k;
        continue;
      }
      // A written value is the one the device first showed; reads after the write show the write.
      const std::uint16_t value = k->second.front().second;
      std::size_t count = 0;
      for (auto run = k; run != values.end() && run->first == first + count &&
                         std::find(moving.begin(), moving.end(), run->first) == moving.end() &&
                         (table.written.count(run->first) != 0) == writable &&
                         run->second.front().second == value;
           ++run) {
        ++count;
      }
      if (count > 1) out += "count = " + std::to_string(count) + "\n";
      if (!bits) out += "type = \"u16\"\n";
      out += "value = " + std::to_string(value) + "\n";
      if (writable) out += "writable = true\n";
      std::advance(k, static_cast<std::ptrdiff_t>(count));
    }
    return out;
  }

  long long milliseconds_since_start(double time) const {
    return std::llround((time - device.start) * 1000);
  }

  // The moving addresses' values, stepped: each value holds from halfway between the read before
  // it and its own, so that a poll near the recorded one's time reads the recorded value.
  void write_csv(const std::string& name, const table_seen& table,
                 const std::vector<std::uint16_t>& moving) {
    std::set<long long> stamps;  // milliseconds since the device's start
    for (const std::uint16_t a : moving) {
      for (const auto& [time, value] : table.values.at(a)) {
        stamps.insert(milliseconds_since_start(time));
      }
    }
    std::string text = "time_s";
    // Appended piece by piece: gcc 12's optimiser misreads "text" + a temporary string as an
    // overlapping copy.
    for (const std::uint16_t a : moving) text.append(",address_").append(std::to_string(a));
    text += "\n";
    // A row a read that changed some value; the first holds from the start.
    long long before = -1;
    std::string last_values;
    for (const long long stamp : stamps) {
      std::string values;
      for (const std::uint16_t a : moving) {
        const auto& v = table.values.at(a);
        // The last value read at or before this read; before the first read, the first.
        auto at = std::upper_bound(v.begin(), v.end(), stamp, [this](long long s, const auto& e) {
          return s < milliseconds_since_start(e.first);
        });
        values.append(",").append(
            std::to_string(at == v.begin() ? v.front().second : std::prev(at)->second));
      }
      if (before < 0 || values != last_values) {
        text += number(before < 0 ? 0 : static_cast<double>((before + stamp) / 2) / 1000) + values +
                "\n";
        last_values = values;
      }
      before = stamp;
    }
    const std::size_t slash = profile_path.find_last_of('/');
    files.push_back(
        {slash == std::string::npos ? name : profile_path.substr(0, slash + 1) + name, text});
  }

  std::string profile(const std::string& capture_name) {
    std::string out = "# Learned by rtufleet learn from " + capture_name + ": device " +
                      device.name + ", " +
                      (device.how == framing::rtu ? "Modbus RTU raw over TCP" : "Modbus TCP") +
                      ", " + std::to_string(device.paired) + " requests paired.\n";
    if (device.login && device.login->status == link::login_status::complete) {
      // The code is the device's secret: the profile says where it goes, never what it was.
      out += "# It logged in as " +
             quoted("*" + device.login->product + "#{auth}#" + device.login->parser + "*") +
             ": run it with --id " + device.login->product + " --parser " + device.login->parser +
             " and its code.\n";
    } else if (device.login_left_out) {
      out +=
          "# Its login was left out, its form not recognised: the played device logs in as "
          "--id, --auth and --parser say.\n";
    }
    const gateway_texts g = read_texts(device);
    std::string gateway;
    // A master that dialed the device met a gateway in server mode; the port it listened on is
    // the user's to choose (--listen), as a thousand devices cannot share the recorded one.
    if (!device.dialed) gateway += "mode = \"server\"\n";
    if (device.how == framing::tcp) gateway += "framing = \"tcp\"\n";
    if (g.registration) {
      gateway +=
          "registration = " +
          quoted(device.login ? templated(*g.registration, *device.login) : *g.registration) + "\n";
      if (g.registration_every_answer) gateway += "registration_when = \"every_answer\"\n";
    }
    // The code must never reach the profile, and a heartbeat takes no placeholders: one that
    // carries the code is left out, and said so.
    if (g.heartbeat && device.login && !device.login->code.empty() &&
        g.heartbeat->find(device.login->code) != std::string::npos) {
      out += "# Its heartbeat carried its code, and is left out.\n";
    } else if (g.heartbeat) {
      gateway += "heartbeat = " + quoted(*g.heartbeat) + "\n";
    }
    if (g.heartbeat_s) gateway += "heartbeat_s = " + std::to_string(*g.heartbeat_s) + "\n";
    if (!device.turnarounds.empty()) {
      // The answer's bytes at a line speed that takes the typical turnaround to send them, 8N1.
      const double turnaround = median(device.turnarounds);
      std::vector<double> lengths(device.answer_lengths.begin(), device.answer_lengths.end());
      const double bytes = median(lengths);
      if (turnaround > 0.0005) {
        const long baud = std::clamp(std::lround(bytes * 10 / turnaround), 50L, 4000000L);
        gateway += "\n# Its answers took " + number(turnaround * 1000) +
                   " ms after the request (the median): a serial line this fast takes as long.\n"
                   "[gateway.serial]\nbaud = " +
                   std::to_string(baud) + "\n";
      }
    }
    if (!gateway.empty()) out += "\n[gateway]\n" + gateway;
    for (const auto& [unit, seen] : device.units) {
      out += "\n[[units]]\nunit = " + std::to_string(unit) + "\n";
      // A table whose every address was refused is there and holds none (02); one whose function
      // was refused (01), or that nothing asked for, is left out. Its key goes before any
      // table's entries, which would take it as theirs.
      for (std::size_t t = 0; t < table_count; ++t) {
        const table_seen& table = seen.tables[t];
        if (table.asked && !table.served && !table.refused) {
          out += std::string(table_keys[t]) + " = []\n";
        }
      }
      for (std::size_t t = 0; t < table_count; ++t) {
        if (seen.tables[t].served) out += table_entries(unit, t, seen.tables[t]);
      }
    }
    return out;
  }
};

// Names compared with their runs of digits as numbers.
bool natural_less(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t i_end = i;
      std::size_t j_end = j;
      while (i_end < a.size() && digit(a[i_end])) ++i_end;
      while (j_end < b.size() && digit(b[j_end])) ++j_end;
      // Without leading zeros, the longer run is the larger number.
      const std::string_view x = std::string_view(a).substr(i, i_end - i);
      const std::string_view y = std::string_view(b).substr(j, j_end - j);
      const std::string_view xs = x.substr(std::min(x.find_first_not_of('0'), x.size()));
      const std::string_view ys = y.substr(std::min(y.find_first_not_of('0'), y.size()));
      if (xs.size() != ys.size()) return xs.size() < ys.size();
      if (xs != ys) return xs < ys;
      i = i_end;
      j = j_end;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

// Why a capture gave no profile, and what to try instead.
std::string nothing_learned(const learn_settings& settings, std::size_t streams) {
  std::string out = "nothing learned: none of the " + std::to_string(streams) + " TCP streams";
  if (settings.port) out += " to or from port " + std::to_string(*settings.port);
  out += " holds a request paired with an answer (each stream's reason is above); try ";
  if (!settings.forced_framing) {
    out += "--framing rtu or --framing tcp";
  } else {
    out += *settings.forced_framing == framing::rtu ? "--framing tcp" : "--framing rtu";
    out += " or no --framing";
  }
  out += settings.port ? ", or another --port or none" : ", or --port with the device's port";
  return out;
}

}  // namespace

learned learn_devices(const capture& read, const learn_settings& settings) {
  learned result;
  const std::vector<tcp_stream> streams = reassemble(read.segments);
  std::string report = std::to_string(read.frames) + " frames, " +
                       std::to_string(read.segments.size()) + " TCP segments, " +
                       std::to_string(streams.size()) + " TCP streams";
  const auto on_port = [&settings](const tcp_stream& s) {
    return !settings.port || s.client.port == *settings.port || s.server.port == *settings.port;
  };
  const auto read_streams =
      static_cast<std::size_t>(std::count_if(streams.begin(), streams.end(), on_port));
  if (settings.port) {
    report +=
        ", " + std::to_string(read_streams) + " to or from port " + std::to_string(*settings.port);
  }
  report += "\n";
  std::vector<device_seen> devices;
  for (const tcp_stream& s : streams) {
    const std::string where = endpoint_text(s.client) + " -> " + endpoint_text(s.server);
    if (!on_port(s)) continue;
    std::string why_not;
    const auto found = find_modbus(s, settings.forced_framing, why_not);
    if (!found) {
      report += "  " + where + ": no Modbus (" + why_not + ")\n";
      continue;
    }
    device_seen seen;
    seen.how = found->how;
    seen.dialed = found->device_dialed;
    seen.start = s.start;
    seen.texts = found->texts;
    // Each connection starts with the login (a reconnect's too): it is the device's, not a text
    // for the profile.
    if (!seen.texts.empty() && seen.dialed) {
      link::device_login first = link::read_login(seen.texts.front().text);
      if (first.status == link::login_status::complete) {
        // What came in the same piece after it (a registration sent at once) is a text of its own.
        std::string& text = seen.texts.front().text;
        text.erase(0, first.length);
        if (text.empty()) seen.texts.erase(seen.texts.begin());
        seen.login = std::move(first);
      } else if (s.opened_in_capture) {
        // The first text of a connection it opened is its login, in a form not read here: its
        // code could stand anywhere in it, so neither it nor a text that repeats it (a
        // registration, say) is written.
        const std::string login = seen.texts.front().text;
        std::erase_if(seen.texts, [&login](const device_text& t) {
          return t.text.find(login) != std::string::npos;
        });
        seen.login_left_out = true;
      }
    }
    const std::string framing_name =
        found->how == framing::rtu ? "Modbus RTU raw over TCP" : "Modbus TCP";
    // A stream of other bytes read as forced, or of requests nobody answered, shows no device.
    if (answered_requests(*found) == 0 && !seen.login) {
      report += "  " + where + ": no Modbus (read as " + framing_name + ": " +
                std::to_string(found->transactions.size()) +
                " requests, none answered, and no login read)\n";
      continue;
    }
    seen.name = seen.login ? seen.login->product : endpoint_text(seen.dialed ? s.client : s.server);
    const bool seen_left_out = seen.login_left_out;
    // A device that logs in again (a reconnect) is the device it was.
    auto same = std::find_if(devices.begin(), devices.end(),
                             [&](const device_seen& d) { return d.name == seen.name; });
    if (same != devices.end()) {
      same->texts.insert(same->texts.end(), seen.texts.begin(), seen.texts.end());
      same->login_left_out = same->login_left_out || seen.login_left_out;
    }
    device_seen& device = same == devices.end() ? devices.emplace_back(std::move(seen)) : *same;
    const std::size_t paired_before = device.paired;
    for (const transaction& t : found->transactions) learn_transaction(device, t);
    std::sort(device.answer_starts.begin(), device.answer_starts.end());
    report +=
        "  " + where + ": " + framing_name + " (" +
        (found->device_dialed ? "the device dialed the server" : "the master dialed the device") +
        "), device " + device.name + ", " + std::to_string(device.paired - paired_before) +
        " requests paired";
    if (seen_left_out) report += ", its login left out: its form was not recognised";
    if (found->unanswered != 0) report += ", " + std::to_string(found->unanswered) + " unanswered";
    if (found->unreadable_bytes != 0) {
      report += ", " + std::to_string(found->unreadable_bytes) +
                " bytes neither request, answer nor text";
    }
    if (!s.to_server.gaps.empty() || !s.to_client.gaps.empty()) {
      report += ", " + std::to_string(s.to_server.missing + s.to_client.missing) +
                " bytes missing from the capture";
    }
    report += "\n";
  }
  // Played in the order of their names, numbers by value (meter2 before meter10), so that a fleet
  // whose ids count as the recorded ones did plays each recorded device under its own id.
  std::stable_sort(devices.begin(), devices.end(), [](const device_seen& a, const device_seen& b) {
    return natural_less(a.name, b.name);
  });
  const bool paired = std::any_of(devices.begin(), devices.end(),
                                  [](const device_seen& d) { return d.paired != 0; });
  if (!paired) {
    result.nothing_learned = nothing_learned(settings, read_streams);
    devices.clear();
  }
  const std::string capture_name = file_name_of(settings.capture_path);
  for (std::size_t k = 0; k < devices.size(); ++k) {
    device_seen& d = devices[k];
    const std::string path =
        k == 0 ? settings.profile_path
               : stem_of(settings.profile_path) + "-device" + std::to_string(k + 1) + ".toml";
    std::vector<learned_file> files;
    profile_writer writer{d, path, files};
    std::string text = writer.profile(capture_name);
    if (k == 0) {
      for (std::size_t other = 1; other < devices.size(); ++other) {
        text += "\n[[devices]]\nfirst = " + std::to_string(other + 1) + "\nprofile = \"" +
                file_name_of(stem_of(settings.profile_path)) + "-device" +
                std::to_string(other + 1) + ".toml\"\n";
      }
    }
    result.files.push_back({path, text});
    result.files.insert(result.files.end(), files.begin(), files.end());
    report += "device " + std::to_string(k + 1) + " plays " + d.name + ": " +
              std::to_string(d.units.size()) + " unit(s), " + std::to_string(d.paired) + " of " +
              std::to_string(d.requests) + " requests paired; profile " + path + "\n";
    for (const auto& [why, count] : d.not_learned) {
      report += "  not learned: " + std::to_string(count) + " x " + why + "\n";
    }
  }
  for (const std::string& problem : read.problems) report += "skipped " + problem + "\n";
  result.devices = devices.size();
  result.report = std::move(report);
  return result;
}

std::string stem_of(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.find_last_of('/');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash)
             ? path
             : path.substr(0, dot);
}

}  // namespace rtusim::learn
