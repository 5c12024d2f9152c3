// The places where the interpreter's C interface differs between the
// CPython versions the module builds for (3.9 to 3.14), and where the module
// reads the interpreter's internals, by topic. Every version test is one of
// the two of host_version.hpp: past the newest interpreter read, each helper
// takes its public-API path. Every read of an object's fields that the fast
// paths make goes through these headers.
//
// - compat_api.hpp        public-API differences: functions of later
//                         releases under their own names, code objects,
//                         frames, the exception being raised, calls through
//                         tp_call, method lookup.
// - compat_layout.hpp     the private layouts read, one block per
//                         interpreter behind the alias compat::layout, and
//                         the public object fields the fast paths read.
// - compat_stamps.hpp     guards and stamps: dictionary bindings, class
//                         stamps.
// - compat_instance.hpp   instance attributes of plain classes, read and
//                         stored in the instance's own storage; making an
//                         instance.
// - compat_recursion.hpp  the recursion count of calls and frames.
//
// NumPy's array layout is numpy_layout.hpp, apart from the interpreter's.
#pragma once

#include "compat_api.hpp"
#include "compat_instance.hpp"
#include "compat_layout.hpp"
#include "compat_recursion.hpp"
#include "compat_stamps.hpp"
