"""After the set-up named by argv[1] (setups.BY_NAME), an import of the
module and one of the model (whose file is argv[2]) each fail; prints, for
each, the exception's type and the traceback entries that the traceback
module summarises for the module's and the model's file."""

import sys

import setups
from traceback_entries import SOURCE, summarised_entries

setups.BY_NAME[sys.argv[1]]()


def failure(name, filename):
    try:
        __import__(name)
    except ImportError as exc:
        return type(exc).__name__, summarised_entries(exc, filename)


print(failure("lv_debug_engine", SOURCE))
print(failure("pure_model", sys.argv[2]))
