// The call of a class whose instances are made by object.__new__ and set up
// by one of the module's own methods as __init__.
#pragma once

#include "ref.hpp"

namespace lvde {

// Gives `cls`, a class just built with the module's function object as its
// __init__, a vectorcall of its own that makes an instance as the host's
// generic call of the class does (type.__call__: object.__new__, then
// __init__ found on the class), without the argument tuple; any call that
// the shortcut cannot answer goes the generic way. Does nothing when the
// fast paths are off or the class is not of that form.
[[nodiscard]] Status install_class_call(PyObject* cls);

}  // namespace lvde
