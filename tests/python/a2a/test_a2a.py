"""Agent task hand-off between loopback nodes of this process: a submitter hands tasks to an
executor node whose tasks Python coroutines perform, follows them and cancels them; a third
node sees none of them. Records are checked against Python's own compact JSON writer."""

import asyncio
import json
import re
import threading
import time

import pytest

import vyx

PSK = "ab" * 32


def connect(a, b):
    """b dials a; a answers on a thread of its own."""
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)


def wait_for(cond, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.01)
    return cond()


@pytest.fixture
def mesh():
    """(submitter, executor, other): the submitter and the other node both dial the executor."""
    submitter, executor, other = (vyx.VyxMesh("127.0.0.1:0", PSK) for _ in range(3))
    connect(executor, submitter)
    connect(executor, other)
    for m in (submitter, executor, other):
        m.start()
    yield submitter, executor, other
    for m in (submitter, executor, other):
        m.shutdown()


def record_of(submitter, executor, task_id, state, timeout=5.0):
    """The task's parsed record once its state is `state`."""
    def ready():
        text = submitter.task_status(executor.node_id, task_id)
        return text if text is not None and json.loads(text)["state"]["state"] == state else None
    text = wait_for(ready, timeout)
    assert text is not None, submitter.task_status(executor.node_id, task_id)
    parsed = json.loads(text)
    # The executor writes records compactly, keys in order, non-ASCII as UTF-8.
    assert text == json.dumps(parsed, separators=(",", ":"), ensure_ascii=False)
    return parsed


def test_a_task_runs_to_completion_with_the_briefs_values(mesh):
    submitter, executor, _ = mesh
    seen = []

    async def work(task_id, prompt, context_refs, tags):
        seen.append((task_id, prompt, context_refs, tags, threading.current_thread().name))
        await asyncio.sleep(0)
        return "blob:" + prompt

    handle = executor.serve_a2a(work)
    first = submitter.submit_task(executor.node_id, "résumé ✓", ["blob:ctx"], tags=["gpu"])
    second = submitter.submit_task(executor.node_id, "résumé ✓")
    for task_id in (first, second):
        assert re.fullmatch(r"[0-9a-f]{32}", task_id)
    assert first != second
    record = record_of(submitter, executor, first, "completed")
    assert record["state"] == {"state": "completed", "result_ref": "blob:résumé ✓"}
    assert record["brief"] == {"task_id": first, "prompt": "résumé ✓", "context_refs": ["blob:ctx"], "tags": ["gpu"]}
    assert abs(record["updated_at"] - time.time()) < 60
    bare = record_of(submitter, executor, second, "completed")
    assert bare["brief"]["context_refs"] == [] and bare["brief"]["tags"] == []
    assert sorted(seen) == sorted([
        (first, "résumé ✓", ["blob:ctx"], ["gpu"], "vyx-py-async-dispatcher"),
        (second, "résumé ✓", [], [], "vyx-py-async-dispatcher"),
    ])
    # Finished tasks cannot be cancelled; unknown ones are not there.
    assert submitter.cancel_task(executor.node_id, first) is False
    assert submitter.task_status(executor.node_id, "0" * 32) is None
    assert submitter.cancel_task(executor.node_id, "0" * 32) is False
    handle.stop()


async def raises(*_):
    raise ValueError("quota exhausted")


async def returns_int(*_):
    return 5


async def returns_none(*_):
    return None


def plain(*_):
    return "r1"


async def takes_nothing():
    return "r1"


@pytest.mark.parametrize("callback, error", [
    (raises, "a2a task handler raised: ValueError: quota exhausted"),
    (returns_int, "a2a task handler must return a str result ref: TypeError: 'int' object cannot be converted to 'str'"),
    (returns_none, "a2a task handler must return a str result ref: TypeError: "),
    (plain, "a2a executor: calling the task handler failed: "),
    (takes_nothing, "a2a executor: calling the task handler failed: TypeError: "),
    (42, "a2a executor: calling the task handler failed: TypeError: 'int' object is not callable"),
])
def test_each_failure_of_the_callback_fails_the_task_with_its_text(mesh, callback, error):
    submitter, executor, _ = mesh
    handle = executor.serve_a2a(callback)
    task_id = submitter.submit_task(executor.node_id, "p")
    record = record_of(submitter, executor, task_id, "failed")
    assert record["state"]["error"].startswith(error), record
    # The service goes on accepting tasks.
    assert submitter.submit_task(executor.node_id, "again")
    handle.stop()


def test_cancelling_a_running_task_cancels_its_coroutine(mesh):
    submitter, executor, other = mesh
    started, outcome = threading.Event(), []

    async def slow(task_id, prompt, context_refs, tags):
        started.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            outcome.append("cancelled")
            raise
        return "late"

    handle = executor.serve_a2a(slow)
    task_id = submitter.submit_task(executor.node_id, "long")
    assert started.wait(5)
    record_of(submitter, executor, task_id, "running")
    # Another node neither sees nor cancels it.
    assert other.task_status(executor.node_id, task_id) is None
    assert other.cancel_task(executor.node_id, task_id) is False
    assert submitter.cancel_task(executor.node_id, task_id) is True
    record_of(submitter, executor, task_id, "cancelled")
    assert wait_for(lambda: outcome == ["cancelled"])
    assert submitter.cancel_task(executor.node_id, task_id) is False
    handle.stop()


def test_one_serving_instance_per_node_and_its_handle(mesh):
    submitter, executor, _ = mesh

    async def work(*_):
        return "r"

    handle = executor.serve_a2a(callback=work)
    assert handle.serving is True
    assert repr(handle) == "A2aServeHandle(serving=true)"
    with pytest.raises(RuntimeError) as e:
        executor.serve_a2a(work)
    assert str(e.value) == "serve_a2a failed: already serving service `vyx.a2a.task` on this node"
    task_id = submitter.submit_task(executor.node_id, "still served")
    record_of(submitter, executor, task_id, "completed")
    handle.stop()
    handle.stop()
    assert handle.serving is False
    assert repr(handle) == "A2aServeHandle(serving=false)"
    with pytest.raises(TypeError):
        vyx.A2aServeHandle()
    # A new instance starts with an empty table.
    again = executor.serve_a2a(work)
    assert submitter.task_status(executor.node_id, task_id) is None
    again.stop()


def test_a_stopped_executor_no_longer_answers(mesh):
    submitter, executor, _ = mesh

    async def work(*_):
        return "r"

    executor.serve_a2a(work).stop()
    # Refused at once, not at the call's 10 s: the stopped services refuse what comes later.
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^submit_task: a2a transport failed: call: server returned status 0x0004: "
                                           r"service closed: request refused before its handler ran"):
        submitter.submit_task(executor.node_id, "p")
    assert time.monotonic() - started < 2


def test_a_task_submitted_through_a_relay_belongs_to_its_sender():
    submitter, relay, executor = (vyx.VyxMesh("127.0.0.1:0", PSK, auto_direct_upgrade=False) for _ in range(3))
    connect(relay, submitter)
    connect(relay, executor)
    for m in (submitter, relay, executor):
        m.start()
    try:
        # Published at the relay's address, the executor is reached through it: a relayed session.
        executor.set_reflex_override(relay.local_addr)
        executor.announce_capabilities({"tags": ["behind-relay"]})
        assert wait_for(lambda: submitter.peer_nat_type(executor.node_id) == "open")
        submitter.connect_direct(executor.node_id, executor.public_key, relay.node_id)

        async def slow(*_):
            await asyncio.sleep(30)
            return "late"

        handle = executor.serve_a2a(slow)
        task_id = submitter.submit_task(executor.node_id, "via relay")
        record_of(submitter, executor, task_id, "running")
        assert relay.task_status(executor.node_id, task_id) is None
        assert relay.cancel_task(executor.node_id, task_id) is False
        assert submitter.cancel_task(executor.node_id, task_id) is True
        record_of(submitter, executor, task_id, "cancelled")
        handle.stop()
    finally:
        for m in (submitter, relay, executor):
            m.shutdown()


def test_arguments_and_unreachable_targets(mesh):
    submitter, executor, _ = mesh
    with pytest.raises(TypeError, match="tags"):
        submitter.submit_task(executor.node_id, "p", tags="gpu")
    with pytest.raises(TypeError, match="context_refs"):
        submitter.submit_task(executor.node_id, "p", [1])
    with pytest.raises(OverflowError, match="target_node_id"):
        submitter.submit_task(-1, "p")
    with pytest.raises(OverflowError, match="target_node_id"):
        submitter.task_status(1 << 64, "t")
    with pytest.raises(TypeError, match="target_node_id"):
        submitter.cancel_task("node", "t")
    with pytest.raises(RuntimeError, match=r"^submit_task: a2a transport failed: call: no route to target 0x3039: "):
        submitter.submit_task(12345, "p")
    with pytest.raises(RuntimeError, match=r"^cancel_task: a2a transport failed: call: no route to target 0x3039: "):
        submitter.cancel_task(12345, "t")
    # Each call's time-out: keyword only, at least 1 ms.
    for call, args in ((submitter.submit_task, (executor.node_id, "p")), (submitter.task_status, (executor.node_id, "t")),
                       (submitter.cancel_task, (executor.node_id, "t"))):
        with pytest.raises(ValueError, match="^timeout_ms must be at least 1$"):
            call(*args, timeout_ms=0)
        with pytest.raises(OverflowError, match="timeout_ms"):
            call(*args, timeout_ms=-1)
        with pytest.raises(TypeError, match="positional argument"):
            call(*args, *([None, None] if call == submitter.submit_task else []), 1000)
    async def never(task_id, prompt, context_refs, tags):
        return ""
    handle = executor.serve_a2a(never)
    assert submitter.task_status(executor.node_id, "t", timeout_ms=1 << 62) is None
    handle.stop()


def body_size(text):
    """The body a call or reply carrying `text` takes: one decimal value a byte, commas, brackets."""
    data = text.encode()
    # A digit a byte, one more from 10 and another from 100.
    digits = len(data) + len(data.translate(None, bytes(range(10)))) + len(data.translate(None, bytes(range(100))))
    return 2 + max(len(data) - 1, 0) + digits


LIMIT = 4194304


def longest(fits):
    """The largest n for which fits(n), fits growing false once."""
    low, high = 0, 1 << 26
    while low + 1 < high:
        mid = (low + high) // 2
        low, high = (mid, high) if fits(mid) else (low, mid)
    return low


def test_briefs_and_results_past_one_packet_and_past_the_body(mesh):
    """A brief and a result of 256 KiB each travel (in pieces); a brief whose body passes the
    4 MiB limit (four characters a byte) fails in the call, naming the limit. A result or a
    failure text that would make the task's record too long for a status reply ends the task
    failed, saying so; before, the task read "completed" at the executor while every look at it
    failed with "server returned status 0x0006: response length N exceeds limit 4194304 for
    body", for an hour."""
    submitter, executor, _ = mesh

    async def answer(task_id, prompt, context_refs, tags):
        kind, n = prompt[0], int(prompt[1:].split()[0])
        if kind == "e":
            raise ValueError("e" * n)
        return "r" * n

    handle = executor.serve_a2a(answer)
    # Every prompt is as long as the measured one: its digits are padded.
    prompt = lambda kind, n: f"{kind}{n}".ljust(9)  # noqa: E731
    record = record_of(submitter, executor, submitter.submit_task(executor.node_id, prompt("r", 1)), "completed")

    def edge(digit):
        """The longest result whose record fits, were every digit of the task id `digit` (the
        body spends two or three characters on a hex digit, "0" to "c" or "d" to "f")."""
        brief = dict(record["brief"], task_id=digit * 32)
        return longest(lambda n: body_size(json.dumps(
            dict(record, brief=brief, state={"state": "completed", "result_ref": "r" * n}), separators=(",", ":"),
            ensure_ascii=False)) <= LIMIT)
    cases = [(256 * 1024, "completed"), (edge("f"), "completed"), (edge("0") + 1, "failed"), (1 << 20, "failed"),
             (16 << 20, "failed")]
    for n, state in cases:
        task_id = submitter.submit_task(executor.node_id, prompt("r", n))
        got = record_of(submitter, executor, task_id, state)["state"]
        if state == "completed":
            assert got["result_ref"] == "r" * n
        else:
            assert re.fullmatch(rf"the task's result reference \({n} bytes\) is too long to be reported: the task's "
                                rf"status record would take \d+ bytes of a status reply's body, past its limit of "
                                rf"{LIMIT}", got["error"]), got
    raised = record_of(submitter, executor, submitter.submit_task(executor.node_id, prompt("e", 2 << 20)), "failed")
    assert re.fullmatch(rf"the task's failure text \(\d+ bytes\) is too long to be reported: .* past its limit of "
                        rf"{LIMIT}", raised["state"]["error"])

    with pytest.raises(RuntimeError, match=r"^submit_task: a2a transport failed: call: codec \(Encode\): "
                                           r"length \d+ exceeds limit 4194304 for body$"):
        submitter.submit_task(executor.node_id, "p" * (1 << 20))
    # A brief that fits its call but whose record would not leave room for a failure is
    # refused (before, it ran, and no look at it could ever be answered).
    brief = dict(record["brief"], task_id="f" * 32)
    fits_call = longest(lambda n: body_size(json.dumps(dict(brief, prompt="r1 " + "p" * n),
                                                       separators=(",", ":"))) <= LIMIT)
    with pytest.raises(RuntimeError, match=r"^executor rejected the task: the brief \(\d+ bytes\) is too long to be "
                                           r"reported: .* past its limit of 4194304$"):
        submitter.submit_task(executor.node_id, "r1 " + "p" * fits_call)
    handle.stop()


def test_a_shut_down_executor_cancels_the_tasks_it_runs(mesh):
    """The executor node's shutdown cancels the coroutines of its tasks in flight; before, they
    ran on after it (one that never returned, for the life of the process), their records
    out of everyone's reach."""
    submitter, executor, _ = mesh
    seen = []

    async def forever(task_id, prompt, context_refs, tags):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            seen.append(task_id)
            raise

    handle = executor.serve_a2a(forever)
    tasks = [submitter.submit_task(executor.node_id, "p") for _ in range(3)]
    for task_id in tasks:
        record_of(submitter, executor, task_id, "running")
    executor.shutdown()
    assert wait_for(lambda: len(seen) == 3, 5.0), seen
    assert sorted(seen) == sorted(tasks)
    handle.stop()


def test_a_shut_down_mesh_refuses_every_method():
    m = vyx.VyxMesh("127.0.0.1:0", PSK)
    m.shutdown()
    for call in (lambda: m.submit_task(1, "p"), lambda: m.task_status(1, "t"), lambda: m.cancel_task(1, "t"),
                 lambda: m.serve_a2a(lambda *a: None)):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()
