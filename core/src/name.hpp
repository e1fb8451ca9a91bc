// The names of message fields and record entries. A decoded GNSS, SOME/IP or
// DBC message carries tens to hundreds of them, mostly 16 to 44 bytes long: past
// what std::string keeps inline, so as strings each one cost an allocation and a
// free per message. A Name holds up to kInline bytes in place and only longer
// ones on the heap; it is an owned text like a string (no lifetime ties to a
// codec or a table).
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace morvek_core::value {

class Name {
 public:
  static constexpr std::size_t kInline = 44;

  Name() noexcept : size_(0) {}
  Name(std::string_view s) { assign(s); }                                 // NOLINT
  Name(const std::string& s) : Name(std::string_view(s)) {}               // NOLINT
  Name(const char* s) : Name(std::string_view(s)) {}                      // NOLINT
  Name(const Name& other) : size_(other.size_) {
    if (other.on_heap()) {
      assign(other.view());
    } else {
      std::memcpy(buf_, other.buf_, sizeof buf_);
    }
  }
  Name(Name&& other) noexcept : size_(other.size_) {
    std::memcpy(buf_, other.buf_, sizeof buf_);
    other.size_ = 0;
  }
  Name& operator=(const Name& other) {
    if (this != &other) {
      Name copy(other);
      swap(copy);
    }
    return *this;
  }
  Name& operator=(Name&& other) noexcept {
    if (this != &other) {
      release();
      size_ = other.size_;
      std::memcpy(buf_, other.buf_, sizeof buf_);
      other.size_ = 0;
    }
    return *this;
  }
  ~Name() { release(); }

  void swap(Name& other) noexcept {
    char tmp[sizeof buf_];
    std::memcpy(tmp, buf_, sizeof buf_);
    std::memcpy(buf_, other.buf_, sizeof buf_);
    std::memcpy(other.buf_, tmp, sizeof buf_);
    std::swap(size_, other.size_);
  }

  const char* data() const noexcept { return on_heap() ? heap() : buf_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  explicit operator std::string() const { return str(); }

  friend bool operator==(const Name& a, const Name& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Name& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Name& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Name& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Name& a, const Name& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Name& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  bool on_heap() const noexcept { return size_ > kInline; }
  char* heap() const noexcept {
    char* p;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  // Inline for the common short name; the heap case stays out of the way.
  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      size_ = static_cast<std::uint32_t>(s.size());
      copy_short(buf_, s.data(), s.size());
    } else {
      assign_long(s);
    }
  }
  void assign_long(std::string_view s);
  // Up to kInline bytes in a few fixed-size moves, where a memcpy of a run-time
  // length would be a library call for every name.
  static void copy_short(char* to, const char* from, std::size_t n) noexcept {
    if (n >= 16) {
      std::memcpy(to, from, 16);
      if (n > 32) std::memcpy(to + 16, from + 16, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }
  void release() noexcept {
    if (on_heap()) delete[] heap();
    size_ = 0;
  }

  char buf_[kInline];  // the text, or a pointer to it on the heap
  std::uint32_t size_;
};

static_assert(sizeof(Name) == 48);

}  // namespace morvek_core::value

template <>
struct std::hash<morvek_core::value::Name> {
  std::size_t operator()(const morvek_core::value::Name& n) const noexcept {
    return std::hash<std::string_view>()(n.view());
  }
};
