"""Log tails, blocking and asyncio: backfill then live appends, close from another thread, the
file's close, lag, cancellation and the missing event loop."""

import asyncio
import threading
import time

import pytest

import _vyx


def new_file(name="tail/x", **kw):
    return _vyx.Rezaz().open_file(name, **kw)


def test_backfill_then_live_appends_in_order():
    f = new_file()
    f.append_batch([b"a", b"b"])
    t = f.tail(1)
    assert next(t).payload == b"b"
    threading.Timer(0.1, lambda: f.append(b"c")).start()
    e = next(t)  # waits for the live append
    assert (e.seq, e.payload) == (2, b"c")
    assert iter(t) is t


def test_from_seq_beyond_the_end_waits_for_that_seq():
    f = new_file()
    t = f.tail(3)
    for p in (b"0", b"1", b"2", b"3"):
        f.append(p)
    assert next(t).seq == 3


def test_close_from_another_thread_ends_a_waiting_step_promptly():
    t = new_file().tail()
    threading.Timer(0.2, t.close).start()
    start = time.monotonic()
    with pytest.raises(StopIteration):
        next(t)
    assert time.monotonic() - start < 5
    t.close()
    with pytest.raises(StopIteration):
        next(t)


def test_closing_the_file_ends_its_tails_after_the_buffered_events():
    f = new_file()
    t = f.tail()
    f.append(b"kept")
    f.close()
    assert next(t).payload == b"kept"
    with pytest.raises(StopIteration):
        next(t)
    with pytest.raises(StopIteration):
        next(f.tail())  # a tail of a closed file ends at once, without an error


def test_lagging_backfill_raises_once_then_ends():
    f = new_file()
    f.append_batch([b"x"] * 1025)
    t = f.tail()
    with pytest.raises(_vyx.RezazError, match="^tail: tail subscriber lagged; stream disconnected$"):
        next(t)
    with pytest.raises(StopIteration):
        next(t)


def test_a_reader_that_falls_behind_gets_its_buffer_then_the_lag_error():
    f = new_file()
    t = f.tail()
    for i in range(1100):
        f.append(b"%d" % i)
    got = 0
    with pytest.raises(_vyx.RezazError, match="lagged"):
        while True:
            next(t)
            got += 1
    assert got == 1024
    assert list(t) == []


def test_from_seq_below_the_retained_range_lags():
    f = new_file(retention_max_events=2)
    for i in range(5):
        f.append(b"%d" % i)
    with pytest.raises(_vyx.RezazError, match="lagged"):
        next(f.tail(0))


def test_several_threads_share_one_tail_each_event_once():
    f = new_file()
    t = f.tail()
    seen, lock = [], threading.Lock()

    def reader():
        for e in t:
            with lock:
                seen.append(e.seq)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for th in threads:
        th.start()
    for i in range(200):
        f.append(b"%d" % i)
    deadline = time.monotonic() + 10
    while len(seen) < 200 and time.monotonic() < deadline:
        time.sleep(0.01)
    t.close()
    for th in threads:
        th.join(5)
    assert sorted(seen) == list(range(200))


def test_async_tail_iterates_and_ends_on_aclose():
    async def main():
        f = _vyx.AsyncRezazFile(new_file())
        f.append_batch([b"a", b"b"])
        it = await f.tail()
        got = []
        async for e in it:
            got.append(e.payload)
            if len(got) == 2:
                asyncio.get_running_loop().call_later(0.05, f.append, b"c")
            if len(got) == 3:
                await it.aclose()
        return got, it
    got, it = asyncio.run(main())
    assert got == [b"a", b"b", b"c"]


def test_a_timeout_around_anext_closes_the_iterator():
    f = new_file()  # held: a file whose every handle is gone ends its tails

    async def main():
        it = await _vyx.AsyncRezazFile(f).tail()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(it.__anext__(), 0.1)
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
    asyncio.run(main())


def test_close_from_other_code_ends_a_pending_anext():
    f = new_file()

    async def main():
        it = await _vyx.AsyncRezazFile(f).tail()
        asyncio.get_running_loop().call_later(0.1, it.close)
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
    asyncio.run(main())


def test_async_lag_error_and_closed_file():
    async def main():
        f = _vyx.AsyncRezazFile(new_file())
        f.append_batch([b"x"] * 1025)
        it = await f.tail()
        with pytest.raises(_vyx.RezazError, match="^tail: tail subscriber lagged"):
            await it.__anext__()
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        f.close()
        it = await f.tail()
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
    asyncio.run(main())


def test_without_a_running_loop():
    f = _vyx.AsyncRezazFile(new_file())
    with pytest.raises(RuntimeError):
        f.tail()

    async def get():
        return await f.tail()
    it = asyncio.run(get())
    with pytest.raises(RuntimeError):
        it.aclose()  # closes first, then finds no loop

    async def after():
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
    asyncio.run(after())
    with pytest.raises(TypeError):
        _vyx.AsyncRezazFile(object())
    with pytest.raises(TypeError):
        _vyx.AsyncRezazTailIter()


# Steps complete (and hand their outcomes to a loop) while the interpreter exits.
EXIT_SCRIPT = """
import asyncio, threading, _vyx
f = _vyx.Rezaz().open_file("exit/x")
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
async def start():
    its = [await _vyx.AsyncRezazFile(f).tail() for _ in range(200)]
    return [asyncio.ensure_future(it.__anext__()) for it in its]
futs = asyncio.run_coroutine_threadsafe(start(), loop).result()
def spam():
    while True:
        f.append(b"x")
threading.Thread(target=spam, daemon=True).start()
"""


def test_outcomes_racing_interpreter_exit_do_not_crash_it():
    import subprocess
    import sys
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], timeout=60)
        assert done.returncode == 0
