"""Rules of the C++ sources that the compiler cannot check: every count of
the host's recursion depth that a function takes (enter_call, enter_frame)
is given back (leave_call, leave_frame) in the same block, on every way
out of it."""

import glob
import os
import re

import pytest

from traceback_entries import ROOT

PAIRS = {"enter_call": "leave_call", "enter_frame": "leave_frame"}
ENTER = re.compile(r"\b(enter_call|enter_frame)\s*\(")
# A function's definition starts at the left margin (namespaces are not
# indented), after its attributes if any; its name is the identifier before
# the first parenthesis.
DEFINITION = re.compile(r"^(?:\[\[[^\]]*\]\]\s*)*[A-Za-z_][^;{}()]*?\b(\w+)\s*\(", re.M)


def code_only(text):
    """The text with comments and literals blanked, lines kept in place."""
    pattern = r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\''

    def blank(match):
        return re.sub(r"[^\n]", " ", match.group())

    return re.sub(pattern, blank, text, flags=re.S)


def counts_taken(code):
    """The places where `code` takes a count, outside the functions that
    define the counts themselves (enter_*, leave_*: the pair's own halves)."""
    for enter in ENTER.finditer(code):
        heads = list(DEFINITION.finditer(code, 0, code.find("\n", enter.start())))
        if not (heads and heads[-1].group(1).startswith(("enter_", "leave_"))):
            yield enter


def unpaired(text):
    """Where a count taken in `text` is not given back: (line, what) pairs."""
    code = code_only(text)
    faults = []
    for enter in counts_taken(code):
        line = code.count("\n", 0, enter.start()) + 1
        # The statement that takes the count must leave at once when that
        # fails, having taken nothing.
        statement_end = code.index(";", enter.end())
        statement = code[code.rfind("\n", 0, enter.start()) : statement_end]
        if not re.search(r"\bif\s*\(.*\)\s*return\b", statement, re.S):
            faults.append((line, "%s not checked" % enter.group(1)))
            continue
        # From there to the end of the enclosing block: a leave at the same
        # depth, and no way out before it.
        leave = PAIRS[enter.group(1)]
        depth, pos, closed = 0, statement_end + 1, False
        for token in re.finditer(r"[{}]|\breturn\b|\b%s\s*\(" % leave, code[pos:]):
            t = token.group()
            if t == "{":
                depth += 1
            elif t == "}":
                depth -= 1
                if depth < 0:
                    break
            elif t == "return":
                break
            elif depth == 0:
                closed = True
                break
        if not closed:
            faults.append((line, "%s without %s on every way out" % (enter.group(1), leave)))
    return faults


GOOD = """
PyObject* call(PyThreadState* t) {
  if (compat::enter_call(t, "")) return nullptr;
  PyObject* result = nullptr;
  {
    Ref self(make());
    if (self) result = self.release();
  }
  compat::leave_call(t);  // enter_call( in a comment counts for nothing
  return result;
}
"""

BAD = {
    "no leave": """
int f(PyThreadState* t) {
  if (enter_frame(t)) return -1;
  work();
  return 0;
}
""",
    "return before the leave": """
PyObject* f(PyThreadState* t) {
  if (enter_call(t, "")) return nullptr;
  if (failed()) return nullptr;
  leave_call(t);
  return Py_None;
}
""",
    "leave in a nested block only": """
PyObject* f(PyThreadState* t) {
  if (enter_call(t, "")) return nullptr;
  if (x) {
    leave_call(t);
  }
  return Py_None;
}
""",
    "answer dropped": """
void f(PyThreadState* t) {
  enter_call(t, "");
  leave_call(t);
}
""",
}


def test_the_rule_tells_a_pair_from_its_faults():
    assert unpaired(GOOD) == []
    for name, text in BAD.items():
        assert len(unpaired(text)) == 1, name


SOURCES = sorted(glob.glob(os.path.join(ROOT, "sources", "*.[ch]pp")))


@pytest.mark.skipif(not SOURCES, reason="the C++ sources are not beside the tests")
def test_every_count_taken_is_given_back():
    faults, taken = [], 0
    for path in SOURCES:
        with open(path) as f:
            text = f.read()
        taken += len(list(counts_taken(code_only(text))))
        faults += ["%s:%d: %s" % (os.path.basename(path), n, w) for n, w in unpaired(text)]
    assert taken >= 2  # the rule is applied to something
    assert faults == []
