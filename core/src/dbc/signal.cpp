// Signal encoding and decoding: named values to frame bytes and back, following
// multiplexing, scaling (factor and offset, or a coding), value tables and every
// raw value type. Integer paths are exact (128-bit) wherever factor and offset
// allow it, so results match other tools to the last bit.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "../text.hpp"
#include "mod.hpp"

namespace morvek_core::dbc {
namespace {

using numeric::i128;
using numeric::u128;

std::string int_text(i128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  u128 m = negative ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v);
  char buf[48];
  int pos = sizeof buf;
  while (m != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  }
  if (negative) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - pos);
}

bool integer_type(ValueType t) noexcept {
  return t == ValueType::Integer || t == ValueType::SignMagnitude || t == ValueType::OnesComplement;
}

bool fits_i64(i128 v) noexcept { return v >= INT64_MIN && v <= INT64_MAX; }

// Per-call state of one signal. Small messages keep it on the stack.
struct Slot {
  std::uint64_t pattern = 0;
  std::int32_t given = -1;        // index into the fields, -1 for none
  std::uint8_t pattern_known = 0;
  std::uint8_t activity = 0;      // 0 unknown, then Active, Inactive, Undecided
};
enum : std::uint8_t { Unknown = 0, Active = 1, Inactive = 2, Undecided = 3 };

class Slots {
 public:
  explicit Slots(std::size_t n) : n_(n) {
    if (n > inline_.size()) heap_.resize(n);
    else std::fill_n(inline_.begin(), n, Slot{});
  }
  Slot& operator[](std::size_t i) noexcept { return n_ > inline_.size() ? heap_[i] : inline_[i]; }

 private:
  std::size_t n_;
  std::array<Slot, 32> inline_;
  std::vector<Slot> heap_;
};

// The chain of not yet decided multiplexors above a signal, nearest first.
class Chain {
 public:
  void clear() noexcept { size_ = 0; }
  void push(std::size_t i) {
    if (size_ < inline_.size()) inline_[size_] = i;
    else heap_.push_back(i);
    ++size_;
  }
  std::size_t size() const noexcept { return size_; }
  std::size_t operator[](std::size_t k) const noexcept {
    return k < inline_.size() ? inline_[k] : heap_[k - inline_.size()];
  }

 private:
  std::array<std::size_t, 16> inline_{};
  std::vector<std::size_t> heap_;
  std::size_t size_ = 0;
};

// Collects the undecided multiplexors above signal `i` (nearest first) into
// `chain`, marking the signal at the top, which is always present, active. The
// caller then decides them from the top down, so no chain, however long, recurses.
void climb(const Message& m, std::size_t i, Slots& slots, Chain& chain) {
  chain.clear();
  std::size_t j = i;
  while (slots[j].activity == Unknown && m.signals[j].mux) {
    chain.push(j);
    j = m.signals[j].mux->multiplexor;
  }
  if (slots[j].activity == Unknown) slots[j].activity = Active;
}

bool in_ranges(const Mux& mux, std::uint64_t pattern) noexcept {
  for (const auto& [lo, hi] : mux.ranges)
    if (lo <= pattern && pattern <= hi) return true;
  return false;
}

std::string join_labels(const Signal& s) {
  std::string out;
  bool first = true;
  auto add = [&](const std::string& label) {
    if (!first) out += ", ";
    out += label;
    first = false;
  };
  if (s.coding) {
    for (const auto& scale : s.coding->scales())
      if (const std::string* t = scale.conversion.if_text()) add(*t);
  } else {
    for (const auto& [raw, label] : s.choices) add(label);
  }
  return out;
}

// The raw value a pattern holds, by value type.
RawValue raw_of_pattern(const Signal& s, std::uint64_t pattern) noexcept {
  const std::uint32_t n = s.size;
  switch (s.value_type) {
    case ValueType::Integer:
      if (s.is_signed && n > 0 && n < 64 && (pattern >> (n - 1) & 1)) {
        return RawValue::integer(static_cast<i128>(pattern) - (i128(1) << n));
      }
      if (s.is_signed && n == 64) return RawValue::integer(static_cast<std::int64_t>(pattern));
      return RawValue::integer(static_cast<i128>(pattern));
    case ValueType::SignMagnitude:
    case ValueType::OnesComplement: {
      if (n == 0) return RawValue::integer(0);
      const std::uint64_t low_mask = n - 1 >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n - 1)) - 1;
      const std::uint64_t low = pattern & low_mask;
      if (!(pattern >> (n - 1) & 1)) return RawValue::integer(low);
      if (s.value_type == ValueType::SignMagnitude) return RawValue::integer(-static_cast<i128>(low));
      return RawValue::integer(-static_cast<i128>(~low & low_mask));
    }
    case ValueType::Float32: {
      const auto bits32 = static_cast<std::uint32_t>(pattern);
      float f;
      std::memcpy(&f, &bits32, sizeof f);
      return RawValue::real(static_cast<double>(f));
    }
    case ValueType::Float64: {
      double d;
      std::memcpy(&d, &pattern, sizeof d);
      return RawValue::real(d);
    }
  }
  return RawValue::integer(0);
}

const std::string* choice_label(const Signal& s, std::int64_t raw) noexcept {
  auto it = std::lower_bound(s.choices.begin(), s.choices.end(), raw,
                             [](const auto& pair, std::int64_t r) { return pair.first < r; });
  if (it != s.choices.end() && it->first == raw) return &it->second;
  return nullptr;
}

// The errors of a frame too short for a signal or for deciding a multiplexor,
// kept out of the decode loop.
[[gnu::cold, gnu::noinline]] Error short_for_signal(const Message& m, const Signal& s, std::size_t length) {
  return Error::decode(std::to_string(length) + " bytes is too short for signal " + s.name + " of " + m.name +
                       " (" + std::to_string(m.size) + " bytes)");
}
[[gnu::cold, gnu::noinline]] Error short_for_message(const Message& m, std::size_t length) {
  return Error::decode(std::to_string(length) + " bytes is too short for message " + m.name + " (" +
                       std::to_string(m.size) + " bytes)");
}

// A decoded signal value on its way into a message field: plain data, so the decode steps
// return it in registers and each kind of result is built once, in its place.
struct Decoded {
  Value::Kind kind;
  union {
    std::int64_t i;
    double x;
    std::uint64_t u;
    const std::string* label;  // borrowed from the signal
  };
  static Decoded integer(std::int64_t n) noexcept { Decoded d{Value::Kind::Int, {}}; d.i = n; return d; }
  static Decoded unsigned_integer(std::uint64_t n) noexcept { Decoded d{Value::Kind::UInt, {}}; d.u = n; return d; }
  static Decoded real(double v) noexcept { Decoded d{Value::Kind::Float, {}}; d.x = v; return d; }
  static Decoded text(const std::string& t) noexcept { Decoded d{Value::Kind::Text, {}}; d.label = &t; return d; }
};

template <class V>
V int_or_float(i128 r) {
  if (fits_i64(r)) return V::integer(static_cast<std::int64_t>(r));
  return V::real(numeric::to_f64(r));
}

// A raw value taken as it is (no scaling, or factor 1 and offset 0): exact up to
// 2**64 - 1, so a 64-bit unsigned signal reads back bit for bit.
template <class V>
V exact_integer(i128 r) {
  if (fits_i64(r)) return V::integer(static_cast<std::int64_t>(r));
  if (r > 0 && r <= static_cast<i128>(UINT64_MAX)) return V::unsigned_integer(static_cast<std::uint64_t>(r));
  return V::real(numeric::to_f64(r));
}

// The value of the common integer signal (plan.small_int): the same
// results, in 64-bit arithmetic wherever it cannot overflow. Inline in the
// decode loop, where nearly every signal takes it.
template <class V>
[[gnu::always_inline]] inline V decode_small_int(const Signal& s, const detail::SignalPlan& plan, std::uint64_t pattern,
                         const DecodeOptions& options) {
  const unsigned unused = 64 - s.size;
  const std::int64_t r = s.is_signed ? static_cast<std::int64_t>(pattern << unused) >> unused
                                     : static_cast<std::int64_t>(pattern);
  if (options.decode_choices && !s.choices.empty()) {
    if (const std::string* label = choice_label(s, r)) return V::text(*label);
  }
  if (!options.scaling || plan.identity) return V::integer(r);
  if (plan.exact) {
    std::int64_t product, sum;
    if (plan.exact64 && !__builtin_mul_overflow(r, plan.factor64, &product) &&
        !__builtin_add_overflow(product, plan.offset64, &sum)) {
      return V::integer(sum);
    }
    auto wide = numeric::checked_mul<i128>(r, plan.factor);
    if (wide) {
      if (auto p = numeric::checked_add<i128>(*wide, plan.offset)) return int_or_float<V>(*p);
    }
  }
  return V::real(s.factor * static_cast<double>(r) + s.offset);
}

// Any other signal.
template <class V>
[[gnu::noinline]] V decode_other(const Signal& s, const detail::SignalPlan& plan, std::uint64_t pattern,
                                       const DecodeOptions& options) {
  const RawValue raw = raw_of_pattern(s, pattern);
  if (s.coding) {
    if (options.decode_choices) {
      for (const auto& scale : s.coding->scales()) {
        const std::string* t = scale.conversion.if_text();
        if (t && scale.contains(raw)) return V::text(*t);
      }
    }
    if (options.scaling) {
      if (auto p = s.coding->physical(raw)) return V::real(*p);
    }
    if (const double* x = raw.if_float()) return V::real(*x);
    return int_or_float<V>(*raw.if_int());
  }
  if (const double* x = raw.if_float()) {
    return V::real(options.scaling ? *x * s.factor + s.offset : *x);
  }
  const i128 r = *raw.if_int();
  if (options.decode_choices && fits_i64(r) && !s.choices.empty()) {
    if (const std::string* label = choice_label(s, static_cast<std::int64_t>(r))) return V::text(*label);
  }
  if (!options.scaling || plan.identity) return exact_integer<V>(r);
  if (plan.exact) {
    auto product = numeric::checked_mul<i128>(r, plan.factor);
    if (product) {
      if (auto p = numeric::checked_add<i128>(*product, plan.offset)) return int_or_float<V>(*p);
    }
  }
  return V::real(s.factor * numeric::to_f64(r) + s.offset);
}

// The raw value of a signal of the plan's integer kinds.
[[gnu::always_inline]] inline std::int64_t raw_value(const detail::SignalPlan& p, std::uint64_t pattern) noexcept {
  return p.is_signed ? static_cast<std::int64_t>(pattern << p.unused) >> p.unused : static_cast<std::int64_t>(pattern);
}

// The value of a Float32 signal without a coding, as decode_other gives it.
[[gnu::always_inline]] inline double float32_value(const detail::SignalPlan& p, std::uint64_t pattern,
                                                   const DecodeOptions& options) noexcept {
  const auto bits32 = static_cast<std::uint32_t>(pattern);
  float f;
  std::memcpy(&f, &bits32, sizeof f);
  const double x = static_cast<double>(f);
  return options.scaling ? x * p.factor_f + p.offset_f : x;
}

// The value of signal `s` with bits `pattern`, of either kind of signal, as
// the model's own value or as plain data.
template <class V>
[[gnu::always_inline]] inline V decode_value(const Signal& s, const detail::SignalPlan& p, std::uint64_t pattern,
                                             const DecodeOptions& options) {
  // The common kinds first, from the plan alone; each gives what the general
  // steps below would.
  using Fast = detail::SignalPlan::Fast;
  const auto raw = [&] { return raw_value(p, pattern); };
  switch (p.fast) {
    case Fast::Raw:
      return V::integer(raw());
    case Fast::Exact: {
      const std::int64_t r = raw();
      if (!options.scaling) return V::integer(r);
      std::int64_t product, sum;
      if (!__builtin_mul_overflow(r, p.factor64, &product) && !__builtin_add_overflow(product, p.offset64, &sum)) {
        return V::integer(sum);
      }
      break;  // the 128-bit steps
    }
    case Fast::Scaled: {
      const std::int64_t r = raw();
      if (!options.scaling) return V::integer(r);
      return V::real(p.factor_f * static_cast<double>(r) + p.offset_f);
    }
    case Fast::Float32:
      return V::real(float32_value(p, pattern, options));
    case Fast::General:
      break;
  }
  return p.small_int ? decode_small_int<V>(s, p, pattern, options) : decode_other<V>(s, p, pattern, options);
}

// A frame of at most kPaddedMax bytes copied to the front of a kPaddedSize
// buffer, for read_padded. A signal that fits starts within the frame and
// spans at most 9 bytes, so the reads end before the 8th byte past the frame:
// those 8 are zeroed, the rest of the buffer is never read.
[[gnu::always_inline]] inline void copy_padded(ByteView data, std::uint8_t* padded) noexcept {
  if (data.size() == 8) {
    std::memcpy(padded, data.data(), 8);  // a classic frame: one move, not a library call
    std::memset(padded + 8, 0, 8);
  } else {
    if (!data.empty()) std::memcpy(padded, data.data(), data.size());
    std::memset(padded + data.size(), 0, 8);
  }
}

// A decoded value appended as the model's own value (the name is the
// database's, which outlives the plan)...
[[gnu::always_inline]] inline void append(std::vector<NamedValue>& out, const Signal& s, const detail::SignalPlan& p,
                                          std::uint64_t pattern, const DecodeOptions& options) {
  out.emplace_back(std::string_view(s.name), decode_value<Value>(s, p, pattern, options));
}

// ...or as a message field: Int, Float, Str (a label) or UInt, each built in
// its place from plain data (no variant moved or visited).
[[gnu::always_inline]] inline void append(value::Map& out, const Signal& s, const detail::SignalPlan& p,
                                          std::uint64_t pattern, const DecodeOptions& options) {
  const Decoded d = decode_value<Decoded>(s, p, pattern, options);
  const auto key = std::forward_as_tuple(p.key);
  switch (d.kind) {
    case Value::Kind::Int: out.emplace_back(std::piecewise_construct, key, std::forward_as_tuple(d.i)); break;
    case Value::Kind::Float: out.emplace_back(std::piecewise_construct, key, std::forward_as_tuple(d.x)); break;
    case Value::Kind::Text: out.emplace_back(std::piecewise_construct, key, std::forward_as_tuple(*d.label)); break;
    case Value::Kind::UInt: out.emplace_back(std::piecewise_construct, key, std::forward_as_tuple(d.u)); break;
  }
}

// Every signal of a frame the plan takes whole (Plan::takes_whole): nothing can fail.
template <class Out>
[[gnu::always_inline]] inline void decode_whole(const std::vector<Signal>& signals, const detail::Plan& plan,
                                                ByteView data, const DecodeOptions& options, Out& out) {
  std::array<std::uint8_t, bits::Layout::kPaddedSize> padded;
  copy_padded(data, padded.data());
  const std::size_t n = signals.size();
  // Kept in registers: each field written could otherwise, as far as the
  // compiler can tell, have changed them, and they would be loaded anew.
  const Signal* const sigs = signals.data();
  const detail::SignalPlan* const plans = plan.signals.data();
  const DecodeOptions opts = options;
  // A list reused frame to frame has the room already.
  if (out.capacity() - out.size() < n) [[unlikely]] out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    const detail::SignalPlan& p = plans[i];
    append(out, sigs[i], p, p.layout.read_padded(padded.data()), opts);
  }
}

class Encoder {
 public:
  Encoder(const Message& m, const detail::Plan& plan, std::span<const NamedValue> fields,
          const EncodeOptions& options)
      : m_(m), plan_(plan), fields_(fields), options_(options), slots_(m.signals.size()) {}

  Result<Bytes> run() {
    // Fields usually come in signal order: with unique names, the signal after the
    // last one matched is tried before a search from the start.
    std::size_t hint = 0;
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      const std::string_view name = fields_[f].first;
      std::size_t index;
      if (plan_.unique_names && hint < m_.signals.size() && m_.signals[hint].name == name) {
        index = hint;
      } else {
        const auto it = std::find_if(m_.signals.begin(), m_.signals.end(),
                                     [&](const Signal& s) { return s.name == name; });
        if (it == m_.signals.end()) {
          return Error::encode("message " + m_.name + " has no signal " + text::quoted(name));
        }
        index = static_cast<std::size_t>(it - m_.signals.begin());
      }
      slots_[index].given = static_cast<std::int32_t>(f);
      hint = index + 1;
    }
    Bytes frame(m_.size, 0);
    for (std::size_t i = 0; i < m_.signals.size(); ++i) {
      MORVEK_ASSIGN(const bool active, is_active(i));
      if (active) {
        MORVEK_ASSIGN(const std::uint64_t pattern, bits_of(i));
        const bits::Layout& layout = plan_.signals[i].layout;
        if (layout.fits(frame.size())) layout.write(frame, pattern);
      } else if (options_.strict && slots_[i].given >= 0) {
        return Error::encode("signal " + m_.signals[i].name + " of " + m_.name +
                             " is not present for the given multiplexor value");
      }
    }
    return frame;
  }

 private:
  Result<bool> is_active(std::size_t i) {
    if (slots_[i].activity != Unknown) return slots_[i].activity == Active;
    if (!m_.signals[i].mux) return true;
    if (!plan_.signals[i].mux_valid) {
      // A looping chain is an error; a chain naming a signal outside the message
      // never makes its signals present.
      if (loops(i)) return Error::encode("cyclic multiplexing");
      slots_[i].activity = Inactive;
      return false;
    }
    climb(m_, i, slots_, chain_);
    for (std::size_t k = chain_.size(); k-- > 0;) {
      const std::size_t s = chain_[k];
      const Mux& mux = *m_.signals[s].mux;
      if (slots_[mux.multiplexor].activity != Active) {
        slots_[s].activity = Inactive;
        continue;
      }
      MORVEK_ASSIGN(const std::uint64_t pattern, bits_of(mux.multiplexor));
      slots_[s].activity = in_ranges(mux, pattern) ? Active : Inactive;
    }
    return slots_[i].activity == Active;
  }

  // Whether following the multiplexors from `i` comes back to a signal already seen.
  bool loops(std::size_t i) const {
    const std::size_t n = m_.signals.size();
    std::size_t j = i;
    for (std::size_t steps = 0; steps <= n; ++steps) {
      const auto& mux = m_.signals[j].mux;
      if (!mux) return false;
      if (mux->multiplexor >= n) return false;
      j = mux->multiplexor;
    }
    return true;
  }

  Result<std::uint64_t> bits_of(std::size_t i) {
    Slot& slot = slots_[i];
    if (slot.pattern_known) return slot.pattern;
    MORVEK_ASSIGN(slot.pattern, signal_bits(i));
    slot.pattern_known = 1;
    return slot.pattern;
  }

  Result<std::uint64_t> signal_bits(std::size_t i) {
    const Signal& s = m_.signals[i];
    if (slots_[i].given < 0) {
      if (options_.strict) {
        return Error::encode("missing value for signal " + s.name + " of " + m_.name +
                             " (pass strict=False to use its initial value)");
      }
      if (s.initial) return s.raw_to_bits(RawValue::real(*s.initial));
      return std::uint64_t{0};
    }
    const Value& value = fields_[static_cast<std::size_t>(slots_[i].given)].second;
    if (const std::string* label = value.if_text()) return label_bits(s, *label);

    // Integers stay exact (signed or above the signed range) as far as the raw value.
    std::optional<i128> n;
    if (const std::int64_t* i = value.if_int()) n = *i;
    else if (const std::uint64_t* u = value.if_uint()) n = static_cast<i128>(*u);
    const double v = n ? numeric::to_f64(*n) : *value.if_float();
    const bool integral = integer_type(s.value_type);
    if (!std::isfinite(v) && integral) {
      return Error::encode("signal " + s.name + " cannot hold " + text::plain(v));
    }
    if (!s.coding) {
      if (options_.strict) MORVEK_TRY(s.check_range(options_.scaling ? v : v * s.factor + s.offset));
      if (!options_.scaling) {
        if (!integral) return s.raw_to_bits(RawValue::real(v));
        if (n) return s.raw_to_bits(RawValue::integer(*n));
        return s.raw_to_bits(RawValue::integer(numeric::round_saturate<i128>(v)));
      }
      if (!integral) return s.raw_to_bits(RawValue::real((v - s.offset) / s.factor));
      const detail::SignalPlan& plan = plan_.signals[i];
      if (n && plan.exact) {
        if (auto d = numeric::checked_sub<i128>(*n, plan.offset)) {
          if (*d % plan.factor == 0 && !(plan.factor == -1 && *d == std::numeric_limits<i128>::min())) {
            return s.raw_to_bits(RawValue::integer(*d / plan.factor));
          }
        }
      }
      return s.raw_to_bits(RawValue::integer(numeric::round_saturate<i128>((v - s.offset) / s.factor)));
    }
    if (options_.scaling) {
      if (options_.strict) MORVEK_TRY(s.check_range(v));
      coding::Inverted inv = s.coding->raw_of_physical(v);
      if (!inv.raw) return Error::encode("signal " + s.name + ": " + inv.failure);
      return s.raw_to_bits(RawValue::real(*inv.raw));
    }
    if (options_.strict) {
      if (auto p = s.coding->physical(RawValue::real(v))) MORVEK_TRY(s.check_range(*p));
    }
    if (n && integral) return s.raw_to_bits(RawValue::integer(*n));
    return s.raw_to_bits(RawValue::real(v));
  }

  Result<std::uint64_t> label_bits(const Signal& s, const std::string& label) {
    if (!s.coding) {
      for (const auto& [raw, text] : s.choices)
        if (text == label) return s.raw_to_bits(RawValue::integer(raw));
    } else {
      for (const auto& scale : s.coding->scales()) {
        const std::string* t = scale.conversion.if_text();
        if (!t || *t != label) continue;
        if (auto rep = scale.representative(s.coding->integer())) return s.raw_to_bits(RawValue::real(*rep));
      }
    }
    return Error::encode(text::quoted(label) + " is not a value of signal " + s.name + " (choices: " +
                         join_labels(s) + ")");
  }

  const Message& m_;
  const detail::Plan& plan_;
  std::span<const NamedValue> fields_;
  const EncodeOptions& options_;
  Slots slots_;
  Chain chain_;
};

class Decoder {
 public:
  Decoder(const Message& m, const detail::Plan& plan, ByteView data)
      : m_(m), plan_(plan), data_(data), slots_(m.signals.size()) {}

  std::uint8_t activity(std::size_t i) {
    if (slots_[i].activity != Unknown) return slots_[i].activity;
    if (!m_.signals[i].mux) return slots_[i].activity = Active;
    if (!plan_.signals[i].mux_valid) return slots_[i].activity = Inactive;
    climb(m_, i, slots_, chain_);
    for (std::size_t k = chain_.size(); k-- > 0;) {
      const std::size_t s = chain_[k];
      const Mux& mux = *m_.signals[s].mux;
      const std::uint8_t above = slots_[mux.multiplexor].activity;
      if (above != Active) {
        slots_[s].activity = above;
      } else if (!plan_.signals[mux.multiplexor].layout.fits(data_.size())) {
        slots_[s].activity = Undecided;
      } else {
        const std::uint64_t pattern = plan_.signals[mux.multiplexor].layout.read(data_);
        slots_[s].activity = in_ranges(mux, pattern) ? Active : Inactive;
      }
    }
    return slots_[i].activity;
  }

 private:
  const Message& m_;
  const detail::Plan& plan_;
  ByteView data_;
  Slots slots_;
  Chain chain_;
};

}  // namespace

Status Signal::check_range(double p) const {
  const double tolerance = std::fabs(factor) * 1e-6;
  if (min && p < *min - tolerance) {
    return Error::encode("signal " + name + ": " + text::plain(p) + " is below the minimum " + text::plain(*min));
  }
  if (max && p > *max + tolerance) {
    return Error::encode("signal " + name + ": " + text::plain(p) + " is above the maximum " + text::plain(*max));
  }
  return {};
}

Result<std::uint64_t> Signal::raw_to_bits(const RawValue& raw) const {
  if (value_type == ValueType::Float32) {
    const float f = raw.if_int() ? static_cast<float>(*raw.if_int()) : static_cast<float>(*raw.if_float());
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return std::uint64_t{b};
  }
  if (value_type == ValueType::Float64) {
    const double d = raw.as_f64();
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
  }
  const i128 r = raw.if_int() ? *raw.if_int() : numeric::round_saturate<i128>(*raw.if_float());
  const std::uint32_t n = std::min<std::uint32_t>(size, 64);
  const u128 modulus = u128(1) << n;
  i128 lowest = 0;
  i128 highest = 0;
  const char* word = "unsigned";
  if (n > 0) {
    switch (value_type) {
      case ValueType::SignMagnitude:
        word = "sign-magnitude";
        highest = (i128(1) << (n - 1)) - 1;
        lowest = -highest;
        break;
      case ValueType::OnesComplement:
        word = "one's complement";
        highest = (i128(1) << (n - 1)) - 1;
        lowest = -highest;
        break;
      default:
        if (is_signed) {
          word = "signed";
          highest = (i128(1) << (n - 1)) - 1;
          lowest = -(i128(1) << (n - 1));
        } else {
          highest = static_cast<i128>(modulus - 1);
        }
        break;
    }
  } else if (is_signed && value_type == ValueType::Integer) {
    word = "signed";
  } else if (value_type == ValueType::SignMagnitude) {
    word = "sign-magnitude";
  } else if (value_type == ValueType::OnesComplement) {
    word = "one's complement";
  }
  if (r < lowest || r > highest) {
    return Error::encode("signal " + name + ": raw value " + int_text(r) + " does not fit in " +
                         std::to_string(size) + " " + word + " bits (" + int_text(lowest) + "..=" +
                         int_text(highest) + ")");
  }
  if (r >= 0) return static_cast<std::uint64_t>(r);
  u128 pattern;
  switch (value_type) {
    case ValueType::SignMagnitude: pattern = (u128(1) << (n - 1)) + static_cast<u128>(-r); break;
    case ValueType::OnesComplement: pattern = static_cast<u128>(r - 1) % modulus; break;
    default: pattern = static_cast<u128>(r) % modulus; break;
  }
  return static_cast<std::uint64_t>(pattern);
}

Result<Bytes> Message::encode(std::span<const NamedValue> fields, const EncodeOptions& options) const {
  detail::Plan scratch;
  const detail::Plan& plan = plan_for(scratch);
  return Encoder(*this, plan, fields, options).run();
}

Result<std::vector<NamedValue>> Message::decode(ByteView data, const DecodeOptions& options) const {
  std::vector<NamedValue> out;
  MORVEK_TRY(decode_into(data, options, out));
  return out;
}

Status Message::decode_into(ByteView data, const DecodeOptions& options, std::vector<NamedValue>& out) const {
  out.clear();
  return decode_append(data, options, out);
}

// Flattened, so that each field is added in place rather than by a call per
// signal. The common frame, holding every signal of a message without
// multiplexing, cannot fail and takes the short way.
[[gnu::flatten]] Status Message::decode_into(ByteView data, const DecodeOptions& options, value::Map& out) const {
  if (prepared() && plan_.takes_whole(data.size())) [[likely]] {
    decode_whole(signals, plan_, data, options, out);
    return {};
  }
  return decode_fields_general(data, options, out);
}

[[gnu::noinline, gnu::flatten]] Status Message::decode_fields_general(ByteView data, const DecodeOptions& options,
                                                                      value::Map& out) const {
  const std::size_t before = out.size();
  Status st = decode_append(data, options, out);
  if (!st.ok()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  return st;
}

template <class Out>
[[gnu::always_inline]] inline Status Message::decode_append(ByteView data, const DecodeOptions& options, Out& out) const {
  if (!prepared()) [[unlikely]] return decode_unprepared(data, options, out);
  return decode_planned(plan_, data, options, out);
}

// A message whose signals changed after it was prepared plans on every call.
template <class Out>
[[gnu::noinline]] Status Message::decode_unprepared(ByteView data, const DecodeOptions& options, Out& out) const {
  const detail::Plan plan = detail::make_plan(*this);
  return decode_planned(plan, data, options, out);
}

template <class Out>
[[gnu::always_inline]] inline Status Message::decode_planned(const detail::Plan& plan, ByteView data,
                                                             const DecodeOptions& options, Out& out) const {
  if (plan.takes_whole(data.size())) {
    decode_whole(signals, plan, data, options, out);
    return {};
  }
  const std::size_t n = signals.size();
  auto too_short = [&](const Signal& s) { return short_for_signal(*this, s, data.size()); };
  // Frames up to 64 bytes are read from a padded copy, a word at a time.
  std::array<std::uint8_t, bits::Layout::kPaddedSize> padded;
  const bool pad = data.size() <= bits::Layout::kPaddedMax;
  if (pad) copy_padded(data, padded.data());
  auto read = [&](const detail::SignalPlan& p) {
    return pad ? p.layout.read_padded(padded.data()) : p.layout.read(data);
  };
  auto store = [&](std::size_t i) __attribute__((always_inline)) {
    const Signal& s = signals[i];
    const detail::SignalPlan& p = plan.signals[i];
    append(out, s, p, read(p), options);
  };
  if (!plan.multiplexed) {
    out.reserve(out.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!plan.signals[i].layout.fits(data.size())) {
        if (options.skip_incomplete) continue;
        return too_short(signals[i]);
      }
      store(i);
    }
    return {};
  }
  Decoder decoder(*this, plan, data);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t act = decoder.activity(i);
    if (act == Inactive) continue;
    if (act == Undecided) {
      if (options.skip_incomplete) continue;
      return short_for_message(*this, data.size());
    }
    if (!plan.signals[i].layout.fits(data.size())) {
      if (options.skip_incomplete) continue;
      return too_short(signals[i]);
    }
    store(i);
  }
  return {};
}

}  // namespace morvek_core::dbc
