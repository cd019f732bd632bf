#!/usr/bin/env python3
"""Runs the tests of a build tree that is still being built: each test starts once the programs it
needs (its own, and any program of the tree that its environment names, such as a fixture) have
been linked by the build going on, or once that build has ended. JOBS tests run at a time, the
costliest ready one first (the times CTest kept from an earlier run, else its COST property).

usage: tests_as_built.py BUILD_DIR JOBS DONE_FILE [ctest selection arguments...]

A program counts as linked when its line in BUILD_DIR/.ninja_log differs from the one it had when
this script started (ninja writes the line once the step has ended). The build's driver writes
DONE_FILE when the build ends: "0" when it succeeded, and every test not yet started may start;
anything else stops the run (the tests already running end first). Each test runs through CTest
(`ctest -R '^name$'`), so its timeout, environment and pass rules are CTest's. Prints one line per
test as it ends (the whole output of one that fails) and a summary; exits 1 if any test failed or
the build did.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

POLL_SECONDS = 0.25


def ninja_entries(build_dir):
    """The latest .ninja_log line of every output, keyed by its path relative to the tree."""
    entries = {}
    try:
        with open(os.path.join(build_dir, ".ninja_log"), encoding="utf-8", errors="replace") as log:
            for line in log:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 5:
                    entries[fields[3]] = tuple(fields)
    except FileNotFoundError:
        pass
    return entries


def recorded_costs(build_dir):
    costs = {}
    try:
        with open(os.path.join(build_dir, "Testing", "Temporary", "CTestCostData.txt")) as data:
            for line in data:
                fields = line.split()
                if fields == ["---"]:
                    break
                if len(fields) == 3:
                    costs[fields[0]] = float(fields[2])
    except (FileNotFoundError, ValueError):
        pass
    return costs


def program_outputs(build_dir):
    """The linked programs of the tree by target name: {"unit_bus": "tests/unit_bus", ...}."""
    listed = subprocess.run(["ninja", "-C", build_dir, "-t", "targets", "all"],
                            capture_output=True, text=True, check=True)
    outputs = {}
    for line in listed.stdout.splitlines():
        path, _, rule = line.partition(": ")
        if "EXECUTABLE_LINKER" in rule:
            outputs[os.path.basename(path)] = path
    return outputs


def list_tests(build_dir, selection):
    shown = subprocess.run(["ctest", "--show-only=json-v1", *selection], cwd=build_dir,
                           capture_output=True, text=True, check=True)
    costs = recorded_costs(build_dir)
    root = os.path.realpath(build_dir)
    # CTest names a test's program only once it exists; before that, the tree's own table
    # (test name, target) and the build file say which program it runs.
    with open(os.path.join(build_dir, "test_programs.txt")) as table:
        targets = dict(line.split() for line in table if line.strip())
    outputs = program_outputs(build_dir)
    tests = []
    for test in json.loads(shown.stdout)["tests"]:
        needs = set()
        paths = (test.get("command") or [])[:1]
        program = outputs.get(targets.get(test["name"], ""))
        if program:
            needs.add(program)
        cost = 0.0
        for prop in test.get("properties") or []:
            if prop["name"] == "ENVIRONMENT":
                paths += [value.split("=", 1)[1] for value in prop["value"] if "=" in value]
            elif prop["name"] == "COST":
                cost = float(prop["value"])
        for path in paths:
            path = os.path.realpath(path)
            if path.startswith(root + os.sep):
                needs.add(os.path.relpath(path, root))
        # A test whose program is not known waits for the end of the build.
        tests.append({"name": test["name"], "needs": needs if program else None,
                      "cost": costs.get(test["name"], cost)})
    return tests


def build_state(done_file):
    try:
        with open(done_file) as f:
            return "ok" if f.read().strip() == "0" else "failed"
    except FileNotFoundError:
        return "running"


def main():
    build_dir, jobs, done_file, selection = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    start = time.monotonic()
    at_start = ninja_entries(build_dir)
    pending = sorted(list_tests(build_dir, selection), key=lambda t: -t["cost"])
    total = len(pending)
    running = {}  # name -> (process, started)
    failed = []
    ended = 0
    state = "running"
    while pending or running:
        state = build_state(done_file)
        if state == "failed":
            pending = []
        linked = None
        while pending and len(running) < jobs:
            if state == "ok":
                ready = pending[0]
            else:
                if linked is None:
                    now = ninja_entries(build_dir)
                    linked = {path for path, entry in now.items() if at_start.get(path) != entry}
                ready = next((t for t in pending if t["needs"] is not None and t["needs"] <= linked), None)
                if ready is None:
                    break
            pending.remove(ready)
            # The output goes to a file, read once the test ended: a pipe read only then would
            # fill (64 KiB, a sanitizer's report of one fault) and hold the test for ever.
            log = tempfile.TemporaryFile(mode="w+")
            process = subprocess.Popen(
                ["ctest", "--output-on-failure", "-R", "^" + re.escape(ready["name"]) + "$"],
                cwd=build_dir, stdout=log, stderr=subprocess.STDOUT, text=True)
            process.log = log
            running[ready["name"]] = (process, time.monotonic())
        for name, (process, started) in list(running.items()):
            if process.poll() is None:
                continue
            process.log.seek(0)
            output = process.log.read()
            process.log.close()
            del running[name]
            ended += 1
            took = time.monotonic() - started
            verdict = "Passed" if process.returncode == 0 else "***Failed"
            print(f"{ended:3}/{total} {name:.<48} {verdict} {took:7.2f} sec "
                  f"({time.monotonic() - start:.0f} s in)", flush=True)
            if process.returncode != 0:
                failed.append(name)
                print(output, flush=True)
        if running or pending:
            time.sleep(POLL_SECONDS)
    passed = ended - len(failed)
    print(f"\n{100 * passed // max(ended, 1)}% tests passed, {len(failed)} tests failed out of {ended}"
          f" ({time.monotonic() - start:.0f} s)")
    if failed:
        print("The following tests FAILED:\n" + "".join(f"\t{name}\n" for name in failed), end="")
    if state == "failed":
        print(f"The build failed: {total - ended} tests were not run")
    return 1 if failed or state == "failed" else 0


if __name__ == "__main__":
    sys.exit(main())
