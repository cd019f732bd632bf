#!/usr/bin/env python3
"""Holds each component to the components it declares.

    check_includes.py <build>/components.txt <source root>

components.txt (written at configure time by cmake/component.cmake) has one line per built
component or surface (src/ffi, src/python): "<path>: <declared component>...", and for a
component that names its public headers a line "<path> public: <header>..." (paths relative to
its folder). A component's sources (its folder under src/, without the folders of components
nested in it) may include headers of their own component and of the components they declare,
never another component's internal/ headers, and of a component with public headers only those.
Includes that name no file under src/ (system headers, include/vyx/vyx.h) are not checked.

The top-level folders under src/ (payments, mcp, mesh, ...) depend one way: when a folder's
files include another folder's, none of that folder's files include the first's, whatever the
components inside them declare (src/mcp includes src/payments, never the other way round).
MUTUAL_FOLDERS names the pairs left as they are, with the reason.

Nothing under src/ includes a file of tests/ (a test's support stays out of the library). The
headers at the top of the node's internal/ folder (src/mesh/node/internal/*.h: the node's state,
beside the parts' folders) are the node's own: of the tests and benchmarks, only the test
accessor (NODE_ACCESS) includes them; the others reach the parts through its header. The parts
(src/mesh/node/internal/<part>/) know nothing of the node: none of their files includes the
node's header or its state (NODE_WHOLE); the node's operations over a part live in the node's
own sources (src/mesh/node/ops/), and a part is handed what it uses when the node is built.
Exits 1 with one line per offending include."""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".inc", ".ipp")


# Top-level folders whose files include each other, each pair with the reason it stays.
MUTUAL_FOLDERS = {
    # The mesh node sends and receives blob chunks as storage/blob's chunk trees, while the
    # storage layers above blob (meshblob, rezaz, greedy, dirxfer) run over the node.
    frozenset(("mesh", "storage")),
}


# The tests' and benchmarks' one way to the node's state.
NODE_ACCESS = "tests/support/node_access.cpp"
NODE_OWN = re.compile(r"^mesh/node/internal/[^/]+$")
# A file of one of the node's parts, and the headers that would hand a part the whole node.
NODE_PART = re.compile(r"^mesh/node/internal/[^/]+/")
NODE_WHOLE = ("mesh/node/mesh_node.h", "mesh/node/internal/node_state.h")


def read_manifest(path):
    """The components' declared dependencies, and the public headers of those that name them."""
    declared = {}
    public = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, _, rest = line.partition(":")
            name = name.strip()
            if name.endswith(" public"):
                public[name[: -len(" public")]] = set(rest.split())
            else:
                declared[name] = set(rest.split())
    return declared, public


def all_components(src):
    """Every folder under src/ with a CMakeLists.txt that declares a component or a surface."""
    found = []
    for dirpath, _, files in os.walk(src):
        if "CMakeLists.txt" in files and dirpath != src:
            with open(os.path.join(dirpath, "CMakeLists.txt")) as f:
                text = f.read()
                if "vyx_component(" in text or "vyx_surface(" in text:
                    found.append(os.path.relpath(dirpath, src).replace(os.sep, "/"))
    return found


def owner(rel, components):
    """The component that holds src/<rel>: the longest component path that is a prefix."""
    best = None
    for c in components:
        if rel.startswith(c + "/") and (best is None or len(c) > len(best)):
            best = c
    return best


def in_tests(path, root):
    return os.path.isfile(path) and os.path.relpath(path, root).replace(os.sep, "/").startswith("tests/")


def node_state_includes(root):
    """The tests' and benchmarks' includes of the node's own headers, other than the accessor's."""
    faults = []
    for top in ("tests", "bench"):
        for dirpath, dirnames, files in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if d != "node_modules"]
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if rel == NODE_ACCESS:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    if NODE_OWN.match(m.group(1)):
                        line = text.count("\n", 0, m.start()) + 1
                        faults.append(f'{rel}:{line}: includes "{m.group(1)}", the node\'s own header; '
                                      f"tests and benchmarks reach the parts through support/node_access.h")
    return faults


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    declared, public = read_manifest(sys.argv[1])
    root = os.path.abspath(sys.argv[2])
    src = os.path.join(root, "src")
    components = all_components(src)
    faults = []
    checked = 0
    # (including folder, included folder) -> the first include seen, for the one-way rule.
    folder_edges = {}
    for comp in sorted(declared):
        allowed = declared[comp] | {comp}
        top = os.path.join(src, comp)
        for dirpath, dirnames, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel_file = os.path.relpath(path, src).replace(os.sep, "/")
                if owner(rel_file, components) != comp:
                    continue  # a nested component's file, checked as that component
                checked += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    inc = m.group(1)
                    # A name relative to the including file stays inside its component unless it
                    # climbs out; resolve it the way the compiler would (own folder, then src/).
                    local = os.path.normpath(os.path.join(dirpath, inc))
                    line = text.count("\n", 0, m.start()) + 1
                    where = f"src/{rel_file}:{line}"
                    in_src = os.path.isfile(os.path.join(src, inc))
                    if in_tests(local, root) or (not in_src and os.path.isfile(os.path.join(root, "tests", inc))):
                        faults.append(f'{where}: includes "{inc}", a file of tests/')
                        continue
                    if os.path.isfile(local) and not in_src:
                        target = os.path.relpath(local, src).replace(os.sep, "/")
                    elif in_src:
                        target = inc
                    else:
                        continue
                    if NODE_PART.match(rel_file) and target in NODE_WHOLE:
                        faults.append(f'{where}: a part of the node includes "{inc}"; the parts take what '
                                      f"they use as their Uses record, and the node's operations over a "
                                      f"part go in src/mesh/node/ops/")
                        continue
                    to = owner(target, components)
                    if to is None:
                        continue
                    edge = (comp.split("/")[0], to.split("/")[0])
                    if edge[0] != edge[1]:
                        folder_edges.setdefault(edge, f'{where}: "{inc}"')
                    if to not in allowed:
                        faults.append(f'{where}: component {comp} includes "{inc}" of component {to}, '
                                      f"which it does not declare (add {to} to DEPS in "
                                      f"src/{comp}/CMakeLists.txt, or drop the include)")
                    elif to != comp and "/internal/" in "/" + target:
                        faults.append(f'{where}: component {comp} includes "{inc}", a private header '
                                      f"of component {to}")
                    elif to != comp and to in public and target[len(to) + 1:] not in public[to]:
                        faults.append(f'{where}: component {comp} includes "{inc}", which is not among '
                                      f"the public headers of component {to} (PUBLIC in "
                                      f"src/{to}/CMakeLists.txt)")
    faults.extend(node_state_includes(root))
    for (a, b), first in sorted(folder_edges.items()):
        if a < b and (b, a) in folder_edges and frozenset((a, b)) not in MUTUAL_FOLDERS:
            faults.append(f"src/{a} and src/{b} include each other ({first}; {folder_edges[(b, a)]}): "
                          f"one of them must not depend on the other")
    for fault in faults:
        print(fault)
    if faults:
        print(f"include check: {len(faults)} fault(s): includes outside the declared components, or "
              f"folders that include each other")
        return 1
    print(f"include check: {checked} files of {len(declared)} components include only what they declare")
    return 0


if __name__ == "__main__":
    sys.exit(main())
