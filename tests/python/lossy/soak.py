"""A user's whole application under kills and a bad path: five node processes (soak_node.py)
write a replicated log, call one another (unary and streaming, with deadlines), publish events
of 100 B to 2 MiB among three channel members and fetch one another's blobs of 1-64 MiB, some
of their links through vyx_impair_relay (3 % loss, 20 ms +- 5 ms, 1 % duplicates, datagrams
past a 1,280-byte MTU dropped), while this controller SIGKILLs, SIGSTOPs (1-5 s), shuts down
and restarts nodes at random (the same identity, port and directory). At the end it checks
what a user relies on against the nodes' journals and logs, and reports the figures.

    python3 soak.py --minutes 30 [--seed N] [--dir D] [--json out.json]

run() is what tests/python/lossy/test_soak.py calls; it returns the report and the list of
faults (empty when every invariant held)."""

import argparse
import collections
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lossy_lab  # noqa: E402

PSK = "5a" * 32
N = 5
MEMBERS = [0, 2, 4]  # the channel's three members
IMPAIRED = {(0, 3), (1, 3), (0, 4), (2, 4), (3, 4)}  # pairs whose datagrams pass through a relay
MESH = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000, "path_mtu": 1280}
RELAY = {"drop": 0.03, "dup": 0.01, "delay_ms": 20, "jitter_ms": 5, "max_datagram": 1252}
COMMAND_BOUND = 30


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Fault(AssertionError):
    pass


class Proc:
    """One incarnation of node `index`."""

    def __init__(self, soak, index, inc):
        self.soak, self.index, self.inc = soak, index, inc
        self.dir = os.path.join(soak.base, "node%d" % index)
        os.makedirs(self.dir, exist_ok=True)
        self.err = open(os.path.join(self.dir, "stderr-%d.txt" % inc), "w")
        cfg = {"index": index, "inc": inc, "seed": ("%02x" % (0x40 + index)) * 32, "dir": self.dir,
               "bind": "127.0.0.1:%d" % soak.ports[index], "psk": PSK, "mesh": MESH}
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "soak_node.py"), json.dumps(cfg)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.started_at, self.ended_at, self.end = time.time(), None, None
        self.stopped = False
        info = self.result(30, "start")
        self.id, self.key, self.pid = info["node_id"], info["key"], info["pid"]

    def result(self, bound, op):
        ready, _, _ = select.select([self.proc.stdout], [], [], bound)
        if not ready:
            raise Fault("node %d: %s gave no answer within its bound of %.0f s" % (self.index, op, bound))
        line = self.proc.stdout.readline()
        if not line:
            raise Fault("node %d: process ended during %s (rc %s)" % (self.index, op, self.proc.poll()))
        answer = json.loads(line)
        if "error" in answer:
            raise Fault("node %d: %s: %s" % (self.index, op, answer["error"]))
        return answer["value"]

    def __call__(self, op, bound=COMMAND_BOUND, **args):
        self.ask(op, **args)
        return self.answer(bound)

    def ask(self, op, **args):
        """Sends a command whose answer answer() reads (the node works on it meanwhile)."""
        self.asked = (op, time.monotonic())
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()

    def answer(self, bound=COMMAND_BOUND):
        op, t0 = self.asked
        out = self.result(max(0.0, t0 + bound - time.monotonic()), op)
        self.soak.longest(op, time.monotonic() - t0, bound)
        return out

    def alive(self):
        return self.proc.poll() is None

    def sample(self):
        try:
            status = open("/proc/%d/status" % self.pid).read()
            fds = len(os.listdir("/proc/%d/fd" % self.pid))
        except FileNotFoundError:
            return None
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        return {"rss_kb": int(fields["VmRSS"].split()[0]), "threads": int(fields["Threads"]), "fds": fds}


class Soak:
    def __init__(self, base, seed, log=print):
        self.base, self.rng, self.say = base, random.Random(seed), log
        self.seed = seed
        self.ports = [free_port() for _ in range(N)]
        self.nodes = [None] * N
        self.incs = [0] * N
        self.history = []  # every incarnation, ended or not
        self.relays = {}
        self.events = []  # (time, what)
        self.bounds = {}
        self.samples = collections.defaultdict(list)  # (index, inc) -> [(t, sample)]
        self.subscribed = {}  # (member, publisher) -> time the member's current incarnation subscribed
        self.repairs = []
        self.stops = []  # (node, from, to): SIGSTOPs, which stop a caller's clock too
        self.faults = []
        self.watch = None  # the machine's stall watch (lossy_lab.StallWatch)

    def longest(self, op, seconds, bound):
        got = self.bounds.get(op)
        if got is None or seconds > got[0]:
            self.bounds[op] = (seconds, bound)

    def note(self, what):
        self.events.append((time.time(), what))
        self.say("%7.1f %s" % (time.time() - self.t0, what))

    def addr(self, dialer, target):
        """Where `dialer` sends to reach `target`: its relay's front port for an impaired pair."""
        pair = (min(dialer, target), max(dialer, target))
        if pair not in IMPAIRED:
            return "127.0.0.1:%d" % self.ports[target]
        relay = self.relays.get((dialer, target))
        if relay is None:
            relay = lossy_lab.Relay("127.0.0.1:%d" % self.ports[target], seed=self.rng.randrange(1 << 30), **RELAY)
            self.relays[(dialer, target)] = relay
        return "127.0.0.1:%d" % relay.port

    def spawn(self, i):
        self.incs[i] += 1
        p = Proc(self, i, self.incs[i])
        self.nodes[i] = p
        self.history.append(p)
        return p

    def live(self, but=None):
        return [p for p in self.nodes if p is not None and p.alive() and not p.stopped and p.index != but]

    def join(self, p, others, start=False):
        """`p` (not started) takes a session from each of `others`, which dial it. With `start`,
        `p` starts once its accepts have returned, as its own program would, while the others'
        connects end on their own machines."""
        p("accept", ids=[o.id for o in others])
        for o in others:
            o.ask("connect", addr=self.addr(o.index, p.index), key=p.key, peer=p.id)
        failed = []
        try:
            left = p("await")
            if start and not left:
                p("start")
        finally:
            for o in others:  # every answer is read, so that no survivor's next command reads this one's
                try:
                    o.answer()
                except Fault as e:
                    failed.append(e)
        if failed:
            raise failed[0]
        if left:
            raise Fault("node %d: %d accepts still waiting after 20 s" % (p.index, left))

    def ids(self):
        return {str(i): self.nodes[i].id for i in range(N)}

    def bring_up(self, p, fresh_mesh=False):
        """Setup of a node that is connected and started: its log, services, blobs, channel."""
        p("setup", bound=120, peers=self.ids(), pinned=[self.nodes[i].id for i in range(N)], members=MEMBERS)

    def subscribe_members(self, p):
        if p.index not in MEMBERS:
            return
        for m in MEMBERS:
            if m == p.index:
                continue
            q = self.nodes[m]
            if q is None or not q.alive() or q.stopped:
                continue
            p("subscribe", publisher=m)
            self.subscribed[(p.index, m)] = time.time()
            q("subscribe", publisher=p.index)
            self.subscribed[(m, p.index)] = time.time()

    def start_all(self):
        # The machine's own stalls (lossy_lab.STALL_WATCH): a node's lateness is judged beyond them.
        self.watch = lossy_lab.StallWatch(os.path.join(self.base, "stalls.txt"))
        for i in range(N):
            p = self.spawn(i)
            self.join(p, [self.nodes[j] for j in range(i)])
        for p in self.nodes:
            p("start")
        for p in self.nodes:
            self.bring_up(p)
        for m in MEMBERS:
            for pub in MEMBERS:
                if m != pub:
                    self.nodes[m]("subscribe", publisher=pub)
                    self.subscribed[(m, pub)] = time.time()
        for p in self.nodes:
            p("run")

    def restart(self, i, why, tries=2):
        """Node `i` again; a start that fails (a fault, recorded) is killed and made again."""
        try:
            return self._restart(i, why)
        except Fault as e:
            self.faults.append("restart of node %d (%s): %s" % (i, why, e))
            self.note("restart of node %d failed: %s" % (i, e))
            if tries <= 1:
                raise
            self.kill(i)
            return self.restart(i, why + ", again", tries - 1)

    def _restart(self, i, why):
        others = self.live(but=i)
        p = self.spawn(i)
        t0 = time.monotonic()
        self.join(p, others, start=True)
        self.bring_up(p)
        self.subscribe_members(p)
        p("run")
        self.note("node %d inc %d back (%s) in %.2f s" % (i, p.inc, why, time.monotonic() - t0))
        return p

    def end_of(self, p, how):
        p.ended_at, p.end = time.time(), how

    def kill(self, i):
        p = self.nodes[i]
        if p.alive():
            os.kill(p.pid, signal.SIGKILL)
        p.proc.wait()
        self.end_of(p, "SIGKILL")
        self.note("node %d SIGKILL" % i)

    def shut(self, i):
        p = self.nodes[i]
        seconds = p("exit", bound=15)
        try:
            p.proc.wait(15)
        except subprocess.TimeoutExpired:
            raise Fault("node %d: process still running 15 s after its shutdown returned" % i)
        self.end_of(p, "shutdown")
        self.note("node %d shut down (%.2f s), rc %d" % (i, seconds, p.proc.returncode))
        if p.proc.returncode != 0:
            self.faults.append("node %d inc %d exited with %d after shutdown" % (i, p.inc, p.proc.returncode))

    def stop(self, i, seconds):
        p = self.nodes[i]
        p.stopped = True
        os.kill(p.pid, signal.SIGSTOP)
        self.note("node %d SIGSTOP %.1f s" % (i, seconds))
        t0 = time.time()
        time.sleep(seconds)
        os.kill(p.pid, signal.SIGCONT)
        p.stopped = False
        self.stops.append((i, t0, time.time()))

    def repair_parted(self):
        """A node whose log parts from its leader's replicates nothing more until its log
        directory is moved aside: what its user does, counted."""
        for p in self.live():
            st = p("state")
            if st and st["diverged_at"] is not None:
                self.note("node %d log parts at %d (%s): moved aside" % (p.index, st["diverged_at"], st["role"]))
                self.repairs.append({"node": p.index, "inc": p.inc, "diverged_at": st["diverged_at"], "role": st["role"]})
                self.kill(p.index)
                n = len([r for r in self.repairs if r["node"] == p.index])
                os.rename(os.path.join(p.dir, "log"), os.path.join(p.dir, "log.parted-%d" % n))
                self.restart(p.index, "log moved aside")

    def sample_all(self):
        for p in self.nodes:
            if p is not None and p.alive():
                s = p.sample()
                if s:
                    self.samples[(p.index, p.inc)].append((time.time() - self.t0, s))

    def chaos(self, seconds, gap):
        end = time.monotonic() + seconds
        next_sample = 0
        while time.monotonic() < end:
            if time.monotonic() >= next_sample:
                self.sample_all()
                next_sample = time.monotonic() + self.sample_every
            time.sleep(self.rng.uniform(*gap))
            if time.monotonic() >= end:
                break
            i = self.rng.randrange(N)
            what = self.rng.choice(("kill", "kill", "stop", "stop", "shutdown"))
            if what == "stop":
                self.stop(i, self.rng.uniform(1, 5))
            elif what == "kill":
                self.kill(i)
                time.sleep(self.rng.uniform(0.5, 3))
                self.restart(i, "after SIGKILL")
            else:
                self.shut(i)
                time.sleep(self.rng.uniform(0.5, 3))
                self.restart(i, "after shutdown")
            time.sleep(2)
            self.repair_parted()
        self.sample_all()

    def settle(self, within=60):
        """Quiets every node, lets the log catch up, and dumps it everywhere."""
        for p in self.nodes:
            left = p("quiet", bound=90, within=60)
            if left:
                self.faults.append("node %d inc %d: workloads still running 60 s after quiet: %s" % (p.index, p.inc, left))
        for p in self.nodes:
            p("drain", bound=30, seconds=3 if p is self.nodes[0] else 0)
        t0 = time.monotonic()
        while True:
            states = [p("state") for p in self.nodes]
            ends = {s["next_seq"] for s in states}
            roles = sorted(s["role"] for s in states)
            if len(ends) == 1 and roles.count("leader") == 1 and all(s["replicated_through"] == s["next_seq"] for s in states):
                break
            if time.monotonic() - t0 > within:
                self.faults.append("the logs did not settle within %d s: %s" % (within, states))
                break
            time.sleep(0.5)
        self.settle_s = time.monotonic() - t0
        return [p("dump", bound=60) for p in self.nodes]

    def close(self):
        exits = []
        for p in self.nodes:
            if p is None or not p.alive():
                continue
            t0 = time.monotonic()
            try:
                p("exit", bound=15)
                p.proc.wait(15)
                exits.append((p.index, time.monotonic() - t0, p.proc.returncode))
                self.end_of(p, "end")
            except (Fault, subprocess.TimeoutExpired) as e:
                self.faults.append("node %d did not exit cleanly: %s" % (p.index, e))
                p.proc.kill()
                p.proc.wait()
        for r in self.relays.values():
            r.close()
        for p in self.history:
            p.err.close()
        return exits

    def cleanup(self):
        if self.watch is not None:
            self.watch.close()
        for p in self.history:
            if p.alive():
                os.kill(p.pid, signal.SIGCONT)
                p.proc.kill()
                p.proc.wait()
        for r in self.relays.values():
            r.close()


def journals(base):
    """The records of the five journals, and how many were cut (by a kill, or a write cut short
    with the disk full): the record written after a cut one continues its line."""
    out, cut = [], 0
    for i in range(N):
        path = os.path.join(base, "node%d" % i, "journal.jsonl")
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    if not line.endswith("\n"):  # a line cut by a kill is not a record
                        cut += 1
                        continue
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        cut += 1
                        at = line.rfind('{"t": ', 1)
                        if at > 0:
                            out.append(json.loads(line[at:]))
    return out, cut


def check(soak, dumps, exits):
    """The invariants, and the figures; returns (report, faults)."""
    faults = list(soak.faults)
    recs, cut = journals(soak.base)
    by = collections.defaultdict(list)
    for r in recs:
        by[r["t"]].append(r)
    report = {"seed": soak.seed, "t0": soak.t0, "minutes": (time.time() - soak.t0) / 60,
              "events": [(round(t - soak.t0, 1), w) for t, w in soak.events],
              "actions": collections.Counter(p.end for p in soak.history if p.end and p.end != "end"),
              "stops": len(soak.stops), "repairs": soak.repairs, "journal_lines_cut": cut}

    # The log: one history, every confirmed entry in it once, at its seq, on every node.
    logs = [d["log"] for d in dumps]
    whole = max(logs, key=len)
    for i, log in enumerate(logs):
        if log != whole[:len(log)]:
            at = next(k for k, (a, b) in enumerate(zip(log, whole)) if a != b)
            faults.append("node %d's log parts from the longest at seq %d" % (i, at))
        if len(log) != len(whole):
            faults.append("node %d holds %d entries of %d after settling" % (i, len(log), len(whole)))
    counts = collections.Counter(whole)
    twice = [p for p, c in counts.items() if c > 1]
    if twice:
        faults.append("%d log entries appear more than once, e.g. %s" % (len(twice), twice[:3]))
    acked = [(seq, payload) for r in by["ack"] for seq, payload in r["entries"]]
    lost = [(s, p) for s, p in acked if s >= len(whole) or whole[s] != p]
    if lost:
        faults.append("%d confirmed entries are not at their seq, e.g. %s" % (len(lost), lost[:3]))
    last = {}
    for seq, payload in enumerate(whole):
        n, inc, k = payload[1:].split(".")
        key = (n, inc)
        if key in last and int(k) <= last[key]:
            faults.append("writer %s's entry %s comes after its entry %d" % (key, k, last[key]))
        last[key] = int(k)
    report["log"] = {"entries": len(whole), "confirmed": len(acked), "waits": len(by["wait"]),
                     "waits_confirmed": sum(r["ok"] for r in by["wait"]), "settle_s": soak.settle_s}
    for kind in ("read_gap", "entry_changed", "log_shrank", "thread_died", "call_wrong", "stream_wrong",
                 "fetch_wrong", "append_failed", "accept_failed"):
        if by[kind]:
            faults.append("%d %s records, e.g. %s" % (len(by[kind]), kind, by[kind][:2]))

    # Calls: none ran twice; each ended within its deadline.
    ran = collections.Counter(r["id"].strip() for r in by["ran"])
    twice = [i for i, c in ran.items() if c > 1]
    if twice:
        faults.append("%d calls ran more than once, e.g. %s" % (len(twice), twice[:3]))

    def stopped_meanwhile(r):
        return any(n == r["n"] and a < r["at"] and b > r["at"] - r["s"] for n, a, b in soak.stops)

    spans = lossy_lab.read_stalls(soak.watch.path) if soak.watch else []

    def stalled(r):
        return lossy_lab.stalled_within(spans, r["at"] - r["s"], r["at"])

    def outcomes(kind, slack):
        rs = by[kind]
        late = [r for r in rs if r["s"] > r["bound"] + slack + stalled(r) and not stopped_meanwhile(r)]
        if late:
            worst = max(late, key=lambda r: r["s"])
            faults.append("%d %s past their bound of %.1f s (+%.1f), longest %.2f s (the machine stalled %.2f s"
                          " of it): %s" % (len(late), kind, late[0]["bound"], slack, worst["s"], stalled(worst),
                                           worst.get("why")))
        why = collections.Counter((r.get("why") or "")[:90] for r in rs if not r["ok"])
        mute = [r for r in rs if not r["ok"] and len((r.get("why") or "").split(":", 1)[-1].strip()) < 8]
        if mute:
            faults.append("%d %s failed without saying why: %s" % (len(mute), kind, mute[:2]))
        return {"n": len(rs), "ok": sum(r["ok"] for r in rs),
                "longest_s": round(max((r["s"] for r in rs), default=0), 3), "bound_s": rs[0]["bound"] if rs else None,
                "failures": dict(why.most_common(6))}

    report["call"] = outcomes("call", 1.0)
    report["stream"] = outcomes("stream", 1.0)
    report["fetch"] = outcomes("fetch", 30.0)
    report["fetch"]["bytes"] = sum(r["size"] for r in by["fetch"] if r["ok"])
    report["pub"] = outcomes("pub", 1.0)
    waits = by["wait"]
    report["wait"] = {"n": len(waits), "longest_s": round(max((r["s"] for r in waits), default=0), 3), "bound_s": 3.0}
    late = [r for r in waits if r["s"] > r["bound"] + 1.0 + stalled(r) and not stopped_meanwhile(r)]
    if late:
        faults.append("%d log waits past their 3 s bound, longest %.2f s" % (len(late), max(r["s"] for r in late)))

    # Events: at most once per member, whole, and once where the publish delivered it to a member
    # process that was subscribed then and lived to the end.
    got = collections.Counter((r["n"], tuple(r["key"])) for r in by["got"])
    dups = [k for k, c in got.items() if c > 1]
    if dups:
        faults.append("%d events arrived more than once at a member, e.g. %s" % (len(dups), dups[:3]))
    broken = [r for r in by["got"] if not r["whole"]]
    if broken:
        faults.append("%d events arrived damaged, e.g. %s" % (len(broken), broken[:2]))
    survivors = {p.index: p for p in soak.history if p.end == "end"}
    promised = missing = 0
    missing_first = []
    for r in by["pub"]:
        for m in r.get("to") or []:
            q = survivors.get(m)
            sub = soak.subscribed.get((m, r["n"]))
            if q is None or sub is None or r["at"] < max(sub, q.started_at) + 1:
                continue
            # the publisher's incarnation must have been the one subscribed to
            pub_p = next((p for p in soak.history if p.index == r["n"] and p.inc == r["inc"]), None)
            if pub_p is None or pub_p.started_at > sub:
                continue
            promised += 1
            if got[(m, (r["n"], r["inc"], r["k"]))] == 0:
                missing += 1
                missing_first.append((m, r["n"], r["inc"], r["k"], r["size"]))
    if missing:
        faults.append("%d of %d events delivered to a member that lived on never reached it, e.g. %s"
                      % (missing, promised, missing_first[:3]))
    report["channel"] = {"received": len(by["got"]), "promised": promised, "missing": missing}

    # Processes: bounded memory, descriptors and threads; clean exits.
    res = {}
    for (i, inc), ss in soak.samples.items():
        if len(ss) < 3:
            continue
        first, mid, lastn = ss[0][1], ss[len(ss) // 2][1], ss[-1][1]
        res["%d.%d" % (i, inc)] = {"minutes": round((ss[-1][0] - ss[0][0]) / 60, 1),
                                   "rss_mb": [round(s["rss_kb"] / 1024) for s in (first, mid, lastn)],
                                   "fds": [s["fds"] for s in (first, mid, lastn)],
                                   "threads": [s["threads"] for s in (first, mid, lastn)],
                                   "max_threads": max(s["threads"] for _, s in ss), "max_fds": max(s["fds"] for _, s in ss)}
        if lastn["fds"] > 2 * mid["fds"] + 50 or lastn["threads"] > 2 * mid["threads"] + 20:
            faults.append("node %d.%d grew: %s" % (i, inc, res["%d.%d" % (i, inc)]))
    report["resources"] = res
    report["exits"] = [{"node": i, "s": round(s, 2), "rc": rc} for i, s, rc in exits]
    for i, s, rc in exits:
        if rc != 0:
            faults.append("node %d exited with %d" % (i, rc))
    report["bounds"] = {k: [round(v[0], 3), v[1]] for k, v in soak.bounds.items()}
    report["machine_stalls"] = {"n": len(spans), "longest_s": round(max((b - a for a, b in spans), default=0), 3)}
    return report, faults


def run(minutes, seed=1, base=None, gap=(5, 25), sample_every=60, log=print):
    own = base is None
    base = base or tempfile.mkdtemp(prefix="vyx-soak-")
    soak = Soak(base, seed, log)
    soak.sample_every = sample_every
    soak.t0 = time.time()
    try:
        soak.start_all()
        soak.note("five nodes up")
        soak.chaos(minutes * 60, gap)
        dumps = soak.settle()
        exits = soak.close()
        report, faults = check(soak, dumps, exits)
    finally:
        soak.cleanup()
        if own:
            shutil.rmtree(base, ignore_errors=True)
    return report, faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dir")
    ap.add_argument("--json")
    ap.add_argument("--gap", type=float, nargs=2, default=(5, 25))
    a = ap.parse_args()
    if a.dir:
        os.makedirs(a.dir, exist_ok=True)
    report, faults = run(a.minutes, a.seed, a.dir, tuple(a.gap))
    print(json.dumps(report, indent=1, default=str))
    print("\n".join(["FAULTS:"] + faults) if faults else "every invariant held")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"report": report, "faults": faults}, f, indent=1, default=str)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
