// The answers of fallible functions: a function that can fail says how by
// its type, so that the compiler keeps "declined" apart from "failed" and
// refuses an answer that is dropped. Every unit includes this header
// (through ref.hpp). What each answer means, with the conventions of
// ownership, borrowing and code of the caller's that every unit keeps, is
// stated once, in docs/ARCHITECTURE.md ("Conventions").
#pragma once

namespace lvde {

// A shortcut that cannot fail: did the work, or left it to the generic code
// with nothing raised.
enum class [[nodiscard]] Taken : bool { declined = false, done = true };

// A function that only acts: ok, or failed with an exception set.
enum class [[nodiscard]] Status : signed char { failed = -1, ok = 0 };

// A shortcut that can also fail: the host's -1/0/1.
enum class [[nodiscard]] Attempt : signed char { failed = -1, declined = 0, done = 1 };

// A question whose asking may run code and fail: the host's -1/0/1.
enum class [[nodiscard]] Answer : signed char { failed = -1, no = 0, yes = 1 };

// From the host's 0 / -1 answer of a function that only acts.
[[nodiscard]] constexpr Status status_of(int host_answer) noexcept {
  return host_answer < 0 ? Status::failed : Status::ok;
}

// From the host's -1/0/1 answer of a question.
[[nodiscard]] constexpr Answer answer_of(int host_answer) noexcept {
  return host_answer < 0 ? Answer::failed : host_answer > 0 ? Answer::yes : Answer::no;
}

// From a shortcut's "whether it was done".
[[nodiscard]] constexpr Taken taken_if(bool done) noexcept {
  return done ? Taken::done : Taken::declined;
}

}  // namespace lvde
