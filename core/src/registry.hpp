// The process-wide map from a lower-cased name to a factory, shared by the codec
// and transport registries. Lookups take the read lock, registration the write
// lock; no lock is held while a factory runs, and a replaced factory is
// destroyed only after the write lock is released (its destructor may call
// into Python).
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "result.hpp"
#include "text.hpp"
#include "url.hpp"

namespace morvek_core::registry {

template <class Factory>
class Registry {
 public:
  // `insert_builtins` is called once, before the registry is shared.
  explicit Registry(const std::function<void(const std::function<void(std::string_view, Factory)>&)>&
                        insert_builtins) {
    insert_builtins([this](std::string_view name, Factory f) { map_[url::ascii_lower(name)] = std::move(f); });
  }

  // A new reference to the factory under `name` (already lower-cased), or the
  // error "unknown {what} {} (known: {})".
  Result<Factory> find(const std::string& name, std::string_view what) const {
    std::vector<std::string> known;
    {
      std::shared_lock lock(mutex_);
      auto it = map_.find(name);
      if (it != map_.end()) return it->second;
      known = keys_locked();
    }
    std::string text = "unknown ";
    text += what;
    text += ' ';
    text::append_quoted(text, name);
    text += " (known: ";
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (i) text += ", ";
      text += known[i];
    }
    text += ')';
    return Error::invalid(std::move(text));
  }

  // The registered names, sorted byte by byte.
  std::vector<std::string> names() const {
    std::shared_lock lock(mutex_);
    return keys_locked();
  }

  void insert(std::string_view name, Factory factory) {
    std::string key = url::ascii_lower(name);
    Factory replaced;
    {
      std::unique_lock lock(mutex_);
      auto [it, added] = map_.try_emplace(std::move(key));
      replaced = std::move(it->second);
      it->second = std::move(factory);
    }
    // `replaced` goes here, after the lock.
  }

 private:
  std::vector<std::string> keys_locked() const {
    std::vector<std::string> keys;
    keys.reserve(map_.size());
    for (const auto& kv : map_) keys.push_back(kv.first);
    std::sort(keys.begin(), keys.end());  // std::string compares bytes as unsigned char
    return keys;
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Factory> map_;
};

}  // namespace morvek_core::registry
