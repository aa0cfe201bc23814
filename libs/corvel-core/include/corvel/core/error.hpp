// Errors as values: a display text plus a chain of causes, and `Result<T, E>`,
// the value-or-error return type used throughout Corvel.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace corvel::core {

// An error: its own text, optionally the operating-system error code it came
// from, and the error that caused it. Displayed as the text followed by each
// cause, separated by ": " ("binding 0.0.0.0:47820: Address already in use").
// Copies share the cause chain, so errors are cheap to pass around.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An operating-system error: the system's message for `errnum`, keeping the
  // code so that callers can find it in the chain (`has_code`).
  static Error system(int errnum);
  static Error system(std::error_code code);

  const std::string& text() const noexcept { return text_; }
  const Error* cause() const noexcept { return cause_.get(); }
  // The operating-system code of this link of the chain, if it has one.
  std::error_code code() const noexcept { return code_; }

  // Wraps this error as the cause of a new error reading `text`.
  Error context(std::string text) const& { return Error(std::move(text), *this); }
  Error context(std::string text) && { return Error(std::move(text), std::move(*this)); }

  // The full text: this error's text, then every cause after ": ".
  std::string display() const;

  // Whether this error or any of its causes carries `code`.
  bool has_code(std::error_code code) const noexcept;
  bool has_code(std::errc code) const noexcept { return has_code(std::make_error_code(code)); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
};

// Ends the process after logging `error` in full. For conditions under which
// continuing would be unsafe (no random source, a poisoned lock).
[[noreturn]] void fatal(const Error& error);

template <class E>
struct Unexpected {
  E error;
};

// Marks a value as the error alternative of a `Result`: `return fail(Error("…"));`.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

// Either a value of type `T` or an error of type `E`.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, Result>)Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Unexpected<G> error)
      : v_(std::in_place_index<1>, std::move(error.error)) {}
  // A result of a value type that converts to `T`: its value converted, or
  // its error.
  template <class U>
  requires(!std::is_same_v<U, T>) && std::is_constructible_v<T, U&&> &&
      (!std::is_constructible_v<T, Result<U, E>&&>)Result(Result<U, E>&& other)
      : v_(other.ok() ? std::variant<T, E>(std::in_place_index<0>, std::move(other).value())
                      : std::variant<T, E>(std::in_place_index<1>, std::move(other).error())) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Unexpected<G> error) : error_(std::move(error.error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  E& error() & {
    assert(!ok());
    return *error_;
  }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace corvel::core

template <>
struct fmt::formatter<corvel::core::Error> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const corvel::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
