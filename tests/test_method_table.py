"""The suite's table of the module's methods (engine_support.METHODS), which
many tests take their names, parameters, local names, def lines and calling
rules from, against the built module's own records and behaviour and against
the listing sources/lv_debug_engine.py: a table that drifted from either would
have those tests check the wrong thing."""

import ast

import lv_debug_engine as lde
from engine_support import LISTING, METHODS, POSITIONAL_OR_KEYWORD, SELF_ONLY, SOURCE

CLASSES = ("Position", "DebugPostionEngine")


def calling_kind(func, name, params):
    """How `func` binds, from what it says when every parameter and one
    unknown name more come by keyword: a method that takes the instance
    alone refuses keywords outright, any other binds the parameters and
    refuses the unknown name. Neither runs the method's body."""
    keywords = dict.fromkeys(params + ("bogus",))
    try:
        func(**keywords)
    except TypeError as error:
        text = str(error)
    else:
        return "bound every keyword"
    return {
        "%s() takes no keyword arguments" % name: SELF_ONLY,
        "%s() got an unexpected keyword argument 'bogus'" % name: POSITIONAL_OR_KEYWORD,
    }.get(text, text)


def listing_methods():
    """{(class name, method name): (parameters, names the body stores, in
    the order of their first store, def line)} of the listing's classes."""
    with open(LISTING) as f:
        tree = ast.parse(f.read())
    found = {}
    for cls in tree.body:
        if not isinstance(cls, ast.ClassDef):
            continue
        for func in cls.body:
            assert isinstance(func, ast.FunctionDef), ast.dump(func)
            args = func.args
            assert not (
                args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg or args.defaults
            ), func.name
            stores = sorted(
                (n.lineno, n.col_offset, n.id)
                for n in ast.walk(func)
                if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store)
            )
            stored = []
            for _, _, name in stores:
                if name not in stored:
                    stored.append(name)
            found[cls.name, func.name] = (
                tuple(a.arg for a in args.args),
                tuple(stored),
                func.lineno,
            )
    return found


def is_subsequence(part, whole):
    rest = iter(whole)
    return all(item in rest for item in part)


def test_table_matches_module_and_listing():
    table = [(m.cls, m.name) for m in METHODS]
    # Every method of both classes, in the order the classes define them.
    assert table == [
        (cls, name)
        for cls in CLASSES
        for name, value in vars(getattr(lde, cls)).items()
        if callable(value)
    ]
    listing = listing_methods()
    assert table == list(listing)

    mismatches = []
    for m in METHODS:
        func = m.of(lde)
        code = func.__code__
        fields = {
            "__name__": (func.__name__, m.name),
            "__qualname__": (func.__qualname__, m.qualname),
            "co_name": (code.co_name, m.name),
            "co_filename": (code.co_filename, SOURCE),
            "co_varnames": (code.co_varnames, m.varnames),
            "co_argcount": (code.co_argcount, len(m.params)),
            "co_firstlineno": (code.co_firstlineno, m.first_line),
            "calling": (calling_kind(func, m.name, m.params), m.calling),
        }
        mismatches += [
            ("module", m.qualname, field, got, want)
            for field, (got, want) in fields.items()
            if got != want
        ]
        params, stored, line = listing[m.cls, m.name]
        # The module may keep a local of its own (a loop index) that the
        # listing has no name for; every name the listing stores is one of
        # its locals, in the same order.
        if (params, line) != (m.params, m.first_line) or not is_subsequence(stored, m.local_names):
            mismatches.append(
                (
                    "listing",
                    m.qualname,
                    (params, stored, line),
                    (m.params, m.local_names, m.first_line),
                )
            )
    assert not mismatches, mismatches
