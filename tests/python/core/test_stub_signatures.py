"""The type stubs say what the module's own text signatures say: for every class, method and
function of _vyx that carries one (the first line of its docstring, `__text_signature__`), the
stub names the same parameters in the same order, of the same kinds, with the same defaults.
A stub default of `...` leaves the value open."""

import ast
import inspect
import os

import pytest

import _vyx

P = inspect.Parameter


def stub_tree():
    root = os.environ.get("VYX_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
    return ast.parse(open(os.path.join(root, "python", "vyx", "__init__.pyi")).read())


def stub_default(node):
    if node is None:
        return P.empty
    if isinstance(node, ast.Constant) and node.value is Ellipsis:
        return Ellipsis
    return ast.literal_eval(node)


def stub_params(fn):
    """(name, kind, default) of a stub function, its self or cls left out."""
    a = fn.args
    positional = [(x, P.POSITIONAL_ONLY) for x in a.posonlyargs] + [(x, P.POSITIONAL_OR_KEYWORD) for x in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out = [(x.arg, kind, stub_default(d)) for (x, kind), d in zip(positional, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL, P.empty))
    out += [(x.arg, P.KEYWORD_ONLY, stub_default(d)) for x, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD, P.empty))
    if out and out[0][0] in ("self", "cls"):
        out = out[1:]
    return out


def module_params(obj):
    """(name, kind, default) of a text signature, its $self left out."""
    params = list(inspect.signature(obj).parameters.values())
    if params and params[0].name in ("self", "cls", "$self", "$cls", "$type"):
        params = params[1:]
    return [(p.name, p.kind, p.default) for p in params]


def same(stub, module):
    if len(stub) != len(module):
        return False
    for (sn, sk, sd), (mn, mk, md) in zip(stub, module):
        if sn != mn or sk != mk:
            return False
        if sd is not Ellipsis and sd != md and not (sd is P.empty and md is P.empty):
            return False
    return True


def text_signature(obj):
    try:
        return obj.__text_signature__
    except AttributeError:
        return None


def signed_objects():
    """(qualified name, object, stub lookup path) of everything in _vyx with a text signature."""
    for name in sorted(dir(_vyx)):
        if name.startswith("__"):
            continue
        obj = getattr(_vyx, name)
        if isinstance(obj, type):
            if text_signature(obj):
                yield name, obj, (name, None)
            for attr, member in sorted(vars(obj).items()):
                if attr.startswith("__"):
                    continue
                if text_signature(member):
                    yield f"{name}.{attr}", member, (name, attr)
        elif callable(obj) and text_signature(obj):
            yield name, obj, (None, name)


def stub_function(stubs, functions, where):
    cls, attr = where
    if cls is None:
        return functions.get(attr)
    node = stubs.get(cls)
    if node is None:
        return None
    members = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
    if attr is None:
        return members.get("__new__") or members.get("__init__")
    return members.get(attr)


def test_every_text_signature_matches_its_stub():
    tree = stub_tree()
    stubs = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    checked = 0
    drift = []
    for qualified, obj, where in signed_objects():
        fn = stub_function(stubs, functions, where)
        if fn is None:
            drift.append(f"{qualified}: no stub")
            continue
        try:
            module = module_params(obj)
        except ValueError:
            drift.append(f"{qualified}: unreadable text signature {text_signature(obj)!r}")
            continue
        stub = stub_params(fn)
        checked += 1
        if not same(stub, module):
            drift.append(f"{qualified}: stub {stub} but module {module}")
    assert checked > 100, checked
    assert not drift, "\n".join(drift)


@pytest.mark.parametrize("stub_src, module_sig, matches", [
    ("def f(a, b=1): ...", "a, b=1", True),
    ("def f(a, b=2): ...", "a, b=1", False),
    ("def f(a, b=...): ...", "a, b=1", True),
    ("def f(b, a): ...", "a, b", False),
    ("def f(a): ...", "a, b=None", False),
    ("def f(a, *, b=None): ...", "a, b=None", False),
    ("def f(self, a, /, *, b): ...", "self, a, /, *, b", True),
])
def test_the_comparison_tells_drift_apart(stub_src, module_sig, matches):
    fn = ast.parse(stub_src).body[0]
    module = module_params(eval(f"lambda {module_sig}: None"))
    assert same(stub_params(fn), module) is matches
