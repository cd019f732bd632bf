"""One process of a scale run: hosts a few nodes, each made inside its own network namespace,
and answers the driver's commands, one JSON line in, one JSON line out.

    worker.py '<json config>'    config: {"psk": hex, "nodes": [{"ns": name, "bind": ip}, ...]}

The first line out lists the nodes ({"nodes": [{"node_id", "addr", "key"}]}); then every
command {"op": ..., ...} gets {"ok": true, ...} or {"ok": false, "error": text}."""

import ctypes
import json
import os
import sys
import threading
import time

import vyx

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def setns(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)


def in_namespace(ns, fn):
    """fn() on a thread of its own inside namespace `ns`: sockets it makes belong there."""
    out = {}

    def run():
        try:
            setns(f"/run/netns/{ns}")
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def interface_counters(ns):
    """rx/tx bytes and packets of eth0 as the node's namespace counts them."""
    def read():
        with open("/proc/thread-self/net/dev") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name.strip() == "eth0":
                    v = [int(x) for x in rest.split()]
                    return {"rx_bytes": v[0], "rx_packets": v[1], "tx_bytes": v[8], "tx_packets": v[9]}
        return {}
    return in_namespace(ns, read)


def process_figures():
    with open("/proc/self/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    status = {}
    with open("/proc/self/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    return {"cpu_s": cpu, "rss_kb": int(status["VmRSS"].split()[0]), "threads": int(status["Threads"]),
            "fds": len(os.listdir("/proc/self/fd"))}


class Worker:
    def __init__(self, config):
        self.psk = config["psk"]
        self.spec = config["nodes"]
        self.nodes = [in_namespace(n["ns"], lambda n=n: vyx.VyxMesh(f"{n['bind']}:0", self.psk)) for n in self.spec]
        self.alive = [True] * len(self.nodes)
        self.accepts = []
        self.serving = []

    def hello(self):
        return {"nodes": [{"node_id": n.node_id, "addr": n.local_addr, "key": n.public_key} for n in self.nodes]}

    def op_accept(self, node, peers):
        for peer in peers:
            result = {"peer": peer}

            def run(n=self.nodes[node], peer=peer, result=result):
                try:
                    n.accept(peer)
                except Exception as e:
                    result["error"] = str(e)
            t = threading.Thread(target=run)
            t.start()
            self.accepts.append((t, node, result))
        return {}

    def op_connect(self, node, peers):
        errors = []
        for addr, key, peer in peers:
            try:
                self.nodes[node].connect(addr, key, peer)
            except Exception as e:
                errors.append([peer, str(e)])
        return {"errors": errors}

    def op_wait_accepts(self):
        failed = []
        for t, node, result in self.accepts:
            t.join()
            if "error" in result:
                failed.append([node, result["peer"], result["error"]])
        self.accepts = []
        return {"failed": failed}

    def op_start(self):
        for n in self.nodes:
            n.start()
        return {}

    def op_reflex(self, node, override=None):
        """The address peers dial: its own for a node on the bridge; for a node behind a NAT,
        what its peers see of it, as the NAT classification finds it (a symmetric NAT's is good
        for nobody, and the class says so)."""
        n = self.nodes[node]
        if override:
            n.set_reflex_override(override)
        else:
            n.reclassify_nat()
        return {"reflex": n.reflex_addr(), "nat": n.nat_type()}

    def op_announce(self, tags):
        for node, t in tags.items():
            self.nodes[int(node)].announce_capabilities({"tags": t})
        return {}

    def op_serve(self):
        for n in self.nodes:
            rpc = vyx.MeshRpc(n)
            self.serving.append((rpc, rpc.serve("echo", lambda request: request)))
        return {}

    def op_find(self, tag):
        out = {}
        for i, n in enumerate(self.nodes):
            if self.alive[i]:
                out[i] = n.find_nodes({"require_tags": [tag]})
        return {"found": out}

    def op_fold_sizes(self):
        return {"sizes": {i: len(n.find_nodes({})) for i, n in enumerate(self.nodes) if self.alive[i]}}

    def op_leave(self, node):
        self.alive[node] = False
        self.nodes[node].shutdown()
        return {}

    def op_calls(self, plan, timeout_ms):
        results = []
        for node, target, key in plan:
            n = self.nodes[node]
            r = {"node": node, "target": target}
            t0 = time.monotonic()
            try:
                n.connect_direct_auto(target, key)
            except Exception as e:
                r["session_error"] = str(e)
            r["session_s"] = time.monotonic() - t0
            t1 = time.monotonic()
            try:
                body = vyx.MeshRpc(n).call(target, "echo", b"x" * 64, {"timeout_ms": timeout_ms})
                r["ok"] = body == b"x" * 64
            except Exception as e:
                r["ok"] = False
                r["error"] = f"{type(e).__name__}: {e}"
            r["call_s"] = time.monotonic() - t1
            results.append(r)
        return {"results": results}

    def op_counters(self):
        return {"process": process_figures(),
                "nodes": {i: interface_counters(s["ns"]) for i, s in enumerate(self.spec) if self.alive[i]},
                "peers": {i: n.peer_count() for i, n in enumerate(self.nodes) if self.alive[i]}}

    def op_exit(self):
        for i, n in enumerate(self.nodes):
            if self.alive[i]:
                n.shutdown()
        return {"exit": True}


def main():
    w = Worker(json.loads(sys.argv[1]))
    print(json.dumps(w.hello()), flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd.pop("op")
        try:
            out = getattr(w, "op_" + op)(**cmd)
            out["ok"] = True
        except Exception as e:
            out = {"ok": False, "error": f"{type(e).__name__}: {e}"}
        print(json.dumps(out), flush=True)
        if out.get("exit"):
            break


if __name__ == "__main__":
    main()
