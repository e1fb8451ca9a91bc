#include "convert.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "dict_fill.hpp"
#include "text.hpp"

namespace _morvek::convert {
namespace {

using morvek_core::value::List;
using morvek_core::value::Map;
using morvek_core::value::Name;

// Bounds the depth of nested maps and lists in both directions. The first
// levels cost a counter only (the interpreter's check is a library call per
// level, and decoded messages are a few levels deep); deeper ones count against
// the interpreter's recursion limit. The counter is guarded by the interpreter
// lock; threads that take turns inside conversions only ever make it larger
// than one thread's own depth, which leads to more checks, never fewer.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) noexcept {
    if (++depth_ > kUnchecked) ok_ = checked_ = Py_EnterRecursiveCall(where) == 0;
  }
  ~RecursionGuard() {
    if (checked_) Py_LeaveRecursiveCall();
    --depth_;
  }
  bool ok() const noexcept { return ok_; }

 private:
  static constexpr int kUnchecked = 16;
  static inline int depth_ = 0;
  bool ok_ = true;
  bool checked_ = false;
};

std::optional<std::string> utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (p == nullptr) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(n));
}

PyObject* str_to_py(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
}

// A text value as a str; short ones come from a table (below).
PyObject* text_to_py(std::string_view s);

// Cuts a byte image into items of sizeof(Src), read in native byte order, and
// converts each to Dst. Trailing bytes that fill no whole item are ignored.
template <class Src, class Dst = Src>
Array chunks(const char* bytes, std::size_t size) {
  std::size_t n = size / sizeof(Src);
  std::vector<Dst> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    Src s;
    std::memcpy(&s, bytes + i * sizeof(Src), sizeof(Src));
    out[i] = static_cast<Dst>(s);
  }
  return Array(std::move(out));
}

// array.array, looked up once: decoded records (GNSS byte lists, reserved fields)
// carry several arrays per message. Never released, like the module it lives in.
PyObject* array_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    Ref module = Ref::steal(PyImport_ImportModule("array"));
    if (!module) return nullptr;
    type = PyObject_GetAttrString(module.get(), "array");
  }
  return type;
}

template <class T>
PyObject* array_to_py(const char* code, const std::vector<T>& items) {
  PyObject* type = array_type();
  if (type == nullptr) return nullptr;
  // array(code, bytes) reads the bytes as machine values, like frombytes. An
  // empty vector may have no storage, and "y#" makes None of a null pointer.
  const char* bytes = items.empty() ? "" : reinterpret_cast<const char*>(items.data());
  return PyObject_CallFunction(type, "sy#", code, bytes, static_cast<Py_ssize_t>(items.size() * sizeof(T)));
}

// 1 when `obj` has the attribute, 0 when looking it up raises AttributeError,
// -1 with the lookup's exception set for any other failure.
int has_attr(PyObject* obj, const char* name) {
  Ref attr = Ref::steal(PyObject_GetAttrString(obj, name));
  if (attr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

bool is_plain_int(PyObject* obj) { return PyLong_Check(obj) && !PyBool_Check(obj); }

std::optional<Value> int_from_py(PyObject* obj) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    return Value(static_cast<std::int64_t>(v));
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
      return Value(static_cast<std::uint64_t>(u));
    PyErr_Clear();
  }
  // The signed conversion's own OverflowError.
  (void)PyLong_AsLongLong(obj);
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- to Python

PyObject* value_to_py(const Value& value) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::Null:
      Py_RETURN_NONE;
    case K::Bool:
      return PyBool_FromLong(*value.if_bool() ? 1 : 0);
    case K::Int:
      return PyLong_FromLongLong(*value.if_int());
    case K::UInt:
      return PyLong_FromUnsignedLongLong(*value.if_uint());
    case K::Float:
      return PyFloat_FromDouble(*value.if_float());
    case K::Str:
      return text_to_py(*value.if_str());
    case K::Map: {
      RecursionGuard guard(" while converting a field value");
      if (!guard.ok()) return nullptr;
      return record_to_py(*value.if_map());
    }
    case K::Array: {
      const Array& a = *value.if_array();
      char code[2] = {a.type_code(), 0};
      return std::visit([&](const auto& items) { return array_to_py(code, items); }, a.items());
    }
    case K::List: {
      RecursionGuard guard(" while converting a field value");
      if (!guard.ok()) return nullptr;
      const List& list = *value.if_list();
      Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
      if (!out) return nullptr;
      for (std::size_t i = 0; i < list.size(); ++i) {
        PyObject* item = value_to_py(list[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
      }
      return out.release();
    }
  }
  PyErr_SetString(PyExc_SystemError, "unknown value kind");
  return nullptr;
}

namespace {

PyObject* presized_dict(std::size_t n) {
#if defined(Py_LIMITED_API)
  (void)n;
  return PyDict_New();
#else
  return _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
#endif
}

// A value for a dict entry; numbers, most fields, without the general conversion's call.
inline PyObject* entry_value(const Value& value) {
  if (const double* d = value.if_float()) return PyFloat_FromDouble(*d);
  if (const std::int64_t* i = value.if_int()) return PyLong_FromLongLong(*i);
  return value_to_py(value);
}

// Sets dict[key] = value_to_py(value), consuming the reference to `key` (which
// may be null after a failure). Everything here runs with the interpreter lock
// held, so references are dropped directly rather than through Ref's check
// for the lock.
bool set_item(PyObject* dict, PyObject* key, const Value& value) {
  if (key == nullptr) return false;
  PyObject* v = entry_value(value);
  const int rc = v == nullptr ? -1 : PyDict_SetItem(dict, key, v);
  Py_XDECREF(v);
  Py_DECREF(key);
  return rc == 0;
}

// A dict of the pairs' values under the keys of `shape`, which fits them.
template <class Pairs>
PyObject* copy_shape(PyObject* shape, const Pairs& pairs) {
  dict_fill::Filler fill(shape, static_cast<Py_ssize_t>(pairs.size()));
  if (!fill) return nullptr;
  for (const auto& pair : pairs) {
    PyObject* value = entry_value(pair.second);
    if (value == nullptr || !fill.add(value)) return nullptr;
  }
  return fill.take();
}

// A new dict of name -> converted value; a repeated name keeps its first place
// and its last value.
template <class Pairs>
PyObject* dict_of(const Pairs& pairs) {
  PyObject* dict = presized_dict(pairs.size());
  if (dict == nullptr) return nullptr;
  for (const auto& [name, value] : pairs) {
    if (!set_item(dict, str_to_py(name), value)) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// Byte equality for the short names of messages and signals, inline: a
// library call per comparison would cost as much as the rest of a key lookup.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n < 8) {
    if (n >= 4) {
      std::uint32_t x0, y0, x1, y1;
      std::memcpy(&x0, p, 4);
      std::memcpy(&y0, q, 4);
      std::memcpy(&x1, p + n - 4, 4);
      std::memcpy(&y1, q + n - 4, 4);
      return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return false;
  }
  // The last bytes as one word that overlaps the words already compared.
  if (i < n) {
    std::uint64_t x, y;
    std::memcpy(&x, p + n - 8, 8);
    std::memcpy(&y, q + n - 8, 8);
    return x == y;
  }
  return true;
}

// A cached str and the text it was made from; a new text takes the slot over.
struct CachedStr {
  std::string name;
  PyObject* str = nullptr;  // owned
  // The first 16 bytes of the text, zero beyond its end, and the masks of its
  // bytes among them: most field names are this short and compare in two
  // words (see holds_name).
  std::uint64_t head[2] = {0, 0};
  std::uint64_t mask[2] = {0, 0};

  bool holds(std::string_view text) const noexcept { return str != nullptr && same_text(name, text); }
  // The same for a field's name, which keeps a short text inline with room
  // after it, so its first 16 bytes are always there to read.
  bool holds_name(const Name& text) const noexcept {
    const std::size_t n = text.size();
    if (str == nullptr || n != name.size()) return false;
    if (n > 16) return same_text(name, text.view());
    std::uint64_t w[2];
    std::memcpy(w, text.data(), sizeof w);
    // The bytes past the end are whatever the name's storage holds: masked off.
    return (((w[0] & mask[0]) ^ head[0]) | ((w[1] & mask[1]) ^ head[1])) == 0;
  }
  // A new reference to the cached str.
  PyObject* get() const noexcept {
    Py_INCREF(str);
    return str;
  }
  void take(std::string_view text, PyObject* s) noexcept {
    Py_XDECREF(str);
    name = text;
    str = s;
    Py_INCREF(s);
    const std::size_t n = std::min<std::size_t>(text.size(), sizeof head);
    head[0] = head[1] = 0;
    std::memcpy(head, text.data(), n);
    const auto ones = [](std::size_t bytes) {
      return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
    };
    mask[0] = ones(n);
    mask[1] = n > 8 ? ones(n - 8) : 0;
  }
};
static_assert(Name::kInline >= 16, "holds_name reads 16 bytes of a short name's inline storage");

// The keys of a message's fields, kept per message name: the fields of one kind
// of message come out of a codec with the same names in the same order, so each
// key is made (and interned) once and the dicts of later messages share it. A
// field whose name differs from the cached one at its place (multiplexed
// signals, another codec using the name) replaces that entry.
class KeyCache {
 public:
  // The keys of one kind of message, by field place, and a dict of exactly
  // those keys (values None) once a message has matched them all: copying it
  // makes a dict of the right size whose table already holds the keys, so
  // each field only replaces a value.
  struct Plan {
    std::vector<CachedStr> keys;
    PyObject* shape = nullptr;  // owned; null until made, and after the keys change

    // True when `fields` are named exactly as the plan's keys, in order.
    bool matches(const Fields& fields) const noexcept {
      if (shape == nullptr || fields.size() != keys.size()) return false;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i].holds_name(fields[i].first)) return false;
      }
      return true;
    }
    // Makes the shape from the keys, once they cover `n` fields exactly; a
    // failure leaves it unmade (the slower path still works).
    void make_shape(std::size_t n) noexcept {
      if (shape != nullptr || n != keys.size() || n == 0) return;
      PyObject* d = PyDict_New();
      if (d == nullptr) {
        PyErr_Clear();
        return;
      }
      for (const CachedStr& k : keys) {
        if (PyDict_SetItem(d, k.str, Py_None) != 0) {
          PyErr_Clear();
          Py_DECREF(d);
          return;
        }
      }
      // Repeated names collapse in a dict: such messages keep the slower path.
      if (!dict_fill::fits(d, static_cast<Py_ssize_t>(n))) {
        Py_DECREF(d);
        return;
      }
      shape = d;
    }
    void forget_shape() noexcept { Py_CLEAR(shape); }
  };

  // The plan of messages named `message`; null once the cache is full.
  Plan* plan(const std::string& message) {
    // A stream cycles through a few kinds of message (a receiver's epoch, a
    // bus's frames): the recent plans are found without hashing the name.
    for (const Recent& r : recent_) {
      if (r.plan != nullptr && same_text(r.name, message)) return r.plan;
    }
    auto it = plans_.find(message);
    if (it == plans_.end()) {
      if (plans_.size() >= kMaxPlans) return nullptr;
      it = plans_.emplace(message, Plan()).first;
    }
    Recent& r = recent_[next_recent_++ % kRecent];
    r.name = message;
    r.plan = &it->second;
    return r.plan;
  }

  // A new reference to the key of field `index`, named `name`, in `plan` (which may be null).
  static PyObject* key(Plan* plan, std::size_t index, std::string_view name) {
    if (plan != nullptr && index < plan->keys.size() && plan->keys[index].holds(name)) return plan->keys[index].get();
    PyObject* key = str_to_py(name);
    if (key == nullptr) return nullptr;
    PyUnicode_InternInPlace(&key);
    if (plan != nullptr && index <= plan->keys.size() && index < kMaxFields) {
      if (index == plan->keys.size()) plan->keys.emplace_back();
      plan->keys[index].take(name, key);
      plan->forget_shape();
      ++changes_;
    }
    return key;
  }

  // Counts the changes to any plan's keys. Converting a value may run Python
  // code (a collection's finalizers) that converts other messages, so a caller
  // holding on to a plan's keys checks that this has not moved.
  static std::uint64_t changes() noexcept { return changes_; }

 private:
  // Bounds for names chosen by scripts (a Python codec may make up any).
  static constexpr std::size_t kMaxPlans = 4096;
  static constexpr std::size_t kMaxFields = 1024;

  static constexpr std::size_t kRecent = 8;
  struct Recent {
    std::string name;
    Plan* plan = nullptr;
  };

  std::unordered_map<std::string, Plan> plans_;  // never shrinks; its nodes stay put
  Recent recent_[kRecent];
  std::size_t next_recent_ = 0;
  static inline std::uint64_t changes_ = 0;
};

KeyCache& key_cache() {
  // Never destroyed: the keys are Python objects, which must not be released
  // after the interpreter has gone.
  static KeyCache* cache = new KeyCache();
  return *cache;
}

}  // namespace

PyObject* fields_to_py(const Fields& fields) { return dict_of(fields); }

namespace {

// The keys of maps inside field values (the records of a GNSS message, a list of
// satellites, a SOME/IP struct): a direct-mapped table of interned names, so the
// entries of a list of records share their key strings and cached hashes. A slot
// is found from the name's length and a few of its bytes, without hashing it all;
// a name that meets another in its slot takes the slot over.
// A second table, without interning, serves short text values, which repeat
// from message to message just as much (labels, modes, codes, statuses).
class NameTable {
 public:
  explicit NameTable(bool intern, std::size_t max_name) : intern_(intern), max_name_(max_name) {}

  std::size_t max_name() const noexcept { return max_name_; }

  // A new reference to the string of `name`.
  PyObject* key(std::string_view name) {
    CachedStr& slot = slots_[index(name)];
    if (slot.holds(name)) return slot.get();
    PyObject* key = str_to_py(name);
    if (key == nullptr) return nullptr;
    if (intern_) PyUnicode_InternInPlace(&key);
    if (name.size() <= max_name_) slot.take(name, key);
    return key;
  }

 private:
  static constexpr std::size_t kSlots = 4096;  // a power of two

  static std::size_t index(std::string_view name) {
    const std::size_t n = name.size();
    if (n == 0) return 0;
    const auto at = [&name](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(name[i])); };
    return (n * 0x9E5 ^ at(0) * 0x3B ^ at(n / 2) * 0x1F7 ^ at(n - 1) * 0x83 ^ at(n * 3 / 4) << 5) & (kSlots - 1);
  }

  bool intern_;
  std::size_t max_name_;
  std::vector<CachedStr> slots_ = std::vector<CachedStr>(kSlots);
};

NameTable& name_table() {
  // Never destroyed, like the key cache: it holds Python objects.
  static NameTable* table = new NameTable(true, 64);
  return *table;
}

NameTable& text_table() {
  static NameTable* table = new NameTable(false, 24);
  return *table;
}

PyObject* text_to_py(std::string_view s) {
  NameTable& texts = text_table();
  return s.size() <= texts.max_name() ? texts.key(s) : str_to_py(s);
}

}  // namespace

PyObject* name_to_py(std::string_view name) {
  NameTable& names = name_table();
  return name.size() <= names.max_name() ? names.key(name) : str_to_py(name);
}

namespace {

// Dict templates for the records inside field values, found by their keys: the
// records of one kind (the satellites of a sentence, the elements of an array
// of structures) repeat, each a small dict whose keys would otherwise be
// inserted one by one. Direct-mapped by the record's size and first and last
// names; a record of another kind that meets a template in its slot is made the
// ordinary way, and takes the slot over only once the template has stopped
// serving (several such meetings in a row).
class RecordShapes {
 public:
  // The template for the keys of `record` (borrowed), or null.
  PyObject* find(const Map& record) noexcept {
    Slot& slot = slots_[index(record)];
    if (slot.shape == nullptr) return nullptr;
    if (slot.keys.size() == record.size()) {
      std::size_t i = 0;
      while (i < record.size() && slot.keys[i].holds_name(record[i].first)) ++i;
      if (i == record.size()) {
        slot.misses = 0;
        return slot.shape;
      }
    }
    if (slot.misses < kPatience) ++slot.misses;
    return nullptr;
  }

  // Keeps the keys of `dict`, just made from `record`, as a template when its
  // slot is free for it. A failure leaves the slot as it was.
  void learn(const Map& record, PyObject* dict) noexcept {
    const std::size_t n = record.size();
    if (n == 0 || n > kMaxKeys || PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(n)) return;
    Slot& slot = slots_[index(record)];
    if (slot.shape != nullptr && slot.misses < kPatience) return;
    PyObject* shape = PyDict_New();
    if (shape == nullptr) {
      PyErr_Clear();
      return;
    }
    std::vector<CachedStr> keys(n);
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* unused;
    for (std::size_t i = 0; i < n && PyDict_Next(dict, &pos, &key, &unused); ++i) {
      if (PyDict_SetItem(shape, key, Py_None) != 0) {
        PyErr_Clear();
        release(keys);
        Py_DECREF(shape);
        return;
      }
      keys[i].take(record[i].first, key);
    }
    if (!dict_fill::fits(shape, static_cast<Py_ssize_t>(n))) {
      release(keys);
      Py_DECREF(shape);
      return;
    }
    // The old template may be in use by a conversion further up; that one holds it.
    Py_XDECREF(slot.shape);
    slot.shape = shape;
    slot.keys.swap(keys);
    release(keys);  // the old template's
    slot.misses = 0;
  }

 private:
  static constexpr std::size_t kSlots = 1024;  // a power of two
  static constexpr std::size_t kMaxKeys = 64;
  static constexpr unsigned kPatience = 8;

  struct Slot {
    std::vector<CachedStr> keys;
    PyObject* shape = nullptr;  // owned
    unsigned misses = 0;
  };

  // Drops the strs that `keys` own (a cached str holds its reference until its
  // slot is taken over).
  static void release(std::vector<CachedStr>& keys) noexcept {
    for (CachedStr& k : keys) Py_CLEAR(k.str);
  }

  static std::size_t index(const Map& record) noexcept {
    const std::size_t n = record.size();
    if (n == 0) return 0;
    const std::string_view a = record.front().first, b = record.back().first;
    const auto first = [](std::string_view s) { return s.empty() ? 0u : static_cast<unsigned char>(s.front()); };
    const auto last = [](std::string_view s) { return s.empty() ? 0u : static_cast<unsigned char>(s.back()); };
    return (n * 0x9E5 ^ a.size() * 0x3B ^ first(a) * 0x1F7 ^ last(a) * 0x83 ^ b.size() << 4 ^ last(b) << 7) &
           (kSlots - 1);
  }

  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

RecordShapes& record_shapes() {
  // Never destroyed: it holds Python objects.
  static RecordShapes* shapes = new RecordShapes();
  return *shapes;
}

}  // namespace

PyObject* record_to_py(const Map& record) {
  RecordShapes& shapes = record_shapes();
  if (PyObject* shape = shapes.find(record)) {
    // Converting the values may replace the template (see message_fields_to_py).
    Py_INCREF(shape);
    PyObject* dict = copy_shape(shape, record);
    Py_DECREF(shape);
    return dict;
  }
  NameTable& names = name_table();
  PyObject* dict = presized_dict(record.size());
  if (dict == nullptr) return nullptr;
  for (const auto& [name, value] : record) {
    if (!set_item(dict, names.key(name), value)) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  shapes.learn(record, dict);
  return dict;
}

PyObject* message_fields_to_py(const CoreMessage& message) {
  if (!message.name) return dict_of(message.fields);
  KeyCache::Plan* plan = key_cache().plan(*message.name);
  const Fields& fields = message.fields;
  if (plan != nullptr && plan->matches(fields)) {
    // Converting the values may run Python code (a collection's finalizers)
    // that converts another message and replaces this plan's shape: the shape
    // is held, and it still holds the keys that these fields matched.
    PyObject* shape = plan->shape;
    Py_INCREF(shape);
    PyObject* dict = copy_shape(shape, fields);
    Py_DECREF(shape);
    return dict;
  }
  const std::uint64_t before = KeyCache::changes();
  PyObject* dict = presized_dict(fields.size());
  if (dict == nullptr) return nullptr;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (!set_item(dict, KeyCache::key(plan, i, name), value)) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  // A shape only for keys that have settled: a message whose fields vary from
  // one to the next (multiplexed signals) keeps replacing its keys and would
  // make a shape each time for nothing.
  if (plan != nullptr && KeyCache::changes() == before) plan->make_shape(fields.size());
  return dict;
}

PyObject* options_to_py(const Options& options) { return dict_of(options); }

// ---------------------------------------------------------------- from Python

std::optional<Value> value_from_py(PyObject* obj) {
  if (obj == Py_None) return Value();
  if (PyBool_Check(obj)) return Value(obj == Py_True);
  if (PyLong_Check(obj)) return int_from_py(obj);
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
    return Value(d);
  }
  if (PyUnicode_Check(obj)) {
    auto s = utf8_of(obj);
    if (!s) return std::nullopt;
    return Value(std::move(*s));
  }
  {
    RecursionGuard guard(" while converting a field value");
    if (!guard.ok()) return std::nullopt;
    bool mapping = PyDict_Check(obj);
    if (!mapping) {
      Ref items = Ref::steal(PyObject_GetAttrString(obj, "items"));
      if (items) {
        mapping = true;
      } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
      } else {
        return std::nullopt;
      }
    }
    if (mapping) {
      auto fields = fields_from_py(obj);
      if (!fields) return std::nullopt;
      return Value(Map(std::move(*fields)));
    }
    if (PyList_Check(obj) || PyTuple_Check(obj)) return sequence_from_py(obj);
  }
  Array arr;
  int got = array_from_py(obj, arr);
  if (got < 0) return std::nullopt;
  if (got > 0) return Value(std::move(arr));
  Ref f = Ref::steal(PyObject_CallMethod(obj, "__float__", nullptr));
  if (f) {
    double d = PyFloat_AsDouble(f.get());
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
    return Value(d);
  }
  PyErr_Clear();
  std::string name = type_name(obj);
  PyErr_Format(PyExc_TypeError,
               "a field value must be None, bool, int, float, str, a mapping or a sequence of "
               "numbers (list, array.array, numpy array), not %s",
               name.c_str());
  return std::nullopt;
}

std::optional<Fields> fields_from_py(PyObject* obj) {
  // A dict's own items, as it holds them (an override of items() is not called).
  Ref items = Ref::steal(PyDict_Check(obj) ? PyDict_Items(obj) : PyObject_CallMethod(obj, "items", nullptr));
  if (!items) return std::nullopt;
  Ref iter = Ref::steal(PyObject_GetIter(items.get()));
  if (!iter) return std::nullopt;
  Fields out;
  while (true) {
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred()) return std::nullopt;
      break;
    }
    if (!PyTuple_Check(item.get())) {
      std::string name = type_name(item.get());
      PyErr_Format(PyExc_TypeError, "a mapping item must be a (name, value) tuple, not %s", name.c_str());
      return std::nullopt;
    }
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "a mapping item must be a (name, value) pair, not a tuple of %zd items",
                   PyTuple_GET_SIZE(item.get()));
      return std::nullopt;
    }
    PyObject* key = PyTuple_GET_ITEM(item.get(), 0);
    if (!PyUnicode_Check(key)) {
      std::string name = type_name(key);
      PyErr_Format(PyExc_TypeError, "a field name must be a str, not %s", name.c_str());
      return std::nullopt;
    }
    auto name = utf8_of(key);
    if (!name) return std::nullopt;
    auto value = value_from_py(PyTuple_GET_ITEM(item.get(), 1));
    if (!value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::optional<Value> sequence_from_py(PyObject* obj) {
  Ref seq = Ref::steal(PySequence_Fast(obj, "expected a list or a tuple"));
  if (!seq) return std::nullopt;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  // Hold the items: a conversion below may run code that changes the list.
  HeldRefs held;
  held.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) held.hold(items[i]);

  bool all_ints = true;
  for (PyObject* item : held) {
    if (!is_plain_int(item)) {
      all_ints = false;
      break;
    }
  }
  if (all_ints) {
    std::vector<std::int64_t> out;
    out.reserve(held.size());
    for (PyObject* item : held) {
      long long v = PyLong_AsLongLong(item);
      if (v == -1 && PyErr_Occurred()) return std::nullopt;
      out.push_back(v);
    }
    return Value(Array(std::move(out)));
  }
  bool numbers = true;
  std::vector<double> floats;
  floats.reserve(held.size());
  for (PyObject* item : held) {
    if (PyUnicode_Check(item)) {
      numbers = false;
      break;
    }
    double d = PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      numbers = false;
      break;
    }
    floats.push_back(d);
  }
  if (numbers) return Value(Array(std::move(floats)));
  List list;
  list.reserve(held.size());
  for (PyObject* item : held) {
    auto v = value_from_py(item);
    if (!v) return std::nullopt;
    list.push_back(std::move(*v));
  }
  return Value(std::move(list));
}

int array_from_py(PyObject* obj, Array& out) {
  std::string code;
  std::size_t itemsize = 0;
  // A property that raises is the caller's error, not a sign of a plain object.
  int has_typecode = has_attr(obj, "typecode");
  if (has_typecode < 0) return -1;
  int has_tobytes = has_attr(obj, "tobytes");
  if (has_tobytes < 0) return -1;
  int has_dtype = has_typecode > 0 && has_tobytes > 0 ? 0 : has_attr(obj, "dtype");
  if (has_dtype < 0) return -1;
  if (has_tobytes && has_typecode) {
    Ref tc = Ref::steal(PyObject_GetAttrString(obj, "typecode"));
    if (!tc) return -1;
    Ref tcs = Ref::steal(PyObject_Str(tc.get()));
    if (!tcs) return -1;
    auto c = utf8_of(tcs.get());
    if (!c) return -1;
    code = std::move(*c);
    Ref size = Ref::steal(PyObject_GetAttrString(obj, "itemsize"));
    if (!size) return -1;
    itemsize = PyLong_AsSize_t(size.get());
    if (itemsize == static_cast<std::size_t>(-1) && PyErr_Occurred()) return -1;
  } else if (has_tobytes && has_dtype) {
    Ref ndim = Ref::steal(PyObject_GetAttrString(obj, "ndim"));
    if (!ndim) return -1;
    std::size_t dims = PyLong_AsSize_t(ndim.get());
    if (dims == static_cast<std::size_t>(-1) && PyErr_Occurred()) return -1;
    if (dims == 0) return 0;
    Ref dtype = Ref::steal(PyObject_GetAttrString(obj, "dtype"));
    if (!dtype) return -1;
    Ref native = Ref::steal(PyObject_GetAttrString(dtype.get(), "isnative"));
    if (!native) return -1;
    int is_native = PyObject_IsTrue(native.get());
    if (is_native < 0) return -1;
    if (!is_native) {
      PyErr_SetString(PyExc_ValueError,
                      "arrays must be in native byte order (use arr.astype(arr.dtype.newbyteorder('=')))");
      return -1;
    }
    Ref ch = Ref::steal(PyObject_GetAttrString(dtype.get(), "char"));
    if (!ch) return -1;
    Ref chs = Ref::steal(PyObject_Str(ch.get()));
    if (!chs) return -1;
    auto c = utf8_of(chs.get());
    if (!c) return -1;
    code = std::move(*c);
    Ref size = Ref::steal(PyObject_GetAttrString(dtype.get(), "itemsize"));
    if (!size) return -1;
    itemsize = PyLong_AsSize_t(size.get());
    if (itemsize == static_cast<std::size_t>(-1) && PyErr_Occurred()) return -1;
  } else {
    return 0;
  }

  Ref bytes = Ref::steal(PyObject_CallMethod(obj, "tobytes", nullptr));
  if (!bytes) return -1;
  if (!PyBytes_Check(bytes.get())) {
    std::string name = type_name(bytes.get());
    PyErr_Format(PyExc_TypeError, "tobytes() must return bytes, not %s", name.c_str());
    return -1;
  }
  const char* data = PyBytes_AS_STRING(bytes.get());
  std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()));

  char c = code.size() == 1 ? code[0] : '\0';
  bool is_signed = c != '\0' && std::strchr("bhilq", c) != nullptr;
  bool is_unsigned = c != '\0' && std::strchr("?BHILQ", c) != nullptr;
  if (c == 'f' && itemsize == 4) {
    out = chunks<float>(data, size);
  } else if (c == 'd' && itemsize == 8) {
    out = chunks<double>(data, size);
  } else if (is_unsigned && itemsize == 1) {
    out = chunks<std::uint8_t>(data, size);
  } else if (is_signed && itemsize == 1) {
    out = chunks<std::int8_t, std::int32_t>(data, size);
  } else if (is_unsigned && itemsize == 2) {
    out = chunks<std::uint16_t>(data, size);
  } else if (is_signed && itemsize == 2) {
    out = chunks<std::int16_t, std::int32_t>(data, size);
  } else if (is_unsigned && itemsize == 4) {
    out = chunks<std::uint32_t>(data, size);
  } else if (is_signed && itemsize == 4) {
    out = chunks<std::int32_t>(data, size);
  } else if (is_signed && itemsize == 8) {
    out = chunks<std::int64_t>(data, size);
  } else if (is_unsigned && itemsize == 8) {
    out = chunks<std::uint64_t, double>(data, size);
  } else {
    std::string shown = morvek_core::text::quoted(code);
    PyErr_Format(PyExc_TypeError, "unsupported array element type %s (%zu bytes)", shown.c_str(), itemsize);
    return -1;
  }
  return 1;
}

std::optional<CoreMessage> message_arg(PyObject* message, PyObject* fields) {
  bool has_fields = fields != nullptr && fields != Py_None;
  if (const CoreMessage* m = message_of(message)) {
    if (has_fields) {
      PyErr_SetString(PyExc_TypeError, "fields go with a message name, not a Message");
      return std::nullopt;
    }
    return *m;
  }
  if (!PyUnicode_Check(message)) {
    PyErr_SetString(PyExc_TypeError, "expected a Message or a message name");
    return std::nullopt;
  }
  auto name = utf8_of(message);
  if (!name) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "expected a Message or a message name");
    return std::nullopt;
  }
  CoreMessage out;
  out.name = std::move(*name);
  if (has_fields) {
    auto f = fields_from_py(fields);
    if (!f) return std::nullopt;
    out.fields = std::move(*f);
  }
  return out;
}

}  // namespace _morvek::convert
