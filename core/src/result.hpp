// Result<T>: a value or one core Error. g++ 12 has no std::expected, and the core
// reports every outcome a caller must handle through this type, never by throwing.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.hpp"

namespace morvek_core {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(error::Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, error::Error>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const error::Error& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
  error::Error&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, error::Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // Not defaulted: `return {};` would then zero the whole object before building it.
  Result() noexcept {}  // NOLINT(modernize-use-equals-default)
  Result(error::Error err) : err_(std::move(err)) {}  // NOLINT

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const error::Error& error() const& { assert(!ok()); return *err_; }
  error::Error&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  // Empty on success, so the common outcome builds and destroys no Error.
  std::optional<error::Error> err_;
};

using Status = Result<void>;

}  // namespace morvek_core

// Propagate the error of a Result-returning expression.
#define MORVEK_TRY(expr)                                        \
  do {                                                          \
    if (auto morvek_try_r_ = (expr); !morvek_try_r_.ok())       \
      return std::move(morvek_try_r_).error();                  \
  } while (0)

#define MORVEK_CONCAT_INNER_(a, b) a##b
#define MORVEK_CONCAT_(a, b) MORVEK_CONCAT_INNER_(a, b)
// `MORVEK_ASSIGN(auto x, expr);` binds the value of a successful Result or returns its error.
#define MORVEK_ASSIGN(decl, expr) MORVEK_ASSIGN_IMPL_(MORVEK_CONCAT_(morvek_r_, __LINE__), decl, expr)
#define MORVEK_ASSIGN_IMPL_(tmp, decl, expr)                    \
  auto tmp = (expr);                                            \
  if (!tmp.ok()) return std::move(tmp).error();                 \
  decl = std::move(tmp).value()
