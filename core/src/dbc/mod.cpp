/*
 * Builds the read-only database and each message's decoding plan. make_plan sorts every signal
 * into a fast decoding kind, finds the frame length that holds all signals, and checks that names
 * are unique and that each multiplexing chain ends at a signal without a multiplexor.
 * Database::build rejects repeated names and identifiers, prepares every message, and only then
 * moves the messages in, so each stored message carries its plan. Identifier lookups probe the
 * open-addressing table that build fills; name lookups use a map to the message's position.
 */
#include "mod.hpp"

#include <algorithm>
#include <cmath>

#include "../text.hpp"

namespace morvek_core::dbc {

namespace detail {
namespace {

// 2^127 as a double: whole factors and offsets below it in magnitude convert exactly.
constexpr double kTwo127 = 170141183460469231731687303715884105728.0;

// Below 2^127 in magnitude the cast to i128 is exact and defined.
bool exact_integer(double v) noexcept { return numeric::is_integral(v) && std::fabs(v) < kTwo127; }

}  // namespace

Plan make_plan(const Message& message) {
  Plan plan;
  const std::size_t n = message.signals.size();
  plan.signals.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Signal& s = message.signals[i];
    SignalPlan& p = plan.signals[i];
    p.layout = bits::Layout(s.start_bit, s.size, s.motorola);
    p.key = s.name;
    if (s.factor != 0.0 && exact_integer(s.factor) && exact_integer(s.offset)) {
      p.exact = true;
      p.factor = static_cast<numeric::i128>(s.factor);
      p.offset = static_cast<numeric::i128>(s.offset);
    }
    p.small_int = s.value_type == ValueType::Integer && !s.coding && s.size >= 1 && s.size <= 63;
    p.identity = s.factor == 1.0 && s.offset == 0.0;
    // Compared in i128, so whole factors between 2^63 and 2^127 stay exact but not exact64.
    if (p.exact && p.factor >= INT64_MIN && p.factor <= INT64_MAX && p.offset >= INT64_MIN &&
        p.offset <= INT64_MAX) {
      p.exact64 = true;
      p.factor64 = static_cast<std::int64_t>(p.factor);
      p.offset64 = static_cast<std::int64_t>(p.offset);
    }
    p.factor_f = s.factor;
    p.offset_f = s.offset;
    p.is_signed = s.is_signed;
    p.unused = static_cast<std::uint8_t>(64 - std::min<std::uint32_t>(s.size, 64));
    // Integer kinds are chosen in order: identity is Raw, then an int64 factor and offset are
    // Exact, then any non-exact factor or offset (a fraction, or a factor of 0) is Scaled; exact
    // factors beyond int64, or value labels, leave the signal General.
    if (p.small_int && s.choices.empty()) {
      if (p.identity) p.fast = SignalPlan::Fast::Raw;
      else if (p.exact64) p.fast = SignalPlan::Fast::Exact;
      else if (!p.exact) p.fast = SignalPlan::Fast::Scaled;
    } else if (s.value_type == ValueType::Float32 && !s.coding) {
      p.fast = SignalPlan::Fast::Float32;
    }
    if (s.mux) plan.multiplexed = true;
  }
  plan.holds_all = 0;
  for (const SignalPlan& p : plan.signals) {
    // A layout fits its own needed length only when its size is at most 64 bits, so one oversized
    // signal leaves holds_all empty; a message with no signals gets 0.
    if (!p.layout.fits(p.layout.needed())) {
      plan.holds_all.reset();
      break;
    }
    plan.holds_all = std::max(*plan.holds_all, p.layout.needed());
  }
  {
    std::vector<std::string_view> names;
    names.reserve(n);
    for (const Signal& s : message.signals) names.push_back(s.name);
    std::sort(names.begin(), names.end());
    plan.unique_names = std::adjacent_find(names.begin(), names.end()) == names.end();
  }
  // A chain of multiplexors must end at a signal that is always present. Chains
  // that loop, or that name a multiplexor outside the message, never make their
  // signals present; following them iteratively keeps long chains off the stack.
  enum : std::uint8_t { Unknown, OnPath, Good, Bad };
  std::vector<std::uint8_t> state(n, Unknown);
  std::vector<std::size_t> path;
  for (std::size_t i = 0; i < n; ++i) {
    path.clear();
    std::size_t j = i;
    std::uint8_t verdict = Good;
    // Each signal is OnPath at most once before being settled, so the pass is linear. Example: 2
    // muxed by 1, 1 by 0, and 0 unmuxed: the path {2, 1} reaches signal 0, which is Good, so both
    // become Good.
    while (true) {
      if (state[j] == Good || state[j] == Bad) { verdict = state[j]; break; }
      // Every walk settles its path before the next starts, so an OnPath signal means this walk
      // has looped.
      if (state[j] == OnPath) { verdict = Bad; break; }
      const auto& mux = message.signals[j].mux;
      if (!mux) { state[j] = Good; verdict = Good; break; }
      state[j] = OnPath;
      path.push_back(j);
      if (mux->multiplexor >= n) { verdict = Bad; break; }
      j = mux->multiplexor;
    }
    for (std::size_t k : path) state[k] = verdict;
  }
  for (std::size_t i = 0; i < n; ++i) plan.signals[i].mux_valid = state[i] == Good;
  return plan;
}

}  // namespace detail

void Message::prepare() { plan_ = detail::make_plan(*this); }

// The fresh plan lives in the caller's scratch, which must outlive the returned reference.
const detail::Plan& Message::plan_for(detail::Plan& scratch) const {
  if (prepared()) return plan_;
  scratch = detail::make_plan(*this);
  return scratch;
}

Result<Database> Database::build(std::string name, std::vector<std::string> ecu_names,
                                 std::vector<Message> messages, bool index_identifiers) {
  Database db;
  db.by_name_.reserve(messages.size());
  if (index_identifiers) {
    // At most half full, so probe runs stay short.
    unsigned bits = 1;
    while ((std::size_t{1} << bits) < 2 * messages.size()) ++bits;
    db.id_shift_ = 64 - bits;
    db.by_id_.assign(std::size_t{1} << bits, IdSlot{kNoKey, 0});
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (!db.by_name_.emplace(m.name, i).second) return Error::dbc("duplicate message name " + m.name);
    if (!index_identifiers) continue;
    const std::uint64_t key = id_key(m.id, m.extended);
    const std::size_t mask = db.by_id_.size() - 1;
    std::size_t slot = db.id_slot(key);
    while (db.by_id_[slot].key != kNoKey && db.by_id_[slot].key != key) slot = (slot + 1) & mask;
    if (db.by_id_[slot].key == key) {
      return Error::dbc("duplicate message identifier 0x" + text::hex_upper(m.id) + " (" + m.name + ")");
    }
    db.by_id_[slot] = IdSlot{key, i};
  }
  // Prepared before the move so the plans travel with the messages; index positions equal
  // positions in messages_.
  for (Message& m : messages) m.prepare();
  db.name_ = std::move(name);
  db.ecu_names_ = std::move(ecu_names);
  db.messages_ = std::move(messages);
  return db;
}

Result<Database> Database::create(std::string name, std::vector<std::string> ecu_names,
                                  std::vector<Message> messages) {
  return build(std::move(name), std::move(ecu_names), std::move(messages), true);
}

Result<Database> Database::without_identifiers(std::string name, std::vector<std::string> ecu_names,
                                               std::vector<Message> messages) {
  return build(std::move(name), std::move(ecu_names), std::move(messages), false);
}

const Message* Database::find_by_name(std::string_view name) const noexcept {
  auto it = by_name_.find(name);
  // The transparent hash finds a std::string key from a string_view without building a string.
  return it == by_name_.end() ? nullptr : &messages_[it->second];
}

Result<const Message*> Database::message_by_id(std::uint32_t id, bool extended) const {
  // A database built without identifiers has an empty table, so this always fails there.
  if (const Message* m = find_by_id(id, extended)) return m;
  return Error::unsupported(std::string("no message with ") + (extended ? "extended" : "standard") +
                            " identifier 0x" + text::hex_upper(id));
}

Result<const Message*> Database::message_by_name(std::string_view name) const {
  if (const Message* m = find_by_name(name)) return m;
  return Error::unsupported("no message named " + text::quoted(name));
}

std::vector<std::string_view> Database::ecus() const {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;  // views of names this database owns
  auto add = [&](std::string_view n) {
    if (seen.insert(n).second) out.push_back(n);
  };
  for (const auto& n : ecu_names_) add(n);
  for (const Message& m : messages_) {
    for (const auto& n : m.transmitters) add(n);
    for (const auto& n : m.receivers) add(n);
  }
  return out;
}

}  // namespace morvek_core::dbc
