// The module's conventions for what can fail, what is owned and what is
// borrowed. Every unit includes this header (through ref.hpp); read it
// first.
//
// Answers. A function that can fail says how by its type, so that the
// compiler keeps "declined" apart from "failed" and refuses an answer that
// is dropped ([[nodiscard]] on every fallible function and on these types):
// - an object: a new reference, or null with an exception set (the host's
//   own form; never null with nothing raised, except where a shortcut
//   below says so in its comment);
// - `Status`: a function that only acts succeeded (`ok`) or failed with an
//   exception set (`failed`);
// - `Taken`: a shortcut that cannot fail did the work (`done`) or declined
//   it (`declined`, nothing raised) and leaves it to the generic code;
// - `Attempt`: a shortcut that can also fail: `done`, `declined` (nothing
//   raised) or `failed` (exception set); its values are the host's own
//   -1/0/1. A shortcut sets an exception only where the generic code would
//   fail the same way.
// - `Answer`: a question whose asking may run code and fail (a comparison
//   by ==): `yes`, `no`, or `failed` (exception set); the host's -1/0/1 of
//   PyObject_RichCompareBool.
// A plain `bool` answers a question ("whether ...") and raises nothing.
//
// Code of the caller's. A lookup that may compare keys, an attribute read,
// a call, a signal check, a change of a dictionary (its watchers run before
// the store) and a release that may free an object (its finaliser, a weak
// reference's callback) may all run code of the caller's. After any of
// them, no borrowed pointer, length or remembered answer is used before it
// is read anew; a remembered binding is trusted only against a record that
// the host writes with or after the change (a dictionary's or class's
// version tag, the dictionary's entry itself), never against a count raised
// when a change is announced.
//
// Ownership.
// - Owned references live in a `Ref` (ref.hpp); every early return releases
//   what it holds. `Py_NewRef(x)` makes a new reference to a borrowed `x`.
// - Borrowed returns: a function that gives a borrowed pointer says
//   "borrowed" in its comment and says what keeps the object alive (a
//   namespace, a sequence, an instance's storage); it is good until code of
//   the caller's runs.
// - Borrowed caches (GlobalName, SqrtBinding, the fast loop's Vector and
//   Stretch, SlotCache's entries, the class call's record) keep pointers
//   they do not own. They are compared, never followed, unless the stamp
//   or binding they were remembered under still holds, or no code of the
//   caller's has run since they were read.
// - Out-parameters: a `Ref&` receives a new reference and owns it; a raw
//   `PyObject**` out-parameter is borrowed unless its comment says so. An
//   out-parameter is written only when the function succeeds, unless its
//   comment says otherwise.
// - Process-lifetime references: the module's name strings and numbers
//   (module_state.hpp), its recorded module and namespace, the function
//   records and the class call's class are made once per process and never
//   released, so that pointers to them always name the same objects.
//
// Invariants are written as `assert`s; the sanitizer build (make asan)
// compiles them in, release builds leave them out.
#pragma once

namespace lvde {

enum class [[nodiscard]] Taken : bool { declined = false, done = true };

enum class [[nodiscard]] Status : signed char { failed = -1, ok = 0 };

enum class [[nodiscard]] Attempt : signed char { failed = -1, declined = 0, done = 1 };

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
