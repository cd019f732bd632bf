"""What the point-to-point link's tests share: ports, a peer process's socket, its end."""

import socket
import time


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_bound(port, limit=10.0):
    """Waits for another process to bind the UDP port (as /proc/net/udp shows it), so that the
    first handshake finds it: one sent earlier is only sent again seconds later."""
    local = f":{port:04X}"
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open("/proc/net/udp") as table:
            if any(line.split()[1].endswith(local) for line in list(table)[1:]):
                return
        time.sleep(0.01)


def end_peer(proc):
    """Kills a peer process that still runs and closes its output."""
    if proc is None:
        return
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    proc.stdout.close()
