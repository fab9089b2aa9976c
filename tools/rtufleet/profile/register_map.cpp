#include "tools/rtufleet/profile/register_map.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace rtusim::profile {

namespace {

template <typename T>
std::uint64_t held_integer(double x) {
  constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
  if (std::isnan(x)) return 0;
  const double rounded = std::round(x);
  // The top of the 64-bit types is no double: at or past it, the value stays the top.
  if (rounded >= high) return static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  return static_cast<std::uint64_t>(static_cast<T>(std::max(rounded, low)));
}

// The raw value (value / scale) as the bits of its type.
std::uint64_t raw_bits(value_type type, double x) {
  switch (type) {
    case value_type::bit:  // a draw in [0, 1] is then a fair coin
      return std::round(x) != 0 ? 1 : 0;
    case value_type::u16:
      return held_integer<std::uint16_t>(x);
    case value_type::i16:
      return held_integer<std::int16_t>(x) & 0xFFFFU;
    case value_type::u32:
      return held_integer<std::uint32_t>(x);
    case value_type::i32:
      return held_integer<std::int32_t>(x) & 0xFFFFFFFFU;
    case value_type::f32:
      return std::bit_cast<std::uint32_t>(static_cast<float>(x));
    case value_type::u64:
      return held_integer<std::uint64_t>(x);
    case value_type::f64:
      return std::bit_cast<std::uint64_t>(x);
  }
  return 0;
}

double raw_value(value_type type, std::uint64_t bits) {
  switch (type) {
    case value_type::bit:
      return bits != 0 ? 1 : 0;
    case value_type::u16:
    case value_type::u32:
    case value_type::u64:
      return static_cast<double>(bits);
    case value_type::i16:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
    case value_type::i32:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    case value_type::f32:
      return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    case value_type::f64:
      return std::bit_cast<double>(bits);
  }
  return 0;
}

// Where byte k of the registers comes from among the value's bytes, most significant first. Each
// order is its own inverse, so the same places read the registers back.
std::size_t source_byte(word_order order, std::size_t k, std::size_t length) {
  switch (order) {
    case word_order::abcd:
      return k;
    case word_order::dcba:
      return length - 1 - k;
    case word_order::cdab:
      return length - 2 - (k & ~std::size_t{1}) + (k & 1U);
    case word_order::badc:
      return k ^ 1U;
  }
  return k;
}

const map_entry* entry_at(const std::vector<map_entry>& entries, std::size_t address) {
  const auto after =
      std::upper_bound(entries.begin(), entries.end(), address,
                       [](std::size_t a, const map_entry& e) { return a < e.address; });
  if (after == entries.begin()) return nullptr;
  const map_entry& e = *(after - 1);
  return address < e.address + e.count * registers_of(e.type) ? &e : nullptr;
}

// Calls visit(entry, value index, first register within the value, registers) for each value the
// range touches, in order. False, having visited nothing, when an address is not in the table.
template <typename Visit>
bool for_each_value(const std::vector<map_entry>& entries, std::size_t address,
                    std::size_t quantity, Visit&& visit) {
  const auto walk = [&](auto&& step) {
    for (std::size_t at = address; at < address + quantity;) {
      const map_entry* e = entry_at(entries, at);
      if (e == nullptr) return false;
      const std::size_t size = registers_of(e->type);
      const std::size_t index = (at - e->address) / size;
      const std::size_t first = (at - e->address) % size;
      const std::size_t taken = std::min(size - first, address + quantity - at);
      step(*e, index, first, taken);
      at += taken;
    }
    return true;
  };
  if (!walk([](const map_entry&, std::size_t, std::size_t, std::size_t) {})) return false;
  return walk(visit);
}

// Where the registers of value index of a writable entry start among the device's written ones.
std::size_t written_place(const map_entry& e, std::size_t index) {
  return e.first_written + index * registers_of(e.type);
}

// The registers of value index of the entry as a read sees them now.
std::array<std::uint16_t, 4> current_words(device_state& device, const map_entry& e,
                                           std::size_t index, double seconds) {
  std::array<std::uint16_t, 4> words{};
  const std::size_t size = registers_of(e.type);
  if (e.writable && !device.written.empty() && device.written[written_place(e, index)]) {
    std::copy_n(device.written_words.begin() + static_cast<std::ptrdiff_t>(written_place(e, index)),
                size, words.begin());
    return words;
  }
  // A model without a state reads the same from any state: a fresh one stands in.
  value_state fresh;
  value_state& state = e.first_state ? device.states[*e.first_state + index] : fresh;
  const double value = model_value(e.value_model, state, seconds, device.random, device.number);
  encode_value(e, value, std::span(words).first(size));
  return words;
}

}  // namespace

std::size_t registers_of(value_type type) {
  switch (type) {
    case value_type::u32:
    case value_type::i32:
    case value_type::f32:
      return 2;
    case value_type::u64:
    case value_type::f64:
      return 4;
    default:
      return 1;
  }
}

void encode_value(const map_entry& entry, double value, std::span<std::uint16_t> words) {
  const std::uint64_t bits = raw_bits(entry.type, value / entry.scale);
  if (entry.type == value_type::bit) {
    words[0] = static_cast<std::uint16_t>(bits);
    return;
  }
  const std::size_t length = 2 * words.size();
  const auto byte = [&](std::size_t k) {  // byte k of the value, most significant first
    return static_cast<std::uint16_t>(bits >> (8 * (length - 1 - k)) & 0xFFU);
  };
  for (std::size_t r = 0; r < words.size(); ++r) {
    words[r] = static_cast<std::uint16_t>(byte(source_byte(entry.order, 2 * r, length)) << 8 |
                                          byte(source_byte(entry.order, 2 * r + 1, length)));
  }
}

double decode_value(const map_entry& entry, std::span<const std::uint16_t> words) {
  if (entry.type == value_type::bit) return words[0] != 0 ? 1 : 0;
  const std::size_t length = 2 * words.size();
  const auto register_byte = [&](std::size_t k) -> std::uint64_t {
    return k % 2 == 0 ? words[k / 2] >> 8 : words[k / 2] & 0xFFU;
  };
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < length; ++k) {
    bits = bits << 8 | register_byte(source_byte(entry.order, k, length));
  }
  return raw_value(entry.type, bits) * entry.scale;
}

device_state make_device_state(const device_profile& profile, long number, unsigned seed) {
  device_state device{&profile, number, modbus::seeded_random(seed), {}, {}, {}};
  device.states.resize(profile.state_count);
  return device;
}

std::size_t device_state_bytes(const device_profile& profile) {
  return sizeof(device_state) + profile.state_count * sizeof(value_state) +
         profile.written_count * sizeof(std::uint16_t) + (profile.written_count + 7) / 8;
}

bool table_holds(const std::vector<map_entry>& entries, std::uint16_t address,
                 std::size_t quantity) {
  return for_each_value(entries, address, quantity,
                        [](const map_entry&, std::size_t, std::size_t, std::size_t) {});
}

bool read_table(device_state& device, const std::vector<map_entry>& entries, std::uint16_t address,
                std::span<std::uint16_t> out, double seconds) {
  std::size_t filled = 0;
  return for_each_value(
      entries, address, out.size(),
      [&](const map_entry& e, std::size_t index, std::size_t first, std::size_t taken) {
        const auto words = current_words(device, e, index, seconds);
        std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(first), taken,
                    out.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += taken;
      });
}

write_result write_table(device_state& device, const std::vector<map_entry>& entries,
                         std::uint16_t address, std::span<const std::uint16_t> words,
                         double seconds) {
  bool writable = true;
  if (!for_each_value(entries, address, words.size(),
                      [&](const map_entry& e, std::size_t, std::size_t, std::size_t) {
                        writable = writable && e.writable;
                      }) ||
      !writable) {
    return write_result::not_writable;
  }
  // Each value is made whole first (a write of part of one keeps the rest of it) and checked
  // against its bounds; only when every one is within them do they change.
  struct pending {
    std::size_t place;
    std::size_t size;
    std::array<std::uint16_t, 4> words;
  };
  std::vector<pending> changes;
  bool within = true;
  std::size_t used = 0;
  for_each_value(entries, address, words.size(),
                 [&](const map_entry& e, std::size_t index, std::size_t first, std::size_t taken) {
                   auto value_words = current_words(device, e, index, seconds);
                   std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(used), taken,
                               value_words.begin() + static_cast<std::ptrdiff_t>(first));
                   used += taken;
                   const double value =
                       decode_value(e, std::span(value_words).first(registers_of(e.type)));
                   // A NaN compares false with any bound: it is within none of them.
                   if ((e.min && !(value >= *e.min)) || (e.max && !(value <= *e.max))) {
                     within = false;
                   }
                   changes.push_back({written_place(e, index), registers_of(e.type), value_words});
                 });
  if (!within) return write_result::out_of_bounds;
  if (device.written.empty()) {
    device.written_words.resize(device.profile->written_count);
    device.written.resize(device.profile->written_count);
  }
  for (const pending& change : changes) {
    device.written[change.place] = true;
    std::copy_n(change.words.begin(), change.size,
                device.written_words.begin() + static_cast<std::ptrdiff_t>(change.place));
  }
  return write_result::done;
}

}  // namespace rtusim::profile
