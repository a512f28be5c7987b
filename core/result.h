#pragma once
// Result: how an engine answers. Either the answer it was asked for, or the
// reason it has none, as data: an enum or a small struct that names the
// kind of failure and the names it concerns (a path, a preset name, the
// system's error code). The text for the person running the tool is made
// from the reason in one place per mode, never inside the engine.
//
//   enum class ReadFailure { cannot_open, not_regular, too_large };
//   Result<std::vector<std::uint8_t>, ReadFailure> read(const path& file);
//
//   auto bytes = read(file);
//   if (!bytes) {
//     return failure(describe(bytes.error(), file));  // or report it
//   }
//   use(*bytes);
//
// Engines throw only for what ends a run (the context cannot be made, a
// decryption error in convert) and never for a reason the caller is meant
// to look at. `Result<void, E>` answers "done" or a reason.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// The reason side of a Result, made by `failure(reason)`, so that a
// function returning Result<T, E> can say `return failure(E::...)`.
template <typename E>
struct Failure {
  E reason;
};

template <typename E>
Failure<std::decay_t<E>> failure(E&& reason) {
  return Failure<std::decay_t<E>>{std::forward<E>(reason)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(Failure<F> failed) : state_(std::in_place_index<1>, E(std::move(failed.reason))) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The answer; only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The reason; only when !ok().
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(Failure<F> failed) : reason_(E(std::move(failed.reason))) {}  // NOLINT

  bool ok() const { return !reason_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *reason_; }

 private:
  std::optional<E> reason_;
};
