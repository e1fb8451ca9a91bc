// Options: the configuration a codec or transport factory consumes key by key and
// then finishes, so that a misspelt or foreign option is always an error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "value.hpp"

namespace morvek_core::value {

class Options {
 public:
  // Ordered by name, byte by byte; std::less<> allows lookups by string_view.
  using Map = std::map<std::string, Value, std::less<>>;

  Options() = default;

  // Adds the entry, or replaces the value of an entry of the same name.
  void insert(std::string name, Value value);
  // Removes an entry and gives its value, or nothing when absent.
  std::optional<Value> remove(std::string_view name);

  // Each take removes the entry, also when the conversion fails.
  Result<std::optional<double>> take_f64(std::string_view name);
  Result<std::optional<std::string>> take_str(std::string_view name);
  Result<bool> take_bool(std::string_view name, bool default_value);

  // Consumes the options; fails with "{label} does not take the option(s) {names}"
  // when any are left.
  Result<void> finish(std::string_view label) &&;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }
  const Map& entries() const noexcept { return entries_; }
  Map::const_iterator begin() const noexcept { return entries_.begin(); }
  Map::const_iterator end() const noexcept { return entries_.end(); }

  friend bool operator==(const Options&, const Options&) = default;

 private:
  Map entries_;
};

}  // namespace morvek_core::value
