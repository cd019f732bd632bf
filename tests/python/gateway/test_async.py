"""AsyncCapabilityGateway: the same texts as the blocking class, work that starts at the call
and runs on without an await, cancellation that keeps a payment made, and no running loop."""

import asyncio
import json
import time

import pytest

import vyx


def wait_for(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.01)


def test_every_method_resolves_to_the_blocking_text(mesh, paths):
    pins, policy = paths
    vyx.PinStore(pins).approve(mesh.cap("echo"))
    sync = vyx.CapabilityGateway(mesh.consumer, pins, payment_policy_path=policy)
    agw = vyx.AsyncCapabilityGateway(mesh.consumer, pins, payment_policy_path=policy)
    calls = [("invoke", (mesh.cap("echo"), '{"n":3}')), ("invoke", (mesh.cap("weather"),)),
             ("invoke", ("github", "[")), ("invoke", (mesh.cap("echo"), "[")), ("describe", (mesh.cap("echo"),)),
             ("describe", ("github",)), ("search", ("echo",)), ("spent_today", ("mock:vyx", "musd")),
             ("pending_payments", ()), ("approve_payment", ("q",)), ("reject_payment", ("q",))]

    async def main():
        return [await getattr(agw, name)(*args) for name, args in calls]

    assert asyncio.run(main()) == [getattr(sync, name)(*args) for name, args in calls]
    bare = vyx.AsyncCapabilityGateway(mesh.consumer)

    async def no_policy():
        return [await bare.spent_today("n", "a"), await bare.pending_payments(), await bare.approve_payment("q"),
                await bare.reject_payment("q")]

    assert {json.loads(t)["status"] for t in asyncio.run(no_policy())} == {"no_payment_policy"}


def test_arguments_are_checked_at_the_call(mesh):
    agw = vyx.AsyncCapabilityGateway(mesh.consumer)

    async def main():
        for call in (lambda: agw.invoke(mesh.cap("echo"), None), lambda: agw.search(3),
                     lambda: agw.spent_today("n"), lambda: agw.approve_payment(quote=1)):
            with pytest.raises(TypeError):
                call()

    asyncio.run(main())
    # Without a running loop the method raises; a spawned search is stopped with it.
    with pytest.raises(RuntimeError):
        agw.search("")
    with pytest.raises(RuntimeError):
        agw.describe("github")


def test_an_awaitable_never_awaited_still_calls_the_tool(mesh, paths):
    pins, _ = paths
    vyx.PinStore(pins).approve(mesh.cap("echo"))
    agw = vyx.AsyncCapabilityGateway(mesh.consumer, pins)
    marker = '{"n":424242}'

    async def main():
        agw.invoke(mesh.cap("echo"), marker)  # dropped at once
        await asyncio.sleep(0)

    asyncio.run(main())
    wait_for(lambda: ("echo", marker) in mesh.calls)


def test_cancelling_keeps_a_payment_made(mesh, paths):
    pins, policy = paths
    vyx.PinStore(pins).approve(mesh.cap("slow"))
    agw = vyx.AsyncCapabilityGateway(mesh.consumer, pins, payment_policy_path=policy, payment_profile="dev_test")
    sync = vyx.CapabilityGateway(mesh.consumer, payment_policy_path=policy)
    mesh.started.clear()
    mesh.release.clear()

    async def main():
        call = asyncio.ensure_future(agw.invoke(mesh.cap("slow")))
        await asyncio.get_running_loop().run_in_executor(None, mesh.started.wait, 20)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call

    try:
        asyncio.run(main())
    finally:
        mesh.release.set()
    # The tool was paid for before it ran; the cancelled call undid nothing of it.
    assert json.loads(sync.spent_today("mock:vyx", "musd"))["spent"] == "5"


def test_searches_cancelled_while_their_fetches_run_leave_the_next_one_whole(mesh):
    agw = vyx.AsyncCapabilityGateway(mesh.consumer)
    sync = vyx.CapabilityGateway(mesh.consumer)
    expected = json.loads(sync.search(""))

    async def main():
        # Cancelled at several points of the fan-out: before the fetches go out, while they
        # are in flight, and as their replies come back.
        for delay in (0, 0.0001, 0.0005, 0.001, 0.002, 0.005):
            calls = [asyncio.ensure_future(agw.search("")) for _ in range(4)]
            await asyncio.sleep(delay)
            for call in calls:
                call.cancel()
            await asyncio.gather(*calls, return_exceptions=True)
        return await agw.search("")

    assert json.loads(asyncio.run(main())) == expected
