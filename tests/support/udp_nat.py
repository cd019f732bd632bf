"""A NAT for one inside peer on loopback, a UDP forwarder whose outside socket (the mapping)
can be replaced mid-stream, as a NAT that forgot a mapping or restarted gives the peer a new
port."""

import select
import socket
import threading
import time


class Nat:
    """A NAT for one inside node, on loopback: what the node sends to `addr` leaves for
    `upstream` from the outside socket (the mapping), and what comes back to that socket goes to
    the node. `rebind()` gives the mapping a new port; with `copies_from` set, every datagram
    also leaves a second time, 20 ms later, from that other socket (an attacker's copy), and
    `to_copier` counts the datagrams the upstream peer sends back to it; `forwarded` counts the
    datagrams passed on either way. While `dropping` is set, every datagram is dropped."""

    def __init__(self, upstream):
        host, port = upstream.rsplit(":", 1)
        self.upstream = (host, int(port))
        self.inside = self._socket()
        self.addr = "127.0.0.1:%d" % self.inside.getsockname()[1]
        self.outside = self._socket()
        self.copies_from = None
        self.to_copier = 0
        self.forwarded = 0
        self.dropping = False
        self.retired = []  # old mappings, closed by the forwarding thread: nothing comes back to them
        self.client = None
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def _socket():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        return s

    def rebind(self):
        with self.lock:
            self.retired.append(self.outside)
            self.outside = self._socket()

    def copy_from_another_address(self):
        with self.lock:
            self.copies_from = self._socket()

    def close(self):
        self.done.set()
        self.thread.join(5)
        for s in [self.inside, self.outside, self.copies_from] + self.retired:
            if s:
                s.close()

    def _run(self):
        late = []  # (due, datagram) of the copies
        while not self.done.is_set():
            with self.lock:
                outside, copies, retired, self.retired = self.outside, self.copies_from, self.retired, []
            for s in retired:
                s.close()
            ready, _, _ = select.select([self.inside, outside] + ([copies] if copies else []), [], [], 0.005)
            for s in ready:
                try:
                    data, src = s.recvfrom(65536)
                except OSError:
                    continue
                if s is copies:
                    self.to_copier += 1
                elif self.dropping:
                    continue
                elif s is self.inside:
                    self.client = src
                    outside.sendto(data, self.upstream)
                    self.forwarded += 1
                    if copies:
                        late.append((time.monotonic() + 0.02, data))
                elif src == self.upstream and self.client:
                    self.inside.sendto(data, self.client)
                    self.forwarded += 1
            now = time.monotonic()
            while late and late[0][0] <= now:
                copies.sendto(late.pop(0)[1], self.upstream)
