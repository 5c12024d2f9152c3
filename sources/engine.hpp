// The position engine class, `DebugPostionEngine`.
#pragma once

#include "methods.hpp"

namespace lvde {

extern const ClassDef kEngineClass;

// Creates what the engine's methods keep for all calls, once per process.
int prepare_engine();

}  // namespace lvde
