// The point record class, `Position`.
#pragma once

#include "function.hpp"

namespace lvde {

extern const ClassDef kPositionClass;

}  // namespace lvde
