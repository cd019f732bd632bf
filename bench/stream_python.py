"""A reliable mesh stream from Python beside pyzmq PUSH/PULL with CURVE, across two processes.

This process sends EVENTS events of SIZE bytes (1 KiB and 100 B) on one stream, in calls of
BATCH; a child process (this script with --child) takes them. The mesh: `send_blocking` (which waits for credit) on a
reliable stream at the default 64 KiB window (and at 256 KiB, for comparison), also a
fire-and-forget one, the child polling the stream's shard `poll_shard(shard, 512)` until it has
them all (or, fire-and-forget, until none came for half a second). pyzmq (Debian's python3-zmq): a PUSH socket with CURVE sending one event a message,
the child's PULL socket taking them on a loopback TCP port. Events/s from the first event taken
to the last, as the child counts them; one warm-up round of each before the timed ones.
"""

import os
import subprocess
import sys
import time

import vyx

PSK = "5a" * 32
EVENTS = int(os.environ.get("STREAM_EVENTS", "200000"))
BATCH = 32
SIZES = (1024, 100)
STREAM = 7
IDLE = 0.5


def child_mesh():
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
    out = sys.stdout
    out.write(f"{mesh.local_addr} {mesh.public_key} {mesh.node_id}\n")
    out.flush()
    peer = int(sys.stdin.readline())
    mesh.accept(peer)
    mesh.start()
    out.write("ready\n")
    out.flush()
    shard = mesh.shard_for_stream(STREAM)
    poll = mesh.poll_shard
    for line in sys.stdin:
        total = int(line)
        # A fire-and-forget stream may lose events: the round ends once none came for IDLE s.
        got, first, last = 0, None, None
        clock = time.perf_counter
        while got < total:
            events = poll(shard, 512)
            if events:
                last = clock()
                if first is None:
                    first = last
                got += len(events)
            elif last is not None and clock() - last > IDLE:
                break
            else:
                time.sleep(0)
        out.write(f"{got / (last - first)} {got}\n")
        out.flush()
    mesh.shutdown()


def child_zmq():
    import zmq

    ctx = zmq.Context()
    server_public, server_secret = zmq.curve_keypair()
    pull = ctx.socket(zmq.PULL)
    pull.curve_secretkey = server_secret
    pull.curve_publickey = server_public
    pull.curve_server = True
    pull.rcvhwm = 0
    port = pull.bind_to_random_port("tcp://127.0.0.1")
    sys.stdout.write(f"{port} {server_public.decode()}\n")
    sys.stdout.flush()
    recv = pull.recv
    for line in sys.stdin:
        total = int(line)
        recv(copy=False)
        first = time.perf_counter()
        for _ in range(total - 1):
            recv(copy=False)
        took = time.perf_counter() - first
        sys.stdout.write(f"{(total - 1) / took}\n")
        sys.stdout.flush()
    pull.close(0)
    ctx.term()


def spawn(kind):
    # This very interpreter: started by the bench program as plain "python3", sys.executable
    # names whichever python3 comes first on PATH.
    return subprocess.Popen([os.readlink("/proc/self/exe"), __file__, "--child", kind], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)


def mesh_rates(size, reliability, window):
    child = spawn("mesh")
    try:
        addr, key, node_id = child.stdout.readline().split()
        mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
        child.stdin.write(f"{mesh.node_id}\n")
        mesh.connect(addr, key, int(node_id))
        mesh.start()
        assert child.stdout.readline().strip() == "ready"
        stream = mesh.open_stream(int(node_id), STREAM, reliability, window)
        batch = [bytes([i % 251]) * size for i in range(BATCH)]
        send = mesh.send_blocking
        rates = []
        for total in (EVENTS // 4, EVENTS):
            child.stdin.write(f"{total}\n")
            for _ in range(total // BATCH):
                send(stream, batch)
            rate, got = child.stdout.readline().split()
            rates.append((float(rate), int(got) / total))
        mesh.shutdown()
        return rates[-1]
    finally:
        child.stdin.close()
        child.wait()


def zmq_rate(zmq, size):
    child = spawn("zmq")
    try:
        port, server_public = child.stdout.readline().split()
        ctx = zmq.Context()
        push = ctx.socket(zmq.PUSH)
        public, secret = zmq.curve_keypair()
        push.curve_secretkey = secret
        push.curve_publickey = public
        push.curve_serverkey = server_public.encode()
        push.sndhwm = 0
        push.connect(f"tcp://127.0.0.1:{port}")
        payload = b"\x2a" * size
        send = push.send
        rates = []
        for total in (EVENTS // 4, EVENTS):
            child.stdin.write(f"{total}\n")
            for _ in range(total):
                send(payload, copy=False)
            rates.append(float(child.stdout.readline()))
        push.close(0)
        ctx.term()
        return rates[-1]
    finally:
        child.stdin.close()
        child.wait()


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        return child_mesh() if sys.argv[2] == "mesh" else child_zmq()
    print(f"python {sys.version.split()[0]}, {EVENTS:,} events a round, mesh sends in calls of {BATCH}, "
          f"two processes over loopback, load {os.getloadavg()[0]:.1f}")
    try:
        import zmq
    except ImportError:
        zmq = None
        print("pyzmq (python3-zmq) is not installed: pyzmq figures and ratios skipped")
    if zmq is not None and not zmq.has("curve"):
        zmq = None
        print("this libzmq has no CURVE: pyzmq figures and ratios skipped")
    for size in SIZES:
        reliable, _ = mesh_rates(size, "reliable", 65536)
        wide, _ = mesh_rates(size, "reliable", 262144)
        loose, arrived = mesh_rates(size, "fire_and_forget", 65536)
        print(f"  {size:>5} B  mesh reliable, 64 KiB window   {reliable:12,.0f} events/s")
        print(f"  {size:>5} B  mesh reliable, 256 KiB window  {wide:12,.0f} events/s")
        print(f"  {size:>5} B  mesh fire-and-forget           {loose:12,.0f} events/s ({arrived:.0%} arrived)")
        if zmq is not None:
            theirs = zmq_rate(zmq, size)
            print(f"  {size:>5} B  pyzmq {zmq.__version__} CURVE PUSH/PULL      {theirs:12,.0f} events/s")
            print(f"ratio reliable stream (64 KiB window) / pyzmq CURVE, {size} B events: {reliable / theirs:.2f}")
            print(f"ratio reliable stream (256 KiB window) / pyzmq CURVE, {size} B events: {wide / theirs:.2f}")
    print("goal: the reliable stream at the default 64 KiB window >= 1.50x pyzmq CURVE with 1 KiB events")
    return 0


if __name__ == "__main__":
    sys.exit(main())
