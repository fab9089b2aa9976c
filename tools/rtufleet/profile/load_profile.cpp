/*
 * Loads a fleet's TOML profile into a base device profile and ranges of device numbers that
 * replace or adjust it. load_fleet_profile parses the document, reads the base with read_profile,
 * then the ranges with read_ranges, which start from a copy of that base. The readers of one
 * document share a single error string through table_reader: the first error stays, later reads
 * fall back to defaults, and the values read are of use only when the string is empty. CSV replay
 * data is kept in one replay_files for the whole load, so profiles share it.
 */
#include "tools/rtufleet/profile/load_profile.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "tools/common/input_file.h"
#include "tools/rtufleet/faults.h"
#include "tools/rtufleet/profile/gateway.h"
#include "tools/rtufleet/profile/models.h"
#include "tools/rtufleet/profile/register_map.h"

namespace rtusim::profile {

namespace {

// The order must be that of the enum table, because read_unit casts the index of a key to a table.
// The assertion below checks the number of keys, not their order.
constexpr const char* table_keys[] = {"coils", "discrete_inputs", "holding_registers",
                                      "input_registers"};
static_assert(std::size(table_keys) == table_count);

// The slash stays on the folder so that joined can simply put the two texts together: "a/b.toml"
// gives "a/", and "b.toml" gives an empty folder.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string joined(const std::string& folder, const std::string& path) {
  return path.starts_with('/') ? path : folder + path;
}

// Reads one TOML table's keys, remembering which were read: a key nobody read is a mistake in
// the file. The first error wins; later reads then give their defaults.
class table_reader {
 public:
  // The file name, the table and the error are held by reference and must outlive the reader.
  // Readers of nested tables are given the same error, so a failure in one is seen by them all.
  table_reader(const std::string& file, std::string path, const toml::table& table,
               std::string& error)
      : file_(file), path_(std::move(path)), table_(table), error_(error) {}

  const toml::node* node(std::string_view key) {
    // The key counts as read even when it is absent or its value turns out wrong, so no_other_keys
    // will not report it a second time.
    read_.insert(std::string(key));
    return table_.get(key);
  }

  bool has(std::string_view key) { return node(key) != nullptr; }

  // Sets the error at the key (or at the table, for a missing key).
  void fail(std::string_view key, std::string_view expected) {
    // Callers may go on after a failure and call fail again; the message about the first mistake
    // is the one that stays.
    if (!error_.empty()) return;
    const toml::node* at = table_.get(key);
    // A missing key has no place in the file, so the line of its table stands in. The message then
    // reads like "p.toml:12: units[0].unit: expected ...".
    const auto line = (at != nullptr ? at->source() : table_.source()).begin.line;
    error_ = file_ + ":" + std::to_string(line) + ": " + path_ + (path_.empty() ? "" : ".") +
             std::string(key) + ": expected " + std::string(expected);
  }

  std::optional<double> number(std::string_view key) {
    const toml::node* n = node(key);
    if (n == nullptr) return std::nullopt;
    // TOML has nan and inf, which no model, scale or bound can use: they would make every
    // figure of the value NaN, or pass every check against them.
    if (!n->is_number() || !std::isfinite(*n->value<double>())) {
      fail(key, n->is_number() ? "a finite number" : "a number");
      return std::nullopt;
    }
    // A whole number is taken too, so period_s = 60 reads as 60.0.
    return n->value<double>();
  }

  double number(std::string_view key, double otherwise) { return number(key).value_or(otherwise); }

  std::optional<long> whole(std::string_view key, long low, long high) {
    const toml::node* n = node(key);
    if (n == nullptr) return std::nullopt;
    // The exact type is asked for, so 3.0 is refused where 3 is taken. An absent key and a bad
    // value both come back empty; the error, or has(), tells them apart.
    const auto value = n->value_exact<std::int64_t>();
    if (!value || *value < low || *value > high) {
      fail(key, "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
      return std::nullopt;
    }
    return static_cast<long>(*value);
  }

  std::optional<std::string> text(std::string_view key) {
    const toml::node* n = node(key);
    if (n == nullptr) return std::nullopt;
    if (!n->is_string()) {
      fail(key, "a text");
      return std::nullopt;
    }
    return *n->value<std::string>();
  }

  bool flag(std::string_view key, bool otherwise) {
    const toml::node* n = node(key);
    if (n == nullptr) return otherwise;
    if (!n->is_boolean()) {
      fail(key, "true or false");
      return otherwise;
    }
    return *n->value<bool>();
  }

  // One of the words, as its index; otherwise when the key is absent.
  std::size_t choice(std::string_view key, std::initializer_list<std::string_view> words,
                     std::size_t otherwise) {
    const auto value = text(key);
    if (!value) return otherwise;
    const auto found = std::find(words.begin(), words.end(), *value);
    // Callers cast this index to an enum or switch on it, so the order of the words must follow
    // the enumerators or cases they stand for.
    if (found != words.end()) return static_cast<std::size_t>(found - words.begin());
    std::string expected = "one of ";
    for (const std::string_view w : words) {
      if (w != *words.begin()) expected += ", ";
      expected += w;
    }
    fail(key, expected);
    return otherwise;
  }

  // Fails at the first key that nothing read.
  void no_other_keys() {
    // This has to come after all reads of the table, optional keys included, since a key not yet
    // asked for looks like a mistake.
    for (const auto& [key, value] : table_) {
      if (!read_.contains(std::string(key.str()))) {
        fail(key.str(), "no such key here");
        return;
      }
    }
  }

  const std::string& path() const { return path_; }
  const std::string& file() const { return file_; }
  std::string& error() { return error_; }

 private:
  const std::string& file_;
  std::string path_;
  const toml::table& table_;
  std::string& error_;
  std::set<std::string> read_;
};

// The field as a finite number, spaces around it allowed; false when it is none (nan and inf
// would break the rising times and every figure taken from them).
bool read_number(std::string_view field, double& value) {
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\r')) field.remove_suffix(1);
  // The number must take up the whole field: "1.5x" stops early at the x and is refused, as is an
  // empty field. The '\r' of a CRLF line end was cut off above.
  const auto [stop, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  return error == std::errc{} && stop == field.data() + field.size() && !field.empty() &&
         std::isfinite(value);
}

// The CSV files a load has read, by path, and the columns taken from them: each file is read once
// and each column kept once, however many entries and profiles name them.
struct replay_files {
  std::map<std::string, std::string> texts;
  // The series are shared and constant, so copies of a profile point at one set of samples, which
  // lives on after this struct is gone.
  std::map<std::pair<std::string, std::size_t>, std::shared_ptr<const replay_series>> series;
};

std::string read_csv_text(const std::string& path, std::string& text) {
  tools::input_text file = tools::read_input_file(path, tools::data_file_limit);
  if (!file.error.empty()) return path + ": " + file.error;
  text = std::move(file.text);
  return "";
}

// The CSV text of path, "time,value,value...": column (from 1) of the values. A first line that is
// no numbers is a header.
std::string read_replay(const std::string& path, std::string_view text, std::size_t column,
                        replay_series& m) {
  // Blank lines are counted as well, so the number in an error message is the line's place in the
  // file.
  int line_number = 0;
  for (std::string_view line; !text.empty();) {
    const std::size_t newline = text.find('\n');
    line = text.substr(0, newline);
    // A last line without a newline takes all the remaining text, which ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++line_number;
    if (line.empty() || line == "\r") continue;
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
    fields.push_back(rest);
    double time = 0;
    double value = 0;
    const bool has_time = read_number(fields[0], time);
    // Just the first line may be a header, and it is one when its first field is no number. With a
    // good time but a bad value it is an error like any other line.
    if (line_number == 1 && !has_time) continue;
    // The time is fields[0], so column 1 is fields[1]: from "0,20.5,3" column 2 takes 3. A line
    // with too few fields is refused here before it is indexed.
    if (!has_time || column >= fields.size() || !read_number(fields[column], value)) {
      return path + ":" + std::to_string(line_number) + ": expected a time and " +
             std::to_string(column) + " value(s), numbers joined by commas";
    }
    // Times must rise strictly; an equal time is refused too, so no two samples share an instant.
    if (!m.times.empty() && time <= m.times.back()) {
      return path + ":" + std::to_string(line_number) + ": expected a time after " +
             std::to_string(m.times.back());
    }
    m.times.push_back(time);
    m.values.push_back(value);
  }
  // An empty file and one that holds just a header both end here, so a series that loads has at
  // least one sample.
  if (m.times.empty()) return path + ": expected at least one line of time and value";
  return "";
}

// The series of column of the CSV file at path, read the first time a load names it.
std::string replay_series_of(const std::string& path, std::size_t column, replay_files& files,
                             std::shared_ptr<const replay_series>& series) {
  // The lookup makes an empty slot when the pair is new, and a null pointer in it means not loaded
  // yet. References into a std::map stay valid while other keys are added.
  auto& kept = files.series[{path, column}];
  if (kept == nullptr) {
    auto text = files.texts.find(path);
    if (text == files.texts.end()) {
      std::string read;
      if (std::string why = read_csv_text(path, read); !why.empty()) return why;
      // The text is kept beside the series so that another column of the same file can be parsed
      // without reading the file again.
      text = files.texts.emplace(path, std::move(read)).first;
    }
    auto made = std::make_shared<replay_series>();
    if (std::string why = read_replay(path, text->second, column, *made); !why.empty()) {
      // kept refers to the slot that goes away here, so it must not be touched after this line.
      files.series.erase({path, column});
      return why;
    }
    kept = std::move(made);
  }
  series = kept;
  return "";
}

// Reads the model keys, which stand in the entry's own table beside its address and type. A bad
// value sets the error and the model is still returned, so the caller must look at the error
// before using it. The keys of other models are not read, and no_other_keys then refuses them.
model read_model(table_reader& r, bool bits, const std::string& folder, replay_files& replays) {
  // The index is the case number below, so a new word must go at the place its case has. An entry
  // without a model is constant.
  const std::size_t kind = r.choice(
      "model", {"constant", "random", "counter", "ramp", "sine", "square", "walk", "replay"}, 0);
  const auto period = [&r] {
    const double p = r.number("period_s", 60);
    // The period is checked here once for ramp, sine and square.
    if (p <= 0) r.fail("period_s", "a number above 0");
    return p;
  };
  const auto low_high = [&r](double low, double high) {
    const double l = r.number("low", low);
    const double h = r.number("high", high);
    // Equal bounds pass, which gives a range of one value.
    if (h < l) r.fail("high", "a number not below low");
    return std::pair{l, h};
  };
  switch (kind) {
    case 0: {
      constant_model c;
      // A text value holds a template with {n}. It is tried with device number 1 here, so a
      // template that gives no number is refused while loading.
      if (const toml::node* n = r.node("value"); n != nullptr && n->is_string()) {
        c.numbered = *n->value<std::string>();
        if (!numbered_value(c.numbered, 1)) r.fail("value", "a number, or a text of one with {n}");
      } else {
        c.value = r.number("value", 0);
      }
      return c;
    }
    case 1: {
      // Bits default to the range 0 to 1, registers to 0 to 100; the file may set either bound on
      // its own.
      const auto [low, high] = low_high(0, bits ? 1 : 100);
      return uniform_model{low, high};
    }
    case 2: {
      counter_model c;
      c.start = r.number("start", 0);
      c.step = r.number("step", 1);
      c.per_read = r.choice("per", {"second", "read"}, 0) == 1;
      c.wrap = r.number("wrap");
      // Without a wrap key the optional stays empty. A wrap equal to start is refused as well,
      // since it would leave no span to count through.
      if (c.wrap && *c.wrap <= c.start) r.fail("wrap", "a number above start");
      return c;
    }
    case 3:
    // Ramp and sine take the same four keys and differ just in the model built from them.
    case 4: {
      const double p = period();
      const double amplitude = r.number("amplitude", 1);
      const double offset = r.number("offset", 0);
      const double phase = r.number("phase_s", 0);
      if (kind == 3) return ramp_model{p, amplitude, offset, phase};
      return sine_model{p, amplitude, offset, phase};
    }
    case 5: {
      square_model q;
      q.period_s = period();
      std::tie(q.low, q.high) = low_high(0, 1);
      q.duty = r.number("duty", 0.5);
      if (q.duty < 0 || q.duty > 1) r.fail("duty", "a number from 0 to 1");
      q.phase_s = r.number("phase_s", 0);
      return q;
    }
    case 6: {
      walk_model w;
      std::tie(w.min, w.max) = low_high(0, 100);
      // The start defaults to the lower bound, not to 0: low = 10 and high = 20 start at 10, which
      // passes the check below.
      w.start = r.number("start", w.min);
      w.step = r.number("step", 1);
      if (w.start < w.min || w.start > w.max) r.fail("start", "a number from low to high");
      return w;
    }
    default: {
      replay_model m;
      const auto file = r.text("file");
      // Column 1 is the first value after the time, so 0 is refused.
      const auto column = static_cast<std::size_t>(r.whole("column", 1, 1000).value_or(1));
      m.interpolate = r.choice("mode", {"step", "interpolate"}, 0) == 1;
      m.loop = r.flag("loop", true);
      if (!file) {
        r.fail("file", "the CSV file to replay");
      } else if (r.error().empty()) {
        if (std::string why = replay_series_of(joined(folder, *file), column, replays, m.series);
            !why.empty()) {
          // The reason already names the CSV file and its line, so it is stored as it is; fail
          // would put the profile's own place in front.
          r.error() = why;
        }
      }
      return m;
    }
  }
}

// The place one past an entry's last value.
std::size_t end_of(const map_entry& e) {
  // Three values of two registers each from address 100 end at 106. The sum is made in std::size_t
  // because 16 bits would wrap for entries near the top of the address space.
  return std::size_t{e.address} + e.count * registers_of(e.type);
}

map_entry read_entry(table_reader& r, table kind, const std::string& folder,
                     replay_files& replays) {
  const bool bits = kind == table::coils || kind == table::discrete_inputs;
  const bool may_write = kind == table::coils || kind == table::holding_registers;
  map_entry e;
  const auto address = r.whole("address", 0, 65535);
  // A value that is there but out of range has set its own error already; this message is for a
  // missing key.
  if (!address && !r.has("address")) r.fail("address", "the first address, 0 to 65535");
  e.address = static_cast<std::uint16_t>(address.value_or(0));
  e.count = static_cast<std::uint16_t>(r.whole("count", 1, 65535).value_or(1));
  if (bits) {
    // The keys order and scale are not read for bits, so no_other_keys refuses them on coils and
    // discrete inputs.
    e.type = value_type::bit;
    if (r.has("type")) r.fail("type", "no type: coils and discrete inputs hold bits");
  } else {
    // The words follow value_type from the enumerator after bit, hence the 1: "i16" has index 1
    // and becomes 2.
    e.type = static_cast<value_type>(
        1 + r.choice("type", {"u16", "i16", "u32", "i32", "f32", "u64", "f64"}, 0));
    e.order = static_cast<word_order>(r.choice("order", {"ABCD", "CDAB", "BADC", "DCBA"}, 0));
    e.scale = r.number("scale", 1);
    if (e.scale == 0) r.fail("scale", "a number other than 0");
  }
  e.writable = r.flag("writable", false);
  // Writing "writable = false" is accepted on any table; true is refused on the two read-only
  // ones.
  if (e.writable && !may_write)
    r.fail("writable", "false: only coils and holding registers take writes");
  e.min = r.number("min");
  e.max = r.number("max");
  if (e.min && e.max && *e.max < *e.min) r.fail("max", "a number not below min");
  // The end is one past the last address, so 0x10000 itself is allowed: one register at 65535 ends
  // exactly there, while a value of two registers would end at 65537 and fail.
  if (end_of(e) > 0x10000) {
    r.fail("count", "values that end by address 65535");
  }
  // The model must be read before no_other_keys, as its keys belong to the same TOML table.
  e.value_model = read_model(r, bits, folder, replays);
  r.no_other_keys();
  return e;
}

// The addresses an entry holds, and its place in the file.
struct held_span {
  std::size_t start;
  std::size_t end;
  std::size_t index;
  // Spans compare by start alone, which is enough because the spans in a set do not overlap. It
  // also lets overlapped search with a probe that has just a start.
  bool operator<(const held_span& other) const { return start < other.start; }
};

// The earliest entry (in the file) among those held that shares an address with e; held have none
// in common. Those that do are side by side in address order, ending with the last that starts
// before e ends.
std::optional<std::size_t> overlapped(const std::set<held_span>& held, const map_entry& e) {
  std::optional<std::size_t> earliest;
  // With 0-10, 20-30 and 40-50 held and e from 5 to 25, lower_bound finds 40-50. Stepping back,
  // 20-30 ends after 5 and counts, then so does 0-10, and the smaller file index is returned. Ends
  // are exclusive, so an entry that ends at 5 would not overlap.
  for (auto k = held.lower_bound({end_of(e), 0, 0}); k != held.begin() && (--k)->end > e.address;) {
    earliest = std::min(earliest.value_or(k->index), k->index);
  }
  return earliest;
}

// Bytes as a text of hex digits, two a byte ("0A1B"), or as an array of numbers 0 to 255.
std::optional<std::vector<std::uint8_t>> read_bytes(table_reader& r, std::string_view key) {
  const toml::node* n = r.node(key);
  if (n == nullptr) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bool good = n->is_string() || n->is_array();
  if (const auto text = n->value<std::string>()) {
    // The text must be pairs of digits with nothing between them; unlike from_hex, this reader
    // drops no spaces or colons.
    good = good && !text->empty() && text->size() % 2 == 0;
    for (std::size_t k = 0; good && k < text->size(); k += 2) {
      std::uint8_t byte = 0;
      const char* start = text->data() + k;
      // Both characters must be used up: "0G" stops after the 0 and is refused.
      good = std::from_chars(start, start + 2, byte, 16).ptr == start + 2;
      bytes.push_back(byte);
    }
  } else if (const toml::array* list = n->as_array()) {
    good = good && !list->empty();
    for (const toml::node& item : *list) {
      const auto value = item.value_exact<std::int64_t>();
      good = good && value && *value >= 0 && *value <= 255;
      // Values go in only while all before them were good, so the cast to a byte cannot cut one
      // short.
      if (good) bytes.push_back(static_cast<std::uint8_t>(*value));
    }
  }
  if (!good) {
    r.fail(key,
           "bytes as pairs of hex digits, such as \"0A1B\", or numbers 0 to 255, such as "
           "[10, 27]");
    return std::nullopt;
  }
  return bytes;
}

// An object id of the extended range as a key: "0x80" to "0xFF", or 128 to 255.
std::optional<std::uint8_t> extended_object_id(std::string_view key) {
  int base = 10;
  if (key.starts_with("0x") || key.starts_with("0X")) {
    key.remove_prefix(2);
    base = 16;
  }
  // The wide type lets 256 or 0x100 be seen as too large; a byte could not hold them.
  unsigned id = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id, base);
  // A bare "0x" leaves an empty key once its prefix is off and is refused here.
  if (error != std::errc{} || end != key.data() + key.size() || key.empty() ||
      id < modbus::object_id::first_extended || id > 0xFF) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(id);
}

// The standard objects of Read Device Identification, by the key that names each.
constexpr std::pair<const char*, std::uint8_t> named_objects[] = {
    {"vendor", modbus::object_id::vendor_name},
    {"product_code", modbus::object_id::product_code},
    {"revision", modbus::object_id::major_minor_revision},
    {"vendor_url", modbus::object_id::vendor_url},
    {"product_name", modbus::object_id::product_name},
    {"model_name", modbus::object_id::model_name},
    {"user_application_name", modbus::object_id::user_application_name},
};

// What a unit says of itself: FC 17 from server_id, FC 43/14 from the objects, each served only
// when its keys are there.
modbus::device_identity read_identity(table_reader& r) {
  modbus::device_identity identity;
  const std::string too_long =
      "a text of at most " + std::to_string(modbus::max_object_length) + " bytes";
  for (const auto& [key, id] : named_objects) {
    if (const auto value = r.text(key)) {
      // The object is added even when it is too long; the error that was set makes the load fail
      // as a whole.
      if (value->size() > modbus::max_object_length) r.fail(key, too_long);
      identity.objects.push_back({id, *value});
    }
  }
  if (const toml::node* n = r.node("objects"); n != nullptr && !n->is_table()) {
    r.fail("objects", "a table of object ids, 0x80 to 0xFF, and texts");
  } else if (n != nullptr) {
    const toml::table& objects = *n->as_table();
    // This reader serves to place the errors. It needs no no_other_keys, because the loop looks at
    // each key itself.
    table_reader o(r.file(), r.path() + ".objects", objects, r.error());
    for (const auto& [key, value] : objects) {
      const auto id = extended_object_id(key.str());
      if (!id) {
        o.fail(key.str(),
               "an object id from 0x80 to 0xFF (the standard objects are the named "
               "keys of the unit)");
      } else if (!value.is_string() ||
                 value.as_string()->get().size() > modbus::max_object_length) {
        o.fail(key.str(), too_long);
      } else if (std::any_of(
                     identity.objects.begin(), identity.objects.end(),
                     [&](const modbus::identity_object& other) { return other.id == *id; })) {
        // TOML sees "0x80" and "128" as two different keys, so the clash shows only once both are
        // turned into numbers.
        o.fail(key.str(), "an object id no other key names (0x80 and 128 are one)");
      } else {
        identity.objects.push_back({*id, value.as_string()->get()});
      }
    }
  }
  // The check below compares an object's position with its id, which works only in ascending
  // order.
  std::sort(identity.objects.begin(), identity.objects.end(),
            [](const modbus::identity_object& a, const modbus::identity_object& b) {
              return a.id < b.id;
            });
  // Every device identification has its basic objects; the rest are optional.
  for (std::size_t k = 0; k < 3 && !identity.objects.empty(); ++k) {
    // The ids 0, 1 and 2 must stand at those positions. With vendor and model_name alone the
    // sorted ids are 0 and 5, so k = 1 finds 5 and the error names product_code. A unit with no
    // objects skips the loop and is accepted.
    if (identity.objects.size() <= k || identity.objects[k].id != k) {
      // This relies on the first three rows of named_objects being the objects with ids 0, 1 and
      // 2, in that order.
      r.fail(named_objects[k].first,
             "a text: vendor, product_code and revision come with any other identification object");
      break;
    }
  }
  if (auto id = read_bytes(r, "server_id")) identity.server_id = std::move(*id);
  const bool server_id = !identity.server_id.empty();
  if (r.has("run_indicator")) {
    identity.running = r.choice("run_indicator", {"on", "off"}, 0) == 0;
    // The run indicator and the additional data are parts of the server id answer, so without a
    // server_id they are refused, not ignored.
    if (!server_id) r.fail("run_indicator", "a server_id beside it");
  }
  if (const auto data = r.text("additional_data")) {
    identity.additional_data.assign(data->begin(), data->end());
    if (!server_id) r.fail("additional_data", "a server_id beside it");
  }
  // The two share one answer, so the limit is on their sum. The error goes to additional_data when
  // the file has that key.
  if (identity.server_id.size() + identity.additional_data.size() > modbus::max_server_id_bytes) {
    r.fail(r.has("additional_data") ? "additional_data" : "server_id",
           "server_id and additional_data of at most " +
               std::to_string(modbus::max_server_id_bytes) + " bytes together");
  }
  return identity;
}

unit_map read_unit(table_reader& r, const std::string& folder, replay_files& replays) {
  unit_map u;
  u.unit = static_cast<std::uint8_t>(r.whole("unit", 1, 247).value_or(1));
  // The read above falls back to 1, so a unit table without the key needs this check of its own.
  if (!r.has("unit")) r.fail("unit", "the unit id, 1 to 247");
  for (std::size_t t = 0; t < table_count && r.error().empty(); ++t) {
    const toml::node* n = r.node(table_keys[t]);
    if (n == nullptr) continue;
    const toml::array* entries = n->as_array();
    if (entries == nullptr) {
      r.fail(table_keys[t], "an array of tables ([[units." + std::string(table_keys[t]) + "]])");
      break;
    }
    // The table exists from here on even if its array is empty. A key that is absent leaves it
    // without a value, which device_bank reports as a table the unit lacks.
    auto& list = u.tables[t].emplace();
    std::set<held_span> held;
    for (std::size_t k = 0; k < entries->size() && r.error().empty(); ++k) {
      const std::string path = r.path() + "." + table_keys[t] + "[" + std::to_string(k) + "]";
      const toml::table* entry = entries->get(k)->as_table();
      if (entry == nullptr) {
        r.fail(table_keys[t], "tables of address, type and model");
        break;
      }
      // The path names the entry by its place in the file, such as units[0].coils[2], so errors
      // point at the table as written.
      table_reader er(r.file(), path, *entry, r.error());
      list.push_back(read_entry(er, static_cast<table>(t), folder, replays));
      if (!r.error().empty()) break;
      // Entries may come in any order, but no address belongs to two of them.
      const map_entry& added = list.back();
      if (const auto other = overlapped(held, added)) {
        er.fail("address", "an address no other entry holds (it overlaps " + r.path() + "." +
                               table_keys[t] + "[" + std::to_string(*other) + "])");
      }
      // k is the place in the file, which is what the overlap message quotes. The list is sorted
      // after the loop, when these indexes are no longer needed.
      held.insert({added.address, end_of(added), k});
    }
    std::sort(list.begin(), list.end(),
              [](const map_entry& a, const map_entry& b) { return a.address < b.address; });
  }
  // The identity keys stand in the unit's own table, so they too must be read before
  // no_other_keys.
  if (r.error().empty()) u.identity = read_identity(r);
  r.no_other_keys();
  return u;
}

// Texts of the gateway may carry bytes as \xNN; the rest is as written.
std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // A backslash before anything but x is an ordinary character and is copied, so a TOML text
    // with such a backslash keeps it.
    if (text[k] != '\\' || k + 1 >= text.size() || text[k + 1] != 'x') {
      out += text[k];
      continue;
    }
    unsigned value = 0;
    // Both digits must be there. In A\x0D the backslash is at k = 1, the digits are at 3 and 4,
    // and the five characters become two bytes.
    if (k + 3 >= text.size() ||
        std::from_chars(text.data() + k + 2, text.data() + k + 4, value, 16).ptr !=
            text.data() + k + 4) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
    // Together with the loop's own step this passes the four characters of the escape.
    k += 3;
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view text) {
  std::string out;
  std::string digits;
  for (const char c : text) {
    // Spaces and colons are dropped wherever they stand, so "FE 01", "FE:01" and "FE01" all give
    // the same two bytes.
    if (c != ' ' && c != ':') digits += c;
  }
  // A text of nothing but separators has no digits and is refused, so a result has at least one
  // byte.
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  for (std::size_t k = 0; k < digits.size(); k += 2) {
    unsigned value = 0;
    if (std::from_chars(digits.data() + k, digits.data() + k + 2, value, 16).ptr !=
        digits.data() + k + 2) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
  }
  return out;
}

// The gateway's tls: true (the server checked against the system's store), false, or a table of
// the files and the name, which turns TLS on too. Its files are found from the profile's folder.
void read_tls(table_reader& r, const toml::node& node, std::optional<tls_settings>& tls) {
  if (const auto on = node.value_exact<bool>()) {
    if (*on) {
      // A range starts from the base profile's settings, so true keeps certificates already set
      // there; false drops them all.
      tls = tls.value_or(tls_settings{});
    } else {
      tls.reset();
    }
    return;
  }
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    r.fail("tls", "true, false or a table of ca, cert, key and server_name ([gateway.tls])");
    return;
  }
  table_reader tr(r.file(), r.path() + (r.path().empty() ? "" : ".") + "tls", *table, r.error());
  // Keys in the table replace inherited ones singly, so a range can change server_name and keep
  // the base's ca.
  tls_settings settings = tls.value_or(tls_settings{});
  const std::string folder = folder_of(r.file());
  for (auto [key, field] :
       {std::pair{"ca", &tls_settings::ca}, std::pair{"cert", &tls_settings::cert},
        std::pair{"key", &tls_settings::key}}) {
    if (const auto file = tr.text(key)) settings.*field = joined(folder, *file);
  }
  if (const auto name = tr.text("server_name")) settings.server_name = *name;
  // The pair is checked after inheriting, so a range may give a new cert alone when the base
  // already has a key. One of them with no partner at all is an error.
  if (settings.cert.empty() != settings.key.empty()) {
    tr.fail(settings.cert.empty() ? "cert" : "key", "cert and key together");
  }
  tr.no_other_keys();
  tls = settings;
}

// The servers of a gateway, and how it uses them.
void read_server_keys(table_reader& r, fleet::server_keys& keys) {
  if (const toml::node* n = r.node("servers")) {
    const toml::array* list = n->as_array();
    constexpr std::size_t most = fleet::most_servers;
    if (list == nullptr || list->empty() || list->size() > most) {
      r.fail("servers", "a list of 1 to " + std::to_string(most) + " \"HOST:PORT\" texts");
      return;
    }
    // A list in the file replaces the inherited servers; it does not add to them.
    keys.servers.clear();
    for (const toml::node& item : *list) {
      // An item that is no text has no address to read, so it gets a fixed reason in place of the
      // one from read_server_address.
      const auto text = item.value_exact<std::string>();
      fleet::server_address address;
      const std::string why =
          text ? fleet::read_server_address(*text, address) : "\"HOST:PORT\" texts";
      if (!why.empty()) {
        r.fail("servers", why);
        return;
      }
      keys.servers.push_back(std::move(address));
    }
  }
  // The has test matters: choice returns 0 for an absent key, and storing that would overwrite an
  // inherited policy with failover.
  if (r.has("server_policy")) {
    keys.policy =
        static_cast<fleet::server_policy>(r.choice("server_policy", {"failover", "all"}, 0));
  }
  if (const auto n = r.whole("failover_after", 1, 1000)) keys.failover_after = static_cast<int>(*n);
  if (const auto s = r.whole("failback_s", 1, 86400)) keys.failback_s = static_cast<int>(*s);
}

// g may already hold the base profile's settings when a range is read, so a key that is absent
// must leave its field alone. That is why the fields are set behind a test for the key.
void read_gateway(table_reader& r, gateway_settings& g) {
  if (const auto text = r.text("registration")) {
    g.registration = unescaped(*text);
    // An empty registration text is accepted, unlike an empty heartbeat, and then stands as a
    // template that yields nothing.
    if (!g.registration) r.fail("registration", "a text whose \\x escapes have two hex digits");
  }
  if (r.has("registration_when")) {
    g.registration_when = static_cast<registration_mode>(
        r.choice("registration_when", {"connect", "every_answer", "both"}, 0));
  }
  const auto text = r.text("heartbeat");
  const auto hex = r.text("heartbeat_hex");
  // The two keys write the same field, so giving both is refused rather than letting one win
  // silently.
  if (text && hex) r.fail("heartbeat_hex", "heartbeat or heartbeat_hex, not both");
  if (text) {
    g.heartbeat = unescaped(*text);
    if (!g.heartbeat || g.heartbeat->empty()) {
      r.fail("heartbeat", "a text of at least one byte, whose \\x escapes have two hex digits");
    }
  }
  if (hex) {
    g.heartbeat = from_hex(*hex);
    if (!g.heartbeat) r.fail("heartbeat_hex", "pairs of hex digits, such as \"FE 01\"");
  }
  if (const auto s = r.whole("heartbeat_s", 1, 86400)) g.heartbeat_s = static_cast<int>(*s);
  if (r.has("heartbeat_when")) {
    g.heartbeat_when =
        static_cast<heartbeat_mode>(r.choice("heartbeat_when", {"idle", "fixed"}, 0));
  }
  if (const auto s = r.whole("restart_after_s", 1, 86400)) g.restart_after_s = static_cast<int>(*s);
  read_server_keys(r, g.server_keys);
  if (const toml::node* n = r.node("serial")) {
    const toml::table* serial = n->as_table();
    if (serial == nullptr) {
      r.fail("serial", "a table ([gateway.serial])");
      return;
    }
    table_reader sr(r.file(), r.path() + (r.path().empty() ? "" : ".") + "serial", *serial,
                    r.error());
    // The line starts from the inherited settings or the defaults, so a table with just baud keeps
    // the other fields.
    serial_line line = g.serial.value_or(serial_line{});
    line.baud = static_cast<int>(sr.whole("baud", 50, 4000000).value_or(line.baud));
    if (const auto format = sr.text("format")) {
      // Data bits, parity (N, E or O) and stop bits, as "8N1".
      const std::string& f = *format;
      if (f.size() != 3 || f[0] < '5' || f[0] > '8' ||
          std::string_view("NEO").find(f[1]) == std::string_view::npos ||
          (f[2] != '1' && f[2] != '2')) {
        sr.fail("format", "data bits, parity and stop bits, such as \"8N1\" or \"8E1\"");
      } else {
        // This counts the bits on the wire for one byte: the start bit, the data bits, a parity
        // bit unless N, and the stop bits. "8N1" gives 1 + 8 + 0 + 1 = 10 and "8E1" gives 11.
        line.bits_per_byte = 1 + (f[0] - '0') + (f[1] == 'N' ? 0 : 1) + (f[2] - '0');
      }
    }
    line.packing_bytes = static_cast<std::size_t>(
        sr.whole("packing_bytes", 0, 65536).value_or(static_cast<long>(line.packing_bytes)));
    sr.no_other_keys();
    g.serial = line;
  }
  if (r.has("mode")) g.mode = static_cast<work_mode>(r.choice("mode", {"client", "server"}, 0));
  if (r.has("framing")) {
    g.framing = static_cast<link::framing>(r.choice("framing", {"rtu", "tcp"}, 0));
  }
  if (const auto where = r.text("listen")) {
    listen_address address;
    if (const std::string why = read_listen_address(*where, address); !why.empty()) {
      r.fail("listen", "HOST:PORT, the port of the first device (1 to 65535)");
    } else {
      // The address is a new one, not the inherited one changed; read_ranges then sets its first
      // device if the key stands in a range.
      g.listen = address;
    }
  }
  if (r.has("listen_step")) {
    g.listen_step = static_cast<listen_stepping>(r.choice("listen_step", {"port", "address"}, 0));
  }
  if (const toml::node* n = r.node("tls")) read_tls(r, *n, g.tls);
  r.no_other_keys();
}

// A value as the text --fault would give it: a TOML text as it is, a number as written. A value
// of any other kind reads as an empty text, which every key refuses with its own reason.
std::string fault_value_text(const toml::node& value) {
  // The exact types are tried in turn, so a whole number is written without a fraction and a TOML
  // text goes through unchanged.
  if (const auto text = value.value_exact<std::string>()) return *text;
  if (const auto whole = value.value_exact<std::int64_t>()) return std::to_string(*whole);
  if (const auto number = value.value_exact<double>()) {
    // The shortest form of a double takes at most 24 characters, so the buffer holds any of them.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
    std::string text(digits, end);
    // 3.0 is written as 3: it stays a fraction, which a key of whole numbers refuses.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
  }
  return "";
}

// A [faults] table: the keys and values of --fault, over the faults read before.
void read_faults(table_reader& r, const toml::node& node, shaping::fault_settings& faults) {
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    r.fail("faults", "a table of the keys of --fault ([faults])");
    return;
  }
  table_reader fr(r.file(), r.path() + (r.path().empty() ? "" : ".") + "faults", *table, r.error());
  // Each key is handed to read_fault_value, which also answers for unknown names, so no_other_keys
  // is not needed.
  for (const auto& [key, value] : *table) {
    if (!r.error().empty()) return;
    // The value goes straight into the faults given, so settings from the base stay where this
    // table is silent.
    const std::string why = fleet::read_fault_value(key.str(), fault_value_text(value), faults);
    if (!why.empty()) fr.fail(key.str(), why);
  }
}

std::string read_document(const std::string& path, toml::table& document) {
  const tools::input_text file = tools::read_input_file(path, tools::data_file_limit);
  if (!file.error.empty()) return path + ": " + file.error;
  try {
    // A syntax error leaves the parser as an exception; it is turned into a text here, so callers
    // handle one kind of failure.
    document = toml::parse(file.text, path);
  } catch (const toml::parse_error& error) {
    return path + ":" + std::to_string(error.source().begin.line) +
           ": expected TOML: " + std::string(error.description());
  }
  return "";
}

std::string read_profile(const std::string& path, const toml::table& document,
                         device_profile& profile, bool ranges_allowed, replay_files& replays) {
  std::string error;
  table_reader top(path, "", document, error);
  // Relative CSV paths are taken from the folder of the profile that names them, which for a
  // range's own profile may differ from the main file's.
  const std::string folder = folder_of(path);
  if (const toml::node* n = top.node("gateway")) {
    if (const toml::table* g = n->as_table()) {
      table_reader gr(path, "gateway", *g, error);
      read_gateway(gr, profile.gateway);
    } else {
      top.fail("gateway", "a table ([gateway])");
    }
  }
  if (const toml::node* n = top.node("faults")) read_faults(top, *n, profile.faults);
  const toml::node* units = top.node("units");
  const toml::array* list = units != nullptr ? units->as_array() : nullptr;
  // A missing key, a value that is no array and an empty array all come down to the same message.
  if (error.empty() && (list == nullptr || list->empty())) {
    top.fail("units", "at least one [[units]] table");
  }
  for (std::size_t k = 0; list != nullptr && k < list->size() && error.empty(); ++k) {
    const toml::table* unit = list->get(k)->as_table();
    if (unit == nullptr) {
      top.fail("units", "[[units]] tables");
      break;
    }
    table_reader ur(path, "units[" + std::to_string(k) + "]", *unit, error);
    profile.units.push_back(read_unit(ur, folder, replays));
    const std::uint8_t id = profile.units.back().unit;
    // The unit just read is in the list already, so a count of one is itself and two means a
    // repeated id.
    if (std::count_if(profile.units.begin(), profile.units.end(),
                      [id](const unit_map& u) { return u.unit == id; }) > 1) {
      ur.fail("unit", "a unit id no other [[units]] table has");
    }
  }
  // Asking for the key marks it as read, which lets the main file have [[devices]]. In a profile
  // that a range names it stays unread and is refused, so ranges do not nest.
  if (ranges_allowed) top.node("devices");
  top.no_other_keys();
  std::sort(profile.units.begin(), profile.units.end(),
            [](const unit_map& a, const unit_map& b) { return a.unit < b.unit; });
  // Each value that moves with its reads, or may be written, has its place among the device's.
  for (unit_map& u : profile.units) {
    for (auto& entries : u.tables) {
      if (!entries) continue;
      for (map_entry& e : *entries) {
        if (keeps_state(e.value_model)) {
          // Places are handed out in one run over the whole device: an entry of three values that
          // takes places 0 to 2 moves the next entry's first_state to 3.
          e.first_state = profile.state_count;
          profile.state_count += e.count;
        }
        if (e.writable) {
          e.first_written = profile.written_count;
          // Written places are counted by address, not by value: three values of two registers
          // each take six.
          profile.written_count += end_of(e) - e.address;
        }
      }
    }
  }
  return error;
}

std::string read_ranges(const std::string& path, const toml::table& document, fleet_profile& loaded,
                        replay_files& replays) {
  // A profile without ranges is complete as it is, and profile_of then gives the base for all
  // numbers.
  const toml::node* n = document.get("devices");
  if (n == nullptr) return "";
  std::string error;
  table_reader top(path, "", document, error);
  const toml::array* list = n->as_array();
  if (list == nullptr) {
    top.fail("devices", "[[devices]] tables");
    return error;
  }
  for (std::size_t k = 0; k < list->size() && error.empty(); ++k) {
    const toml::table* range = list->get(k)->as_table();
    if (range == nullptr) {
      top.fail("devices", "[[devices]] tables");
      break;
    }
    table_reader r(path, "devices[" + std::to_string(k) + "]", *range, error);
    device_range d;
    d.first = r.whole("first", 1, 1000000000L).value_or(1);
    // Without a last the range is the one device at first.
    d.last = r.whole("last", 1, 1000000000L).value_or(d.first);
    if (!r.has("first")) r.fail("first", "the number of the range's first device");
    if (d.last < d.first) r.fail("last", "a device number not below first");
    // The copy makes the range's gateway and faults tables changes to the base. It needs
    // loaded.base to be finished, so read_profile must run first.
    d.profile = loaded.base;
    if (const auto other = r.text("profile"); other && error.empty()) {
      const std::string other_path = joined(folder_of(path), *other);
      toml::table other_document;
      // A profile of its own starts empty, so nothing of the base's units, gateway or faults
      // reaches it.
      d.profile = {};
      error = read_document(other_path, other_document);
      if (error.empty()) {
        error = read_profile(other_path, other_document, d.profile, false, replays);
      }
    }
    if (const toml::node* g = r.node("gateway"); g != nullptr && error.empty()) {
      if (const toml::table* gateway = g->as_table()) {
        table_reader gr(path, r.path() + ".gateway", *gateway, error);
        read_gateway(gr, d.profile.gateway);
        // A range's own listen address is its first device's.
        if (gateway->contains("listen") && d.profile.gateway.listen) {
          d.profile.gateway.listen->first = d.first;
        }
      } else {
        r.fail("gateway", "a table ([devices.gateway])");
      }
    }
    if (const toml::node* f = r.node("faults"); f != nullptr && error.empty()) {
      // Faults are read after any other profile was loaded, so the range's own values win over
      // both it and the base.
      read_faults(r, *f, d.profile.faults);
    }
    r.no_other_keys();
    loaded.ranges.push_back(std::move(d));
  }
  return error;
}

}  // namespace

std::string load_fleet_profile(const std::string& path, fleet_profile& loaded) {
  // Whatever the caller had in loaded is dropped, even when the load then fails.
  loaded = {};
  toml::table document;
  replay_files replays;
  std::string error = read_document(path, document);
  if (error.empty()) error = read_profile(path, document, loaded.base, true, replays);
  // Ranges are read only on a good base, which they copy.
  if (error.empty()) error = read_ranges(path, document, loaded, replays);
  return error;
}

const device_profile& profile_of(const fleet_profile& fleet, long number) {
  // The search runs from the last range back, so a later one wins where two overlap: with 1-100
  // and then 50-60, device 55 plays the second. The reference returned points into fleet and lasts
  // as long as it does.
  for (auto range = fleet.ranges.rbegin(); range != fleet.ranges.rend(); ++range) {
    if (range->first <= number && number <= range->last) return range->profile;
  }
  return fleet.base;
}

}  // namespace rtusim::profile
