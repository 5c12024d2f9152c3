// The position engine class, `DebugPostionEngine`.
#pragma once

#include "function.hpp"

namespace lvde {

extern const ClassDef kEngineClass;

// Creates what the engine's methods keep for all calls, once per process.
[[nodiscard]] Status prepare_engine();

}  // namespace lvde
