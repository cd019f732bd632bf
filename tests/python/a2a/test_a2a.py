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
    with pytest.raises(RuntimeError, match=r"^submit_task: a2a transport failed: call: timeout after \d+ms$"):
        submitter.submit_task(executor.node_id, "p")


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


def test_briefs_and_results_past_one_packet_and_past_the_body(mesh):
    """A brief and a result of 256 KiB each travel (in pieces); a brief whose body passes the
    4 MiB limit (four characters a byte) fails in the call, naming the limit."""
    submitter, executor, _ = mesh

    async def echo_length(task_id, prompt, context_refs, tags):
        return "r" * len(prompt)

    handle = executor.serve_a2a(echo_length)
    task_id = submitter.submit_task(executor.node_id, "p" * (256 * 1024))
    record = record_of(submitter, executor, task_id, "completed")
    assert record["state"]["result_ref"] == "r" * (256 * 1024)
    with pytest.raises(RuntimeError, match=r"^submit_task: a2a transport failed: call: codec \(Encode\): "
                                           r"length \d+ exceeds limit 4194304 for body$"):
        submitter.submit_task(executor.node_id, "p" * (1 << 20))
    handle.stop()


def test_a_shut_down_mesh_refuses_every_method():
    m = vyx.VyxMesh("127.0.0.1:0", PSK)
    m.shutdown()
    for call in (lambda: m.submit_task(1, "p"), lambda: m.task_status(1, "t"), lambda: m.cancel_task(1, "t"),
                 lambda: m.serve_a2a(lambda *a: None)):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()
