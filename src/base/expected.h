// A small value-or-error type for the core's readers (C++20 has no std::expected), and the one way
// of passing an error up: LUM_TRY / LUM_TRY_BIND return the error of a failed Expected from the
// enclosing function, whose result type must accept `unexpected(error)`.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace lum {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Expected> &&
                                              !std::is_same_v<std::decay_t<U>, Unexpected<E>>>>
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Expected(Unexpected<E>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  Expected(const Unexpected<E>& u) : v_(std::in_place_index<1>, u.error) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};

}  // namespace lum

// Returns the error of `expr` (an Expected) from the enclosing function; otherwise discards its value.
// An lvalue `expr` is not copied (its error is moved out when it is returned).
#define LUM_TRY(expr)                                                  \
  do {                                                                 \
    auto&& lum_try_result_ = (expr);                                   \
    if (!lum_try_result_)                                              \
      return ::lum::unexpected(std::move(lum_try_result_).error());    \
  } while (0)

// Returns the error of `expr` from the enclosing function; otherwise binds `var` (a reference) to
// its value, which lives until the end of the enclosing scope (or, for an lvalue `expr`, as long as
// that Expected does).
#define LUM_TRY_BIND(var, expr)                                        \
  auto&& var##_lum_result_ = (expr);                                   \
  if (!var##_lum_result_)                                              \
    return ::lum::unexpected(std::move(var##_lum_result_).error());    \
  auto& var = *var##_lum_result_
