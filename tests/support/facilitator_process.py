"""The local facilitator (facilitator_server.py) in a process of its own, steered through its
control route."""

import contextlib
import json
import os
import subprocess
import sys
import urllib.request


@contextlib.contextmanager
def facilitator_process(**first_switches):
    """Yields (its URL, a function that sets its switches, one that lists the requests it
    served); `first_switches` are set before anything is asked of it."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "facilitator_server.py")
    proc = subprocess.Popen([sys.executable, script], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{json.loads(proc.stdout.readline())['port']}"

        def switch(**switches):
            request = urllib.request.Request(url + "/_control", data=json.dumps(switches).encode(), method="POST")
            urllib.request.urlopen(request, timeout=30).read()

        def served():
            return json.loads(urllib.request.urlopen(url + "/_requests", timeout=30).read())

        if first_switches:
            switch(**first_switches)
        yield url + "/", switch, served
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
