// The answers of the module's fallible functions, as types of their own, so
// that the compiler keeps "declined" apart from "failed" and refuses an
// answer that is dropped.
//
// - `Taken`: a shortcut that cannot fail either did the work (`done`) or
//   declined it (`declined`, nothing raised) and leaves it to the generic
//   code.
// - `Status`: a function that only acts either succeeded (`ok`) or failed
//   with an exception set (`failed`).
// - `Attempt`: a shortcut that can also fail: `done`, `declined` (nothing
//   raised) or `failed` (exception set). Its values are the host's own
//   -1/0/1 convention.
//
// A function that gives an object keeps the host's form: a new reference,
// or null with an exception set.
#pragma once

namespace lvde {

enum class [[nodiscard]] Taken : bool { declined = false, done = true };

enum class [[nodiscard]] Status : signed char { failed = -1, ok = 0 };

enum class [[nodiscard]] Attempt : signed char { failed = -1, declined = 0, done = 1 };

// From the host's 0 / -1 answer of a function that only acts.
[[nodiscard]] constexpr Status status_of(int host_answer) noexcept {
  return host_answer < 0 ? Status::failed : Status::ok;
}

}  // namespace lvde
