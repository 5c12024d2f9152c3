// The recursion count of a call, counted as the host counts it, without
// looking the thread state up at every call.
#pragma once

#include <cstdint>

#include "host_version.hpp"
#include "outcome.hpp"

// After Python.h, which asks for the C library's extensions.
#include <pthread.h>

// The two calls that ask for a thread's stack are bound to the symbol
// versions that every glibc of the architecture has (in libpthread before
// glibc 2.34, in libc from then on), not to the GLIBC_2.32 and GLIBC_2.34
// ones that the headers pick, so that the module loads on the oldest glibc
// its wheels are tagged for, as pow is bound in libm_square.cpp. The old and
// the new versions are the same functions.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif

namespace lvde {
namespace compat {

// The recursion count of a call.
//
// Py_EnterRecursiveCall and Py_LeaveRecursiveCall each look the thread state
// up (a thread-local read from 3.12 on). From 3.11 to 3.13 the count is a
// field of the thread state that entering decrements and leaving increments,
// and entering calls the host's check only when the count was used up. From
// 3.14 on the host counts nothing: entering compares the stack pointer with
// a limit kept in the thread state and checks further only below it, and
// leaving does nothing. The helpers below look the thread state up once and,
// while the host would find nothing to check, do as the host's own calls do;
// otherwise they leave it to the host's calls. Up to 3.10 the count is a
// depth that entering raises and leaving lowers, checked against the
// interpreter's limit when entering: the helpers do the same while the limit
// is not reached (where the host checks the stack as well, they are the
// host's calls). From public API alone, they are the host's calls.

#if LVDE_LAYOUT_IN(0x030B0000, 0x030E0000)
// The count that _Py_MakeRecCheck() decrements and _Py_LeaveRecursiveCallTstate()
// increments (Include/internal/pycore_ceval.h): PyThreadState's
// recursion_remaining in 3.11, c_recursion_remaining in 3.12 and 3.13
// (Include/cpython/pystate.h). The host checks further only once it is used
// up (3.11, 3.12: at or below 0; 3.13: below 0, so that at 0 the host's own
// call, taken here, decides the same).
inline int& recursion_remaining(PyThreadState* t) {
#if LVDE_API_FROM(0x030C0000)
  return t->c_recursion_remaining;
#else
  return t->recursion_remaining;
#endif
}
#elif LVDE_LAYOUT_IN(0x030E0000, LVDE_LAYOUT_END)
namespace detail {
// The start of the interpreter's own thread state, _PyThreadStateImpl
// (Include/internal/pycore_tstate.h, 3.14): the public part, then the stack
// address below which entering a call is checked, as _Py_MakeRecCheck()
// reads it (Include/internal/pycore_ceval.h, 3.14).
struct ThreadStateHead {
  PyThreadState base;
  Py_ssize_t refcount;
  uintptr_t c_stack_top;
  uintptr_t c_stack_soft_limit;
};
}  // namespace detail
static_assert(_Py_STACK_GROWS_DOWN, "the stack limit is read for a stack that grows down");
#endif

// Whether a call of a Python function from Python code leaves the count of
// C calls alone (3.12 on: Python frames are counted apart).
inline constexpr bool kPythonCallsUncountedInC = LVDE_API_FROM(0x030C0000);

// As Py_EnterRecursiveCall(where): ok, or failed with RecursionError set. Up to
// 3.10 PyThreadState's recursion_depth against Py_GetRecursionLimit(), as
// _Py_EnterRecursiveCall() of Include/internal/pycore_ceval.h (3.9, 3.10)
// compares them.
[[nodiscard]] inline Status enter_call(PyThreadState* t, const char* where) {
#if LVDE_LAYOUT_IN(0x030B0000, 0x030E0000)
  int& remaining = recursion_remaining(t);
  if (remaining > 0) {
    --remaining;
    return Status::ok;
  }
#elif LVDE_LAYOUT_IN(0x030E0000, LVDE_LAYOUT_END)
  // A limit of 0 is one the host has not set yet: its own call decides.
  const uintptr_t limit = reinterpret_cast<const detail::ThreadStateHead*>(t)->c_stack_soft_limit;
  if (limit != 0 && reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= limit)
    return Status::ok;
#elif LVDE_LAYOUT_IN(0x03090000, 0x030B0000) && !defined(USE_STACKCHECK)
  if (t->recursion_depth < Py_GetRecursionLimit()) {
    ++t->recursion_depth;
    return Status::ok;
  }
#else
  (void)t;
#endif
  // nonzero, not always -1, when it fails
  return Py_EnterRecursiveCall(where) != 0 ? Status::failed : Status::ok;
}

// As Py_LeaveRecursiveCall(), after enter_call() with the same thread state.
inline void leave_call(PyThreadState* t) {
#if LVDE_LAYOUT_IN(0x030B0000, 0x030E0000)
  ++recursion_remaining(t);
#elif LVDE_LAYOUT_IN(0x030E0000, LVDE_LAYOUT_END)
  (void)t;  // the host's leaving changes nothing
#elif LVDE_LAYOUT_IN(0x03090000, 0x030B0000) && !defined(USE_STACKCHECK)
  --t->recursion_depth;
#else
  (void)t;
  Py_LeaveRecursiveCall();
#endif
}

// The C stack of the calling thread, for the check of enter_frame() up to
// 3.13, where the host has no check of its own (3.14 checks the stack at every
// count of a C call): a count is all that stands between a cycle through the
// module's methods and the end of the stack, and in a thread with a small
// stack (see threading.stack_size) it is used up only after the stack. The
// lowest address of the thread's stack is asked of the C library once per
// thread (pthread_getattr_np), and a frame is refused while less than
// kStackMargin is left below it: room for the host to raise, unwind and add
// the traceback entries of every frame. A thread whose stack cannot be known
// is not checked, as the host does not check it.
inline constexpr uintptr_t kStackMargin = 64 * 1024;
inline constexpr bool kChecksStack = !LVDE_API_FROM(0x030E0000);

namespace detail {
// Where this thread's frames are refused: the stack's lowest address plus
// the margin; 0 before it was asked, 1 where it is not known.
inline thread_local uintptr_t stack_floor = 0;

// Out of line and cold, so that the counted call keeps a short prologue:
// it runs once per thread.
[[nodiscard, gnu::noinline, gnu::cold]] inline uintptr_t learn_stack_floor() {
  uintptr_t floor = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > kStackMargin)
      floor = reinterpret_cast<uintptr_t>(low) + kStackMargin;
    pthread_attr_destroy(&attr);
  }
  stack_floor = floor;
  return floor;
}

// This thread's floor, asked of the C library the first time.
[[nodiscard]] inline uintptr_t thread_stack_floor() {
  const uintptr_t floor = stack_floor;
  return floor != 0 ? floor : learn_stack_floor();
}

#if LVDE_LAYOUT_IN(0x03090000, 0x030E0000) && !LVDE_FREE_THREADED
// The floor of the thread state that counted a frame last, so that a call
// in the same thread as the one before reads no thread-local storage (in a
// loaded module, a call into the dynamic loader at every read). A thread
// state is known by its address together with its id, which the host
// numbers anew for every thread state of the interpreter (PyThreadState's
// `id`, Include/cpython/pystate.h, 3.9 to 3.13), and it serves the thread
// that made it. Read and written with the interpreter lock held.
struct LastThread {
  const PyThreadState* state = nullptr;
  uint64_t id = 0;
  uintptr_t floor = 0;
};
inline LastThread last_thread;

// Remembers `t` as the last thread state, with its thread's floor.
[[nodiscard, gnu::noinline, gnu::cold]] inline uintptr_t remember_thread(const PyThreadState* t) {
  last_thread = {t, t->id, thread_stack_floor()};
  return last_thread.floor;
}
#endif

// Whether a frame at `here` in the thread of `t` would leave too little of
// the stack.
[[nodiscard]] inline bool stack_used_up(PyThreadState* t, uintptr_t here) {
#if LVDE_LAYOUT_IN(0x03090000, 0x030E0000) && !LVDE_FREE_THREADED
  const LastThread& last = last_thread;
  const uintptr_t floor = t == last.state && t->id == last.id ? last.floor : remember_thread(t);
  return here < floor;
#else
  (void)t;
  return here < thread_stack_floor();
#endif
}

// The depth of the module's frames in this thread where the host's count of
// Python frames cannot be reached (a build from the public C API alone, 3.12
// on): counted against the same limit, sys.getrecursionlimit().
inline thread_local int public_frames = 0;
}  // namespace detail

// The host's words for a Python recursion that runs too deep.
inline constexpr const char kRecursionMessage[] = "maximum recursion depth exceeded";

// As a Python function's frame is counted when it starts: enter_frame() is
// ok, or failed with RecursionError set; leave_frame() after it, with the same
// thread state. First the count of C calls above, as the host's evaluation of
// a frame called from C takes it (up to 3.13) or its check of the stack
// (3.14). Up to 3.11 that count is the Python frames' count too. From 3.12 on,
// where the host counts Python frames apart, the frame is counted among them
// too, with the host's own limit, words and 50 frames of headroom for handling
// the error (past those the host would abort; here the error is raised), as
// _Py_EnterRecursivePy() and _Py_CheckRecursiveCallPy() count (Python/ceval.c,
// 3.12 to 3.14): PyThreadState's py_recursion_remaining and recursion_headroom
// (Include/cpython/pystate.h). From public API alone, from 3.12 on, the
// module's own frames are counted against sys.getrecursionlimit(). Up to 3.13
// the stack is checked as well (kStackMargin), with the same words.
[[nodiscard]] inline Status enter_frame(PyThreadState* t) {
  if constexpr (kChecksStack) {
    if (detail::stack_used_up(t, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))) {
      PyErr_SetString(PyExc_RecursionError, kRecursionMessage);
      return Status::failed;
    }
  }
  if (enter_call(t, "") == Status::failed) return Status::failed;
#if LVDE_LAYOUT_IN(0x030C0000, LVDE_LAYOUT_END)
  if (t->py_recursion_remaining-- > 0) return Status::ok;
  if (t->recursion_headroom == 0 || t->py_recursion_remaining < -50) {
    ++t->py_recursion_remaining;
    ++t->recursion_headroom;
    PyErr_SetString(PyExc_RecursionError, kRecursionMessage);
    --t->recursion_headroom;
    leave_call(t);
    return Status::failed;
  }
#elif LVDE_API_FROM(0x030C0000) && !LVDE_INTERNALS
  if (detail::public_frames >= Py_GetRecursionLimit()) {
    PyErr_SetString(PyExc_RecursionError, kRecursionMessage);
    leave_call(t);
    return Status::failed;
  }
  ++detail::public_frames;
#endif
  return Status::ok;
}

inline void leave_frame(PyThreadState* t) {
#if LVDE_LAYOUT_IN(0x030C0000, LVDE_LAYOUT_END)
  ++t->py_recursion_remaining;
#elif LVDE_API_FROM(0x030C0000) && !LVDE_INTERNALS
  --detail::public_frames;
#endif
  leave_call(t);
}

}  // namespace compat
}  // namespace lvde
