// What this build of the module is: its name and the switches that CMake
// passes (LVDE_FAST_PATHS, LVDE_PUBLIC_API_ONLY; CONTRIBUTING.md lists them
// with their defaults). Every unit sees them through host_version.hpp.
#pragma once

// Shortcuts that give the same outcome as the generic code, taken only
// where that is certain. A build with LVDE_FAST_PATHS=0 runs the generic
// code alone; the tests compare the two builds.
#ifndef LVDE_FAST_PATHS
#define LVDE_FAST_PATHS 1
#endif

// A build from the host's public C API alone: none of its internals read,
// what an interpreter newer than the newest one read gets.
#ifndef LVDE_PUBLIC_API_ONLY
#define LVDE_PUBLIC_API_ONLY 0
#endif

namespace lvde {

inline constexpr const char kModuleName[] = "lv_debug_engine";
inline constexpr bool kFastPaths = LVDE_FAST_PATHS != 0;
inline constexpr bool kPublicApiOnly = LVDE_PUBLIC_API_ONLY != 0;

}  // namespace lvde
