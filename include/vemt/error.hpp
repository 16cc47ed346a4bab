// Error values: one owned error object, or none for success.
//
// An error value is a `VemtError*` whose operations table shows and frees it, so it can cross
// the module boundary in either direction. `Error` is its owning handle on the C++ side.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vemt/abi.hpp"

namespace vemt {

namespace internal {

// An error whose message is a text that outlives it (a literal).
struct FixedError : VemtError {
  std::string_view text;
};

// An error whose message was formatted when it was made.
struct FormattedError : VemtError {
  std::string text;
};

inline VemtStr fixed_error_message(const VemtError* error) {
  const auto* self = static_cast<const FixedError*>(error);
  return {self->text.data(), self->text.size()};
}

inline void fixed_error_release(VemtError* error) {
  delete static_cast<FixedError*>(error);
}

inline VemtStr formatted_error_message(const VemtError* error) {
  const auto* self = static_cast<const FormattedError*>(error);
  return {self->text.data(), self->text.size()};
}

inline void formatted_error_release(VemtError* error) {
  delete static_cast<FormattedError*>(error);
}

inline constexpr VemtErrorOps kFixedErrorOps{fixed_error_message, fixed_error_release};
inline constexpr VemtErrorOps kFormattedErrorOps{formatted_error_message, formatted_error_release};

}  // namespace internal

// Owning handle of one error value. Never null: success is expressed by its absence.
class Error {
 public:
  // `text` must outlive the error; use it for literals.
  static Error fixed(std::string_view text) {
    auto* raw = new internal::FixedError{};
    raw->ops = &internal::kFixedErrorOps;
    raw->text = text;
    return Error(raw);
  }

  static Error formatted(std::string text) {
    auto* raw = new internal::FormattedError{};
    raw->ops = &internal::kFormattedErrorOps;
    raw->text = std::move(text);
    return Error(raw);
  }

  // Takes ownership of an error value received across the boundary; `raw` must not be null.
  static Error adopt(VemtError* raw) noexcept { return Error(raw); }

  Error(Error&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Error& operator=(Error&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { reset(); }

  std::string_view message() const {
    const VemtStr text = raw_->ops->message(raw_);
    return {text.ptr, text.len};
  }

  // Hands ownership to the caller, typically to return the error across the boundary.
  [[nodiscard]] VemtError* into_raw() && noexcept { return std::exchange(raw_, nullptr); }

 private:
  explicit Error(VemtError* raw) noexcept : raw_(raw) {}

  void reset() noexcept {
    if (VemtError* raw = std::exchange(raw_, nullptr)) raw->ops->release(raw);
  }

  VemtError* raw_;
};

// Success (no value) or one error.
using Status = std::optional<Error>;

// A value or one error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(storage_); }
  const T& value() const& { return std::get<0>(storage_); }
  T&& value() && { return std::get<0>(std::move(storage_)); }

  const Error& error() const& { return std::get<1>(storage_); }
  Error&& error() && { return std::get<1>(std::move(storage_)); }

 private:
  std::variant<T, Error> storage_;
};

}  // namespace vemt
