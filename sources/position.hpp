// The point record class, `Position`.
#pragma once

#include "methods.hpp"

namespace lvde {

extern const ClassDef kPositionClass;

}  // namespace lvde
