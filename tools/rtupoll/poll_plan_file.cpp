#include "tools/rtupoll/poll_plan_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "modbus/functions.h"
#include "tools/common/input_file.h"

namespace rtusim::rtupoll {

namespace {

constexpr std::size_t longest_step_name = 64;
constexpr double longest_interval_s = 86400;

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// A function of a table by its code or its name with underscores: 3 or "read_holding_registers".
const modbus::function_info* function_named(const toml::node& node) {
  if (const auto code = node.value_exact<std::int64_t>()) {
    const modbus::function_info* f =
        *code > 0 && *code < 256 ? modbus::function_of(static_cast<std::uint8_t>(*code)) : nullptr;
    return f != nullptr && f->access != modbus::function_access::other ? f : nullptr;
  }
  const auto name = node.value_exact<std::string>();
  if (!name) return nullptr;
  for (const modbus::function_info& f : modbus::function_table) {
    std::string underscored(f.name);
    std::replace(underscored.begin(), underscored.end(), ' ', '_');
    if (f.access != modbus::function_access::other && underscored == *name) return &f;
  }
  return nullptr;
}

std::optional<long> whole_in(const toml::node& node, long low, long high) {
  const auto value = node.value_exact<std::int64_t>();
  if (!value || *value < low || *value > high) return std::nullopt;
  return static_cast<long>(*value);
}

// Reads one [[step]] table; an empty text, or what the key at fault expected, with the key.
struct step_reader {
  const toml::table& table;
  step_settings& step;
  std::string key;  // the key at fault
  const toml::node* at = nullptr;

  std::string fail(std::string_view k, const toml::node* n, std::string expected) {
    key = std::string(k);
    at = n;
    return expected;
  }

  std::string read() {
    const toml::node* function = nullptr;
    const toml::node* quantity = nullptr;
    const toml::node* values = nullptr;
    bool has_name = false;
    bool has_address = false;
    bool has_interval = false;
    for (const auto& [k, n] : table) {
      const std::string_view name = k.str();
      if (name == "name") {
        const auto text = n.value_exact<std::string>();
        if (!text || text->empty() || text->size() > longest_step_name ||
            !std::all_of(text->begin(), text->end(), is_name_character)) {
          return fail(name, &n,
                      "a text of 1 to 64 letters, digits, '_', '-' or '.', such as \"flow_block\"");
        }
        step.name = *text;
        has_name = true;
      } else if (name == "function") {
        function = &n;
      } else if (name == "unit") {
        const auto unit = whole_in(n, 0, 255);
        if (!unit) return fail(name, &n, "a whole number from 0 to 255");
        step.unit = static_cast<int>(*unit);
      } else if (name == "address") {
        const auto address = whole_in(n, 0, 65535);
        if (!address) return fail(name, &n, "a whole number from 0 to 65535");
        step.address = static_cast<std::uint16_t>(*address);
        has_address = true;
      } else if (name == "quantity") {
        quantity = &n;
      } else if (name == "values") {
        values = &n;
      } else if (name == "interval_s") {
        const auto seconds = n.value<double>();
        if (!n.is_number() || !seconds || !std::isfinite(*seconds) || *seconds < 0 ||
            *seconds > longest_interval_s) {
          return fail(name, &n, "a number of seconds from 0 to 86400");
        }
        step.interval_s = *seconds;
        has_interval = true;
      } else {
        return fail(name, &n,
                    "no such key here (name, function, unit, address, quantity, "
                    "values, interval_s)");
      }
    }
    if (!has_name) return fail("name", nullptr, "the step's name");
    if (function == nullptr) return fail("function", nullptr, "the step's function");
    if (!has_address) return fail("address", nullptr, "the step's first address");
    if (!has_interval) return fail("interval_s", nullptr, "the step's interval in seconds");
    const modbus::function_info* f = function_named(*function);
    if (f == nullptr) {
      return fail("function", function,
                  "read_coils, read_discrete_inputs, read_holding_registers, "
                  "read_input_registers, write_single_coil, write_single_register, "
                  "write_multiple_coils or write_multiple_registers (or its code)");
    }
    step.function = f->code;
    const long most = f->max_quantity;
    const long room = 65536L - step.address;
    if (f->access == modbus::function_access::read) {
      if (values != nullptr) return fail("values", values, "no values: a read has a quantity");
      if (quantity == nullptr) return fail("quantity", nullptr, "how many values the read asks");
      const auto count = whole_in(*quantity, 1, std::min(most, room));
      if (!count) {
        return fail("quantity", quantity,
                    "a whole number from 1 to " + std::to_string(std::min(most, room)));
      }
      step.count = static_cast<std::uint16_t>(*count);
      return "";
    }
    if (quantity != nullptr) return fail("quantity", quantity, "no quantity: a write has values");
    const toml::array* list = values != nullptr ? values->as_array() : nullptr;
    const long high = f->bits ? 1 : 65535;
    const std::string wanted = "a list of 1 to " + std::to_string(std::min(most, room)) +
                               " whole numbers from 0 to " + std::to_string(high);
    if (list == nullptr || list->empty() ||
        static_cast<long>(list->size()) > std::min(most, room)) {
      return fail("values", values, wanted);
    }
    for (const toml::node& v : *list) {
      const auto value = whole_in(v, 0, high);
      if (!value) return fail("values", values, wanted);
      step.write_values.push_back(static_cast<std::uint16_t>(*value));
    }
    step.count = static_cast<std::uint16_t>(step.write_values.size());
    return "";
  }
};

}  // namespace

std::string read_poll_plan(const std::string& path, std::vector<step_settings>& steps) {
  const tools::input_text file = tools::read_input_file(path, tools::data_file_limit);
  if (!file.error.empty()) return path + ": " + file.error;
  toml::table document;
  try {
    document = toml::parse(file.text, path);
  } catch (const toml::parse_error& error) {
    return path + ":" + std::to_string(error.source().begin.line) +
           ": expected TOML: " + std::string(error.description());
  }
  const auto at_line = [&path](const toml::node& n) {
    return path + ":" + std::to_string(n.source().begin.line) + ": ";
  };
  for (const auto& [key, node] : document) {
    if (key.str() != "step")
      return at_line(node) + std::string(key.str()) +
             ": expected no such key here (a plan holds [[step]] tables)";
  }
  const toml::array* list = document.get_as<toml::array>("step");
  if (list == nullptr || list->empty() || !list->is_array_of_tables()) {
    return path + ":1: expected at least one [[step]] table";
  }
  if (list->size() > most_plan_steps) {
    return at_line(*list->get(most_plan_steps)) + "expected at most " +
           std::to_string(most_plan_steps) + " steps";
  }
  steps.clear();
  for (std::size_t k = 0; k < list->size(); ++k) {
    const toml::table& table = *list->get(k)->as_table();
    step_reader reader{table, steps.emplace_back(), {}, nullptr};
    const std::string expected = reader.read();
    const std::string where = "step[" + std::to_string(k) + "]";
    if (expected.empty()) {
      const std::string& name = steps.back().name;
      if (std::count_if(steps.begin(), steps.end(),
                        [&name](const step_settings& s) { return s.name == name; }) > 1) {
        return at_line(*table.get("name")) + where + ".name: expected a name no other step has";
      }
      continue;
    }
    const toml::node& shown = reader.at != nullptr ? *reader.at : table;
    return at_line(shown) + where + "." + reader.key + ": expected " + expected;
  }
  return "";
}

}  // namespace rtusim::rtupoll
