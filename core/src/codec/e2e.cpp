/*
 * Reads a protected message's `e2e` mapping and builds a sender and a receiver instance of one
 * library profile for it. `Protection::create` reads "profile" and "signals", then runs `build` on
 * the configuration and again on a copy taken beforehand, so both instances get the same
 * parameters. `build` picks the profile, takes that profile's keys through `Config` with their
 * defaults and width limits, and wraps the library object in `Instance`. `Config` removes each key
 * as it is read, so any key left over after both builds is refused as unknown.
 */
#include "e2e.hpp"

#include <limits>
#include <utility>

#include "../e2e/profiles.hpp"
#include "../numeric.hpp"
#include "../text.hpp"

namespace morvek_core::codec::e2e {

namespace lib = morvek_core::e2e;
using value::Value;

namespace {

// A library instance as a codec's Protect: library errors become the codec's
// encode and decode errors, with the library's text kept whole.
template <class P>
class Instance final : public Protect {
 public:
  explicit Instance(P profile) : profile_(std::move(profile)) {}

  Status protect(std::span<std::uint8_t> frame) override {
    // The library's error text is kept and prefixed, so a frame too short for the profile surfaces
    // as an encode error of the message.
    if (auto r = profile_.protect(frame); !r.ok()) return Error::encode("E2E: " + r.error().detail());
    return {};
  }

  Result<CheckStatus> check(std::span<const std::uint8_t> frame) override {
    auto r = profile_.check(frame);
    if (!r.ok()) return Error::decode("E2E: " + r.error().detail());
    return *r;
  }

 private:
  P profile_;
};

template <class P, class C>
Result<ProtectBox> instance(const Config& config, const C& parameters) {
  // A library refusal of the finished parameters becomes an Invalid error of this message's
  // configuration through `Config::bad`, not an encode error.
  auto r = P::create(parameters);
  if (!r.ok()) return config.bad(r.error());
  return ProtectBox(std::make_unique<Instance<P>>(std::move(r).value()));
}

Result<lib::Profile11Mode> take_mode(Config& config) {
  auto v = config.take("mode");
  // Absent or null means nibble mode. A string matches case-insensitively (ASCII only), so "Both"
  // and "BOTH" give Both. Any other string or type fails.
  if (!v || v->is_null()) return lib::Profile11Mode::Nibble;
  if (const std::string* s = v->if_str()) {
    auto equals = [s](std::string_view word) {
      if (s->size() != word.size()) return false;
      for (std::size_t i = 0; i < word.size(); ++i) {
        char c = (*s)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
      }
      return true;
    };
    if (equals("both")) return lib::Profile11Mode::Both;
    if (equals("nibble")) return lib::Profile11Mode::Nibble;
  }
  return config.fail("mode: " + value::to_text(*v) + " is not nibble or both");
}

Result<std::array<std::uint8_t, 16>> take_data_id_list(Config& config) {
  auto v = config.take("data_id_list");
  if (!v) return config.fail("profile 22 needs data_id_list (16 numbers)");
  const value::Array* array = v->if_array();
  // Only exactly 16 elements pass: 15 or 17 fail with the same detail.
  if (array == nullptr || array->size() != 16) return config.fail("data_id_list: expected 16 numbers");
  std::array<std::uint8_t, 16> ids{};
  const std::vector<double> numbers = array->to_f64();
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = numeric::saturating_cast<std::uint8_t>(numbers[i]);
  return ids;
}

// 65536 bits is 8192 bytes, so profiles 4, 5 and 6 refuse messages of 8192 bytes or more.
constexpr std::uint64_t kTooLong = 65536;  // data lengths in bits from here on exceed 16-bit parameters

// An unsigned key of the width of the parameter it fills.
template <class T>
Result<T> take_width(Config& config, std::string_view key, T fallback) {
  // The maximum is the type's own, so a u8 parameter accepts 255 and refuses 256 as out of range.
  MORVEK_ASSIGN(const std::uint64_t v, config.take_uint(key, fallback, std::numeric_limits<T>::max()));
  return static_cast<T>(v);
}

// Profiles 4 and 6, whose headers carry the frame length: data id, offset, the
// length rule, then the max delta counter.
template <class P, class C>
Result<ProtectBox> length_profile(Config& config, std::uint64_t bits) {
  C c;
  // `decltype` gives the width of the library's field, so the same template fits Profile4Config
  // and Profile6Config even where their fields differ.
  MORVEK_ASSIGN(c.data_id, take_width<decltype(c.data_id)>(config, "data_id", 0));
  MORVEK_ASSIGN(c.offset, config.take_u16("offset", 0));
  // The length rule runs after data_id and offset are read, so a bad value in either is reported
  // before "too long".
  if (bits >= kTooLong) return config.fail("too long");
  MORVEK_ASSIGN(c.max_delta_counter, take_width<decltype(c.max_delta_counter)>(config, "max_delta_counter", 1));
  // The header's length must equal the whole message: a 16-byte message gives 128 for both bounds.
  c.min_data_length = c.max_data_length = bits;
  return instance<P>(config, c);
}

// Reads the profile's keys from `config` and builds one instance; `bits` is the
// message's length in bits.
Result<ProtectBox> build(Config& config, std::uint8_t profile, std::uint64_t bits) {
  switch (profile) {
    case 0:
      // 0 is the fallback of "profile", so a mapping without it lands here.
      return config.fail("needs a profile (4, 5, 6, 7, 8, 11 or 22)");
    case 4:
      return length_profile<lib::Profile4, lib::Profile4Config>(config, bits);
    case 5: {
      // This check runs before any key is read, so an oversized message fails here even when its
      // keys are also bad.
      if (bits >= kTooLong) return config.fail("too long");
      lib::Profile5Config c;
      c.data_length = bits;
      MORVEK_ASSIGN(c.data_id, config.take_u16("data_id", 0));
      MORVEK_ASSIGN(c.max_delta_counter, config.take_u8("max_delta_counter", 1));
      MORVEK_ASSIGN(c.offset, config.take_u16("offset", 0));
      return instance<lib::Profile5>(config, c);
    }
    case 6:
      return length_profile<lib::Profile6, lib::Profile6Config>(config, bits);
    case 7:
    // Profiles 7 and 8 take the same configuration type and the same keys, differing only in the
    // library class built.
    case 8: {
      lib::Profile7Config c;
      MORVEK_ASSIGN(c.data_id, config.take_u32("data_id", 0));
      MORVEK_ASSIGN(c.offset, config.take_u32("offset", 0));
      MORVEK_ASSIGN(c.max_delta_counter, config.take_u32("max_delta_counter", 1));
      c.min_data_length = c.max_data_length = bits;
      if (profile == 7) return instance<lib::Profile7>(config, c);
      return instance<lib::Profile8>(config, c);
    }
    case 11: {
      lib::Profile11Config c;
      MORVEK_ASSIGN(c.mode, take_mode(config));
      // Defaults without a "mode" key or any other key: nibble mode, counter at bit 8, CRC at bit
      // 0, data id 0x123, nibble at bit 12, max delta counter 1.
      MORVEK_ASSIGN(c.counter_offset, config.take_u8("counter_offset", 8));
      MORVEK_ASSIGN(c.crc_offset, config.take_u8("crc_offset", 0));
      MORVEK_ASSIGN(c.data_id, config.take_u16("data_id", 0x123));
      MORVEK_ASSIGN(c.nibble_offset, config.take_u8("nibble_offset", 12));
      MORVEK_ASSIGN(c.max_delta_counter, config.take_u8("max_delta_counter", 1));
      // The data length field is 8 bits wide, so any length above 255 bits is refused.
      if (bits > 255) return config.fail("profile 11 protects at most 30 bytes");
      c.data_length = static_cast<std::uint8_t>(bits);
      return instance<lib::Profile11>(config, c);
    }
    case 22: {
      lib::Profile22Config c;
      MORVEK_ASSIGN(c.data_id_list, take_data_id_list(config));
      MORVEK_ASSIGN(c.max_delta_counter, config.take_u8("max_delta_counter", 1));
      MORVEK_ASSIGN(c.offset, config.take_size("offset", 0));
      c.data_length = bits;
      return instance<lib::Profile22>(config, c);
    }
    default:
      return config.fail("unsupported profile " + std::to_string(profile) + " (4, 5, 6, 7, 8, 11, 22)");
  }
}

Result<std::vector<std::string>> take_signals(Config& config) {
  std::vector<std::string> names;
  auto v = config.take("signals");
  // Absent or null gives no E2E signals, so a send then fills nothing in.
  if (!v || v->is_null()) return names;
  const value::List* list = v->if_list();
  if (list == nullptr) return config.fail("signals: " + value::to_text(*v) + " is not a list of names");
  names.reserve(list->size());
  for (const Value& item : *list) {
    const std::string* name = item.if_str();
    if (name == nullptr) return config.fail("signals: " + value::to_text(item) + " is not a signal name");
    names.push_back(*name);
  }
  return names;
}

}  // namespace

// Keys are copied into an ordered map. A key given twice keeps its last value.
Config::Config(std::string message, const value::Map& entries) : message_(std::move(message)) {
  for (const auto& [key, v] : entries) entries_.insert_or_assign(key.str(), v);
}

std::optional<Value> Config::take(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The value is moved out and its entry erased, so the map keeps only unread keys for the
  // unknown-key check.
  Value v = std::move(it->second);
  entries_.erase(it);
  return v;
}

Result<std::uint64_t> Config::take_uint(std::string_view key, std::uint64_t fallback, std::uint64_t max) {
  auto v = take(key);
  // The fallback is returned as given, without the `max` check.
  if (!v || v->is_null()) return fallback;
  if (const bool* b = v->if_bool()) return std::uint64_t{*b};
  if (const std::int64_t* i = v->if_int()) {
    if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max) return static_cast<std::uint64_t>(*i);
  } else if (const std::uint64_t* u = v->if_uint()) {
    if (*u <= max) return *u;
  } else if (const double* d = v->if_float()) {
    // Only whole floats pass: 3.0 gives 3, and 3.5 or -1.0 fails with "is out of range".
    if (numeric::is_integral(*d)) {
      const std::int64_t i = numeric::saturating_cast<std::int64_t>(*d);
      if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
    }
  }
  std::string detail(key);
  detail += ": ";
  value::append_text(detail, *v);
  detail += " is out of range";
  return fail(detail);
}

Result<std::uint8_t> Config::take_u8(std::string_view key, std::uint8_t fallback) {
  return take_width(*this, key, fallback);
}

Result<std::uint16_t> Config::take_u16(std::string_view key, std::uint16_t fallback) {
  return take_width(*this, key, fallback);
}

Result<std::uint32_t> Config::take_u32(std::string_view key, std::uint32_t fallback) {
  return take_width(*this, key, fallback);
}

Result<std::uint64_t> Config::take_size(std::string_view key, std::uint64_t fallback) {
  // The limit is the largest signed 64-bit value, so a float beyond it cannot pass either.
  return take_uint(key, fallback, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

Error Config::fail(std::string_view detail) const {
  std::string text = "e2e config of ";
  text += message_;
  text += ": ";
  text += detail;
  return Error::invalid(std::move(text));
}

Error Config::bad(const Error& library_error) const { return fail(library_error.detail()); }

Result<Protection> Protection::create(std::string_view message, std::size_t size, const Value& config) {
  const value::Map* map = config.if_map();
  if (map == nullptr) {
    std::string text = "e2e config of ";
    text += message;
    text += ": expected a mapping, not ";
    value::append_text(text, config);
    return Error::invalid(std::move(text));
  }
  Config entries(std::string(message), *map);
  // The profile is read first, so an out-of-range profile such as 300 fails before any other key
  // is looked at.
  MORVEK_ASSIGN(const std::uint8_t profile, entries.take_u8("profile", 0));
  Protection protection;
  MORVEK_ASSIGN(protection.signals, take_signals(entries));
  // Saturates for sizes no frame can have, so that the length rules refuse them.
  const std::uint64_t bits = numeric::checked_mul<std::uint64_t>(size, 8).value_or(~std::uint64_t{0});
  // The copy is made after "profile" and "signals" are taken and before the sender's build removes
  // its keys. Without it, the receiver would see no parameters and fall back to the defaults.
  Config copy = entries;  // the receiver reads the same parameters
  MORVEK_ASSIGN(protection.sender, build(entries, profile, bits));
  MORVEK_ASSIGN(protection.receiver, build(copy, profile, bits));
  // Checked after both builds, so a profile or parameter error wins over a misspelt key. With
  // {profile: 5, dataid: 1}, data_id defaults to 0 and the error names "dataid", the first
  // leftover in byte order.
  if (!entries.entries().empty()) {
    std::string detail = "unknown key ";
    text::append_quoted(detail, entries.entries().begin()->first);
    return entries.fail(detail);
  }
  return protection;
}

}  // namespace morvek_core::codec::e2e
