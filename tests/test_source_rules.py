"""Rules of the C++ sources that the compiler cannot check: every count of
the host's recursion depth that a function takes (enter_call, enter_frame)
is given back (leave_call, leave_frame) in the same block, on every way
out of it; and the includes keep to the floors of docs/ARCHITECTURE.md."""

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


# ---------------------------------------------------------------------------
# The floors of the sources. docs/ARCHITECTURE.md holds the table ("Floors"):
# each unit's floor, and the includes allowed within a floor. The rules read
# that table and the sources: no include goes up a floor, an include within a
# floor is one the table lists (or a .cpp's own header, included first), the
# table names every unit once, and only floor 1 tests the host's version
# (host_version.hpp, on floor 0, defines the tests).

ARCHITECTURE = os.path.join(ROOT, "docs", "ARCHITECTURE.md")
VERSION_FLOOR = 1
VERSION_MACROS = "host_version.hpp"
VERSION_TEST = re.compile(r"\b(LVDE_API_FROM|LVDE_LAYOUT_IN|PY_VERSION_HEX)\b")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
NAME = re.compile(r"`([\w.]+?)(?:\.\{(\w+(?:,\w+)*)\})?`")


def names_in(cell):
    """The file names of a table cell: `a.hpp`, and `a.{hpp,cpp}` for both."""
    names = []
    for stem, suffixes in NAME.findall(cell):
        names += [stem + "." + s for s in suffixes.split(",")] if suffixes else [stem]
    return names


def table_rows(text, heading):
    """The cells of the first table after the line `heading`."""
    lines = text.splitlines()
    start = lines.index(heading)
    rows = []
    for line in lines[start + 1 :]:
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            break
    return rows[1:]  # past the rule under the heading


def floor_table(text):
    """{unit: floor} and {unit: [units of its own floor it may include]},
    from the architecture text."""
    floors = {}
    for cells in table_rows(text, "| floor | units | holds | may touch |"):
        floor = int(cells[0].split(",")[0])
        for name in names_in(cells[1]):
            assert name not in floors, name
            floors[name] = floor
    within = {}
    for cells in table_rows(text, "| unit | includes of its own floor |"):
        (unit,) = names_in(cells[0])
        within[unit] = names_in(cells[1])
    return floors, within


def floor_faults(floors, within, sources):
    """Where `sources` ({file name: text}) break the floor table."""
    faults = ["%s: not in the floor table" % n for n in sorted(set(sources) - set(floors))]
    faults += [
        "%s: in the floor table, not a source" % n for n in sorted(set(floors) - set(sources))
    ]
    for unit, allowed in within.items():
        faults += [
            "%s may include %s: not of its floor" % (unit, a)
            for a in allowed
            if floors.get(a) != floors.get(unit)
        ]
    for name, text in sorted(sources.items()):
        if name not in floors:
            continue
        code = code_only(text)
        included = INCLUDE.findall(text)
        own = name[: -len(".cpp")] + ".hpp" if name.endswith(".cpp") else None
        if own in sources and included[:1] != [own]:
            faults.append("%s: does not include %s first" % (name, own))
        for header in included:
            if header not in floors:
                faults.append("%s includes %s: not in the floor table" % (name, header))
            elif floors[header] > floors[name]:
                faults.append("%s includes %s: a higher floor" % (name, header))
            elif (
                floors[header] == floors[name]
                and header != own
                and header not in within.get(name, [])
            ):
                faults.append("%s includes %s: not allowed within the floor" % (name, header))
        if floors[name] != VERSION_FLOOR and name != VERSION_MACROS:
            for match in VERSION_TEST.finditer(code):
                line = code.count("\n", 0, match.start()) + 1
                faults.append("%s:%d: %s outside floor 1" % (name, line, match.group()))
    # Within a floor the allowed includes run one way.
    state = {}

    def visit(unit, path):
        if state.get(unit) == "open":
            faults.append("include cycle: " + " -> ".join(path + [unit]))
        elif unit not in state:
            state[unit] = "open"
            for header in within.get(unit, []):
                visit(header, path + [unit])
            state[unit] = "done"

    for unit in sorted(within):
        visit(unit, [])
    return faults


FLOORS_GOOD = {
    "floors": {"a.hpp": 0, "b.hpp": 0, "v.hpp": 1, "c.hpp": 2, "c.cpp": 2},
    "within": {"b.hpp": ["a.hpp"]},
    "sources": {
        "a.hpp": "#pragma once\n// LVDE_API_FROM( in a comment counts for nothing\n",
        "b.hpp": '#include "a.hpp"\n#include <Python.h>\n',
        "v.hpp": '#include "b.hpp"\n#if LVDE_API_FROM(0x030C0000)\n#endif\n',
        "c.hpp": '#include "v.hpp"\n',
        "c.cpp": '#include "c.hpp"\n#include "a.hpp"\n',
    },
}

# Each case changes one part of the good fixture and breaks one rule.
FLOORS_BAD = {
    "include up a floor": ("sources", "a.hpp", '#include "v.hpp"\n'),
    "include within a floor not listed": ("sources", "a.hpp", '#include "b.hpp"\n'),
    "include of a header outside the table": ("sources", "c.hpp", '#include "x.hpp"\n'),
    "own header not first": ("sources", "c.cpp", '#include "a.hpp"\n#include "c.hpp"\n'),
    "version test on floor 2": ("sources", "c.cpp", '#include "c.hpp"\n#if LVDE_LAYOUT_IN(1, 2)\n'),
    "raw version on floor 0": ("sources", "b.hpp", "#if PY_VERSION_HEX >= 0x030C0000\n"),
    "unit outside the table": ("sources", "d.hpp", "#pragma once\n"),
    "table unit that is no source": ("floors", "e.hpp", 2),
    "allowed include across floors": ("within", "c.cpp", ["a.hpp"]),
    "cycle within a floor": ("within", "a.hpp", ["b.hpp"]),
}


def test_the_floor_rules_tell_the_table_from_its_faults():
    assert floor_faults(**FLOORS_GOOD) == []
    for case, (part, key, value) in FLOORS_BAD.items():
        fixture = {k: dict(v) for k, v in FLOORS_GOOD.items()}
        fixture[part][key] = value
        assert len(floor_faults(**fixture)) == 1, (case, floor_faults(**fixture))


def test_the_floor_table_reads_units_and_their_includes():
    text = """
| floor | units | holds | may touch |
|---|---|---|---|
| 0, base | `a.hpp`, `b.{hpp,cpp}` | x | y |
| 2, top | `c.hpp` (an index of the others), `d.hpp` | x | y |

| unit | includes of its own floor |
|---|---|
| `b.cpp` | `a.hpp` |
"""
    floors, within = floor_table(text)
    assert floors == {"a.hpp": 0, "b.hpp": 0, "b.cpp": 0, "c.hpp": 2, "d.hpp": 2}
    assert within == {"b.cpp": ["a.hpp"]}


@pytest.mark.skipif(
    not (SOURCES and os.path.exists(ARCHITECTURE)),
    reason="the C++ sources and docs/ARCHITECTURE.md are not beside the tests",
)
def test_sources_keep_to_the_floor_table():
    with open(ARCHITECTURE) as f:
        floors, within = floor_table(f.read())
    assert sorted(set(floors.values())) == list(range(7))
    sources = {}
    for path in SOURCES:
        with open(path) as f:
            sources[os.path.basename(path)] = f.read()
    assert floor_faults(floors, within, sources) == []
