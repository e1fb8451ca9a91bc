// The DBC reader: the bytes of a file to a signal database. Lookups into the parsed
// file take the first match in file order; they go through indexes built once, so
// files with thousands of signals read in linear time.
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "../text.hpp"
#include "mod.hpp"
#include "parser.hpp"
#include "text_decode.hpp"

namespace morvek_core::dbc {
namespace {

using parser::AttrValue;

// The three attribute names that Index looks up, compared exactly against attribute entries,
// defaults and definitions.
constexpr std::string_view kFrameFormat = "VFrameFormat";
constexpr std::string_view kCycleTime = "GenMsgCycleTime";
constexpr std::string_view kStartValue = "GenSigStartValue";
// Where many tools park the signals that belong to no frame: not a message.
constexpr std::string_view kIndependentSignals = "VECTOR__INDEPENDENT_SIG_MSG";

// The frame formats in the order of their usual ENUM declaration, for files that
// declare the attribute as INT and so give the index alone.
const std::vector<std::string> kStandardFrameFormats = {
    "StandardCAN", "ExtendedCAN", "reserved", "J1939PG", "reserved", "reserved", "reserved",  "reserved",
    "reserved",    "reserved",    "reserved", "reserved", "reserved", "reserved", "StandardCAN_FD",
    "ExtendedCAN_FD"};

using SignalKey = std::pair<std::uint64_t, std::string_view>;

// Borrowed pointers and string_view keys into the parser::File given to the constructor, so an
// Index is usable only while that file lives. A SignalKey pairs the message key with the signal
// name. try_emplace keeps the entry already stored, which is how the first match wins.
struct Index {
  std::map<SignalKey, const std::string*> signal_comments;
  std::unordered_map<std::uint64_t, const std::string*> message_comments;
  std::map<SignalKey, const parser::ValueTable*> value_tables;
  std::map<SignalKey, std::uint64_t> value_types;
  // Unlike the single-entry maps, every multiplexing entry and every transmitter entry is kept, in
  // file order, so that all of them can be merged later.
  std::map<SignalKey, std::vector<const parser::MuxValues*>> mux_values;
  std::unordered_map<std::uint64_t, std::vector<const parser::Transmitters*>> transmitters;
  std::unordered_map<std::uint64_t, const AttrValue*> frame_format, cycle_time;
  std::map<SignalKey, const AttrValue*> start_value;
  // Null when the file gives no default for the attribute; the converters then treat the value as
  // absent.
  const AttrValue* frame_format_default = nullptr;
  const AttrValue* cycle_time_default = nullptr;
  const AttrValue* start_value_default = nullptr;
  // Points either at the labels of the file's own enumerated definition or at
  // kStandardFrameFormats; null when no usable definition exists.
  const std::vector<std::string>* frame_format_labels = nullptr;

  explicit Index(const parser::File& f) {
    for (const auto& c : f.comments) {
      if (c.object == parser::ObjectType::Signal) signal_comments.try_emplace({c.id.key(), c.name}, &c.text);
      else if (c.object == parser::ObjectType::Message) message_comments.try_emplace(c.id.key(), &c.text);
    }
    for (const auto& v : f.value_tables) value_tables.try_emplace({v.id.key(), v.signal}, &v);
    for (const auto& v : f.value_types) value_types.try_emplace({v.id.key(), v.signal}, v.type);
    for (const auto& v : f.mux_values) mux_values[{v.id.key(), v.signal}].push_back(&v);
    for (const auto& t : f.transmitters) transmitters[t.id.key()].push_back(&t);
    for (const auto& a : f.attrs) {
      if (a.object == parser::ObjectType::Message) {
        if (a.name == kFrameFormat) frame_format.try_emplace(a.id.key(), &a.value);
        else if (a.name == kCycleTime) cycle_time.try_emplace(a.id.key(), &a.value);
      } else if (a.object == parser::ObjectType::Signal && a.name == kStartValue) {
        start_value.try_emplace({a.id.key(), a.item}, &a.value);
      }
    }
    // The null checks keep only the first default of each name.
    for (const auto& d : f.attr_defaults) {
      if (d.name == kFrameFormat && !frame_format_default) frame_format_default = &d.value;
      if (d.name == kCycleTime && !cycle_time_default) cycle_time_default = &d.value;
      if (d.name == kStartValue && !start_value_default) start_value_default = &d.value;
    }
    // An enumerated definition names the formats; failing one, an integer
    // definition gives indices into the usual enumeration.
    for (const auto type : {parser::AttrDef::Type::Enum, parser::AttrDef::Type::Int}) {
      for (const auto& d : f.attr_defs) {
        // Only definitions for messages or the whole network count; a definition of the same name
        // for another object type is ignored.
        const bool object_ok = d.object == parser::ObjectType::Message || d.object == parser::ObjectType::Network;
        if (d.name != kFrameFormat || !object_ok || d.type != type) continue;
        frame_format_labels = type == parser::AttrDef::Type::Enum ? &d.labels : &kStandardFrameFormats;
        break;
      }
      if (frame_format_labels) break;
    }
  }
};

// Returns the mapped value itself. The fallback has the mapped type, so a literal nullptr works
// for the maps of pointers.
template <class Map, class Key>
auto find_or(const Map& map, const Key& key, decltype(map.begin()->second) fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

// A text value is FD when it contains "FD". A number indexes the labels: with
// kStandardFrameFormats, 14 gives "StandardCAN_FD" and so true, while 0 gives "StandardCAN" and so
// false.
bool marks_fd(const AttrValue* value, const std::vector<std::string>* labels) {
  if (!value) return false;
  if (const auto* s = std::get_if<std::string>(value)) return s->find("FD") != std::string::npos;
  std::uint64_t index = 0;
  if (const auto* u = std::get_if<std::uint64_t>(value)) {
    index = *u;
  } else if (const auto* i = std::get_if<std::int64_t>(value)) {
    if (*i < 0) return false;
    index = static_cast<std::uint64_t>(*i);
  } else {
    const double d = std::get<double>(*value);
    // The negated comparison also rejects NaN, for which every comparison is false.
    if (!(d >= 0.0)) return false;  // negative or NaN
    // Saturates, so a huge value like 1e30 becomes the largest uint64_t, which then fails the
    // bounds check below and gives false.
    index = numeric::saturating_cast<std::uint64_t>(d);
  }
  if (!labels || index >= labels->size()) return false;
  return (*labels)[index].find("FD") != std::string::npos;
}

// Negative, zero, NaN or non-numeric values mean there is no cycle time. For example, 100 gives
// 100 ms, while 0 and -5 both give nullopt.
std::optional<time::Duration> cycle_time_of(const AttrValue* value) {
  if (!value) return std::nullopt;
  std::uint64_t ms = 0;
  if (const auto* u = std::get_if<std::uint64_t>(value)) {
    ms = *u;
  } else if (const auto* i = std::get_if<std::int64_t>(value)) {
    if (*i < 0) return std::nullopt;
    ms = static_cast<std::uint64_t>(*i);
  } else if (const auto* d = std::get_if<double>(value)) {
    if (!(*d >= 0.0)) return std::nullopt;
    ms = numeric::saturating_cast<std::uint64_t>(*d);
  } else {
    return std::nullopt;
  }
  if (ms == 0) return std::nullopt;
  return time::Duration::from_millis(ms);
}

// Any numeric alternative becomes a double; a text value gives nullopt.
std::optional<double> number_of(const AttrValue* value) {
  if (!value) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(value)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(value)) return *d;
  return std::nullopt;
}

Result<Signal> convert_signal(const parser::Signal& ps, const parser::Message& pm, const Index& index) {
  const SignalKey key{pm.id.key(), ps.name};
  auto fail = [&](const std::string& what) {
    return Error::dbc("signal " + ps.name + " of " + pm.name + ": " + what);
  };
  Signal s;
  const auto vt = index.value_types.find(key);
  // With no value-type entry the type is 0, an integer, and value_type keeps its default.
  const std::uint64_t type = vt == index.value_types.end() ? 0 : vt->second;
  // Checked before the narrowing casts below, so a parsed value above 32 bits is reported instead
  // of wrapping.
  if (ps.start_bit > UINT32_MAX) return fail("start bit out of range");
  if (ps.size > UINT32_MAX) return fail("size out of range");
  // Type 1 must be exactly 32 bits and type 2 exactly 64 bits; any other type number leaves
  // value_type at its default.
  if (type == 1) {
    if (ps.size != 32) return fail("a float is 32 bits, not " + std::to_string(ps.size));
    s.value_type = ValueType::Float32;
  } else if (type == 2) {
    if (ps.size != 64) return fail("a double is 64 bits, not " + std::to_string(ps.size));
    s.value_type = ValueType::Float64;
  }
  s.start_bit = static_cast<std::uint32_t>(ps.start_bit);
  s.size = static_cast<std::uint32_t>(ps.size);
  s.motorola = ps.big_endian;
  const bits::Layout layout(s.start_bit, s.size, s.motorola);
  // A signal of 0 bits or more than 64 bits is rejected, as is one whose bits run past the
  // message's byte size in its byte order.
  if (s.size == 0 || s.size > 64 || !layout.fits(pm.size)) {
    return fail(std::to_string(ps.size) + " bits from bit " + std::to_string(ps.start_bit) +
                " do not fit in " + std::to_string(pm.size) + " bytes");
  }
  // A zero factor is rejected because encoding divides by the factor. An infinite or NaN factor
  // would make every scaled value meaningless.
  if (!std::isfinite(ps.factor) || ps.factor == 0.0) return fail("invalid factor " + text::plain(ps.factor));
  // A range of 0 to 0 is taken to mean no range, so min and max stay unset and the range check
  // never applies.
  if (!(ps.min == 0.0 && ps.max == 0.0)) {
    s.min = ps.min;
    s.max = ps.max;
  }
  if (const auto* table = find_or(index.value_tables, key, nullptr)) {
    s.choices = table->pairs;
    // Sorted by raw value so that lookups can binary-search. A stable sort keeps duplicate raw
    // values in file order, and lower_bound then finds the first of them.
    std::stable_sort(s.choices.begin(), s.choices.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  s.name = ps.name;
  s.unit = ps.unit;
  s.receivers = ps.receivers;
  s.offset = ps.offset;
  s.factor = ps.factor;
  s.is_signed = ps.is_signed;
  if (const auto* c = find_or(index.signal_comments, key, nullptr)) s.comment = *c;
  // The signal's own start value takes precedence over the file default. A text start value yields
  // no initial value.
  const AttrValue* start = find_or(index.start_value, key, nullptr);
  s.initial = number_of(start ? start : index.start_value_default);
  return s;
}

Status resolve_multiplexing(Message& m, const parser::Message& pm, const Index& index) {
  using Kind = parser::MuxIndicator::Kind;
  // single holds the one Multiplexor signal's index, but only when exactly one exists. With two
  // switches it is reset, and plain multiplexed signals without explicit entries are then an
  // error.
  std::optional<std::size_t> single;
  std::size_t switches = 0;
  for (std::size_t i = 0; i < pm.signals.size(); ++i) {
    if (pm.signals[i].mux.kind == Kind::Multiplexor) {
      ++switches;
      single = i;
    }
  }
  if (switches != 1) single.reset();
  std::unordered_map<std::string_view, std::size_t> first_by_name;
  for (std::size_t i = 0; i < pm.signals.size(); ++i) {
    const parser::Signal& ps = pm.signals[i];
    // Only multiplexed signals, including those that are also switches, get a Mux; the rest keep
    // none.
    if (ps.mux.kind != Kind::Multiplexed && ps.mux.kind != Kind::Both) continue;
    Mux mux;
    const auto entries = index.mux_values.find({pm.id.key(), ps.name});
    if (entries != index.mux_values.end()) {
      // The switch named by the first entry is used, while the ranges of all the entries are
      // merged below.
      const std::string& switch_name = entries->second.front()->multiplexor;
      if (first_by_name.empty()) {
        // Built on first use: messages with many multiplexed signals stay linear.
        for (std::size_t k = 0; k < m.signals.size(); ++k) first_by_name.try_emplace(m.signals[k].name, k);
      }
      const auto it = first_by_name.find(switch_name);
      if (it == first_by_name.end()) {
        return Error::dbc("signal " + ps.name + " of " + pm.name + ": unknown multiplexor " + switch_name);
      }
      mux.multiplexor = it->second;
      for (const auto* e : entries->second) mux.ranges.insert(mux.ranges.end(), e->ranges.begin(), e->ranges.end());
    } else if (single) {
      mux.multiplexor = *single;
      // A single value N becomes the range N..N.
      mux.ranges.emplace_back(ps.mux.number, ps.mux.number);
    } else {
      return Error::dbc("signal " + ps.name + " of " + pm.name +
                        " is multiplexed but the message has no single multiplexor (and no SG_MUL_VAL_ entry)");
    }
    // Writes by position i, which relies on m.signals being aligned one to one with pm.signals.
    m.signals[i].mux = std::move(mux);
  }
  return {};
}

}  // namespace

Result<Database> Database::from_bytes(std::span<const std::uint8_t> bytes) {
  std::optional<std::string> text = decode_text(bytes);
  // decode_text returns nothing when the bytes decode as neither encoding, and that is reported as
  // a DBC error.
  if (!text) return Error::dbc("the file is neither UTF-8 nor Windows-1252");
  return parse(*text);
}

Result<Database> Database::parse(std::string_view text) {
  MORVEK_ASSIGN(const parser::File file, parser::parse(text));
  return from_dbc(file);
}

Result<Database> Database::from_dbc(const parser::File& file) {
  const Index index(file);
  std::vector<Message> messages;
  messages.reserve(file.messages.size());
  for (const parser::Message& pm : file.messages) {
    // Skips this pseudo-message by name, so its signals never appear in the database.
    if (pm.name == kIndependentSignals) continue;
    // Over 64 bytes is an error for the whole file. This bound keeps the 32-bit size assignment
    // below from changing the value.
    if (pm.size > 64) {
      return Error::dbc("message " + pm.name + " is " + std::to_string(pm.size) + " bytes (at most 64)");
    }
    const AttrValue* format = find_or(index.frame_format, pm.id.key(), nullptr);
    // The message's own attribute takes precedence over the file default, and both are read
    // through the labels chosen in Index.
    const bool fd_mark = marks_fd(format ? format : index.frame_format_default, index.frame_format_labels);
    Message m;
    m.signals.reserve(pm.signals.size());
    for (const parser::Signal& ps : pm.signals) {
      // The first signal that fails to convert aborts the whole database with that signal's error.
      MORVEK_ASSIGN(Signal s, convert_signal(ps, pm, index));
      m.signals.push_back(std::move(s));
    }
    MORVEK_TRY(resolve_multiplexing(m, pm, index));
    UniqueNames transmitters(m.transmitters);
    // Transmitters are added from the message line first, then from each transmitter entry for
    // this message in file order.
    if (pm.transmitter) transmitters.add(*pm.transmitter);
    if (auto tx = index.transmitters.find(pm.id.key()); tx != index.transmitters.end()) {
      for (const auto* t : tx->second)
        for (const auto& node : t->nodes) transmitters.add(node);
    }
    UniqueNames receivers(m.receivers);
    // Receivers are gathered signal by signal, in signal order.
    for (const Signal& s : m.signals)
      for (const auto& r : s.receivers) receivers.add(r);
    if (const auto* c = find_or(index.message_comments, pm.id.key(), nullptr)) m.comment = *c;
    const AttrValue* cycle = find_or(index.cycle_time, pm.id.key(), nullptr);
    m.cycle_time = cycle_time_of(cycle ? cycle : index.cycle_time_default);
    m.size = static_cast<std::uint32_t>(pm.size);
    // A message is FD when marked by its frame format or when it is longer than 8 bytes. For
    // example, a 12-byte message with no attribute is still FD.
    m.fd = fd_mark || pm.size > 8;
    m.id = pm.id.id;
    m.extended = pm.id.extended;
    m.name = pm.name;
    messages.push_back(std::move(m));
  }
  // The version and node list pass straight from the parsed file into create, alongside the
  // converted messages.
  return create(file.version, file.nodes, std::move(messages));
}

}  // namespace morvek_core::dbc
