"""The Python examples of README.md as a new user meets them: every block reads as Python, and
the blocks that are whole programs run as written (their paths moved into the test's own
directory, a private redis-server behind the bus's socket) and print what their comments say."""

import os
import re
import shutil
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")


def blocks(language):
    """The fenced blocks of the manual in `language`, as (first line number, text)."""
    found, lines = [], open(README, encoding="utf-8").read().split("\n")
    start = None
    for n, line in enumerate(lines, 1):
        fence = line.strip()
        if not fence.startswith("```"):
            continue
        if start is None:
            start, lang = n, fence[3:].strip()
        else:
            if lang == language:
                found.append((start + 1, "\n".join(l[indent(lines[start - 1]):] for l in lines[start:n - 1])))
            start = None
    return found


def indent(fence_line):
    return len(fence_line) - len(fence_line.lstrip())


def test_every_python_block_reads_as_python():
    found = blocks("python")
    assert len(found) > 10
    for line, text in found:
        compile(text, f"README.md:{line}", "exec")


# The whole programs: a line that finds the block, the paths it names that the test moves, and
# what it prints (its comments say so), if anything.
WHOLE = [
    ("bus", 'redis_url="redis+unix:///tmp/redis.sock"', ["/tmp/redis.sock"],
     [r'^\S+ \d \S+:\d+:\d+:\d+ \{"kind": "purchase", "amount": 3\}$',
      r"^Stats\(events_ingested=2, events_dropped=0, batches_dispatched=\d+, events_unconfirmed=0\)$"]),
    ("tasks", 'vyx.TasksAdapter.open(vyx.Rezaz("/var/lib/app")', ["/var/lib/app"],
     [r'^\[Task\(id=1, title="Buy milk", status="pending", created_ns=10, updated_ns=10\)\]$']),
    ("blob adapter", 'vyx.register_blob_adapter("mine", Store())', [], []),
    ("query", "runner = vyx.MeshQueryRunner(reader, enable_cache=True)", [],
     [r'^AggregateResult\(kind="avg", group=None, value=34\.5\)$']),
    ("pins", 'pins.request("31/read_file")', [], [r"^\['31/read_file'\]$"]),
    ("pricing terms", "provider_entity_id=bytes(32)", [], []),
    ("mesh demo", 'with vyx.VyxMesh("127.0.0.1:0", PSK) as alice', [], []),
    ("delegation", "chain = vyx.DelegationChain.derive_gateway(", [], []),
]


@pytest.mark.parametrize("name, marker, paths, prints", WHOLE, ids=[w[0] for w in WHOLE])
def test_whole_examples_run_as_written(name, marker, paths, prints, tmp_path, request):
    matching = [(line, text) for line, text in blocks("python") if marker in text]
    assert len(matching) == 1, f"{name}: {len(matching)} blocks hold {marker!r}"
    line, text = matching[0]
    for path in paths:
        if path == "/tmp/redis.sock":
            text = text.replace(path, request.getfixturevalue("redis").socket_path)
        else:
            text = text.replace(path, str(tmp_path / "files"))
    home = tmp_path / "home"  # the default pin and revocation stores live below it
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local" / "share"))
    done = subprocess.run([sys.executable, "-c", text], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, f"README.md:{line} ({name}) failed:\n{done.stderr}"
    out = done.stdout.splitlines()
    for pattern in prints:
        assert any(re.match(pattern, l) for l in out), f"README.md:{line} ({name}) printed {out}, not {pattern}"


# What the C blocks take from the text around them.
C_PRELUDE = """#include <stdint.h>
#include <stddef.h>
#include "vyx/vyx.h"
void example(const char* predicate, const char* candidates_json, VyxRegistryClientHandle* reg,
             VyxFoldQueryClientHandle* fq, uint64_t target) {
"""


def test_every_c_block_compiles_against_the_header(tmp_path):
    compiler = next((c for c in ("cc", "gcc", "clang") if shutil.which(c)), None)
    if compiler is None:
        pytest.skip("no C compiler")
    include = os.path.join(os.path.dirname(README), "include")
    found = blocks("c")
    assert found
    for line, text in found:
        source = tmp_path / f"readme_{line}.c"
        source.write_text(C_PRELUDE + text + "\n}\n")
        done = subprocess.run([compiler, "-std=c11", "-fsyntax-only", "-Werror=implicit-function-declaration",
                               "-Werror=incompatible-pointer-types", "-I", include, str(source)],
                              capture_output=True, text=True)
        assert done.returncode == 0, f"README.md:{line}:\n{done.stderr}"
