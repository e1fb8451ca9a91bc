// The mapping between field values and JSON values, which decides the field types
// users see in records decoded through a JSON model (GNSS codecs).
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "value.hpp"

namespace morvek_core::value {

// Objects keep their names sorted byte by byte (std::map with std::string keys).
using Json = nlohmann::json;

// An object that keeps its names in the order they came, for readers whose
// outcome follows a file's order. Each name once: a repeated name keeps its
// first place and takes the last value (as parsing assigns it). The library's
// own ordered object searches its entries one by one, which makes reading an
// object of n names take time in n²; past a short scan, names are found through
// an index beside the entries. Every operation the library calls on an object
// is here, so the index keeps up; erasing rebuilds it (no reader erases).
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap : public nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
  using Base = nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>;
  using Container = typename Base::Container;

 public:
  using typename Base::const_iterator;
  using typename Base::iterator;
  using typename Base::key_type;
  using typename Base::size_type;
  using typename Base::value_type;
  using key_compare = std::equal_to<>;

  IndexedMap() = default;
  explicit IndexedMap(const Allocator& alloc) : Base(alloc) {}
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : Base(first, last, alloc) {
    reindex();
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Base(init, alloc) {
    reindex();
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    if (auto it = find(key); it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::move(t));
    noted();
    return {std::prev(this->end()), true};
  }
  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }
  template <class K>
  T& at(K&& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(K&& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  iterator find(const K& key) {
    return this->begin() + static_cast<std::ptrdiff_t>(position(key));
  }
  template <class K>
  const_iterator find(const K& key) const {
    return this->begin() + static_cast<std::ptrdiff_t>(position(key));
  }
  template <class K>
  size_type count(const K& key) const {
    return position(key) == this->size() ? 0 : 1;
  }
  std::pair<iterator, bool> insert(value_type&& v) { return emplace(v.first, std::move(v.second)); }
  std::pair<iterator, bool> insert(const value_type& v) {
    if (auto it = find(v.first); it != this->end()) return {it, false};
    Container::push_back(v);
    noted();
    return {std::prev(this->end()), true};
  }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  template <class K>
  size_type erase(const K& key) {
    const size_type n = Base::erase(key);
    reindex();
    return n;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    auto it = Base::erase(first, last);
    reindex();
    return it;
  }
  void clear() noexcept {
    Container::clear();
    index_.clear();
  }

 private:
  // Up to this many entries a scan is as quick as a lookup, and small objects
  // (nearly all) carry no index.
  static constexpr size_type kScan = 8;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  const value_type& entry(size_type i) const { return Container::operator[](i); }
  // The entry of `key`, or size() when there is none.
  template <class K>
  size_type position(const K& key) const {
    const std::string_view k(key);
    // An index that does not cover every entry is not trusted: a scan is slow
    // but right.
    if (this->size() <= kScan || index_.size() != this->size()) {
      size_type i = 0;
      while (i < this->size() && std::string_view(entry(i).first) != k) ++i;
      return i;
    }
    auto it = index_.find(k);
    return it == index_.end() ? this->size() : it->second;
  }
  // The last entry was added.
  void noted() {
    const size_type n = this->size();
    if (n == kScan + 1) {
      reindex();
    } else if (n > kScan + 1) {
      index_.emplace(entry(n - 1).first, n - 1);
    }
  }
  void reindex() {
    index_.clear();
    if (this->size() <= kScan) return;
    index_.reserve(this->size());
    for (size_type i = 0; i < this->size(); ++i) index_.emplace(entry(i).first, i);
  }

  std::unordered_map<std::string, size_type, Hash, std::equal_to<>> index_;  // name to entry
};

// JSON whose objects keep the order of their names (IndexedMap).
using OrderedJson = nlohmann::basic_json<IndexedMap>;

// Never fails: NaN and infinities become null, integral floats below 9e15 integers.
Json to_json(const Value& v);
// Never fails; consumes its input so texts and element lists move.
Value from_json(Json&& j);

}  // namespace morvek_core::value
