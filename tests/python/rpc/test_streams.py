"""Server-streaming, client-streaming and duplex calls between two nodes of one process."""

import queue
import threading
import time

import pytest

import vyx


def three_chunks(req, sink):
    for i in range(3):
        assert sink.send(req + bytes([i])) is True
    return b"never sent"


def test_server_stream_yields_the_chunks_then_ends(pair):
    (_, client), (server_mesh, server) = pair
    with server.serve_streaming("s", three_chunks):
        stream = client.call_streaming(server_mesh.node_id, "s", b"c")
        assert list(stream) == [b"c\x00", b"c\x01", b"c\x02"]
        with pytest.raises(vyx.RpcError) as e:
            next(stream)
        assert type(e.value) is vyx.RpcError and str(e.value) == "stream already closed"


def test_server_stream_without_chunks_and_close(pair):
    (_, client), (server_mesh, server) = pair
    with server.serve_streaming("none", lambda req, sink: None):
        stream = client.call_streaming(server_mesh.node_id, "none", b"")
        with pytest.raises(StopIteration):
            next(stream)
        opened = client.call_streaming(server_mesh.node_id, "none", b"", {"stream_window_initial": 4})
        assert opened.flow_controlled() is True
        assert opened.close() is None and opened.close() is None
        assert opened.flow_controlled() is False
        assert opened.grant(5) is None
        with pytest.raises(vyx.RpcError, match="^stream already closed$"):
            next(opened)


def test_server_stream_handler_error_and_zero_window(pair):
    (_, client), (server_mesh, server) = pair

    def fails(req, sink):
        sink.send(b"first")
        raise ValueError("boom")

    with server.serve_streaming("f", fails):
        stream = client.call_streaming(server_mesh.node_id, "f", b"")
        with pytest.raises(vyx.RpcServerError, match="Python streaming handler raised: ValueError: boom"):
            for _ in stream:
                pass
        with pytest.raises(vyx.RpcCodecError, match="stream_window_initial must be None or >= 1"):
            client.call_streaming(server_mesh.node_id, "f", b"", {"stream_window_initial": 0})


def test_server_stream_cancel_and_deadline_end_the_pull(pair):
    (_, client), (server_mesh, server) = pair
    release = threading.Event()

    def stalls(req, sink):
        sink.send(b"one")
        release.wait(5)

    with server.serve_streaming("stall", stalls):
        c = vyx.Cancellable()
        stream = client.call_streaming(server_mesh.node_id, "stall", b"", {"cancel": c})
        assert next(stream) == b"one"
        threading.Timer(0.2, c.cancel).start()
        # A stream cut by cancel does not end as if it were complete.
        with pytest.raises(vyx.RpcCancelledError):
            next(stream)
        # The deadline bounds every pull, not only the open.
        stream = client.call_streaming(server_mesh.node_id, "stall", b"", {"deadline_ms": 400})
        assert next(stream) == b"one"
        t0 = time.monotonic()
        with pytest.raises(vyx.RpcTimeoutError):
            next(stream)
        assert time.monotonic() - t0 < 2
        release.set()


def test_a_discarded_response_chunk_is_reported_to_the_handler(pair):
    (_, client), (server_mesh, server) = pair
    results = []

    def floods(req, sink):
        results.extend(sink.send(b"x" * 100) for _ in range(3000))

    with server.serve_streaming("flood", floods):
        stream = client.call_streaming(server_mesh.node_id, "flood", b"", {"stream_window_initial": 1})
        with pytest.raises(vyx.RpcError):
            for _ in stream:
                time.sleep(0.001)
    assert results[0] is True and results[-1] is False


def retrying_handler(ended, pace):
    """A handler that must not lose a chunk: it retries every refused send until its call ends."""

    def handler(req, sink):
        try:
            while True:
                if not sink.send(b"x" * 100) or pace:
                    time.sleep(0.005)
        except vyx.RpcCancelledError as e:
            ended.put((time.monotonic(), str(e)))
            raise

    return handler


@pytest.mark.parametrize("how", ["close", "cancel"])
def test_a_retrying_handler_stops_once_its_caller_left(pair, how):
    (_, client), (server_mesh, server) = pair
    ended = queue.Queue()
    with server.serve_streaming("paced", retrying_handler(ended, pace=True)):
        c = vyx.Cancellable()
        stream = client.call_streaming(server_mesh.node_id, "paced", b"", {"cancel": c})
        assert next(stream) == b"x" * 100
        left = time.monotonic()
        stream.close() if how == "close" else c.cancel()
        at, text = ended.get(timeout=5)
        assert at - left < 2
        assert text == "vrpc:cancelled: call cancelled by caller"


def test_a_truncated_stream_stops_its_handler_and_reaches_its_caller_before_the_deadline(pair):
    (_, client), (server_mesh, server) = pair
    ended = queue.Queue()
    with server.serve_streaming("flood", retrying_handler(ended, pace=False)):
        stream = client.call_streaming(
            server_mesh.node_id, "flood", b"", {"stream_window_initial": 64, "deadline_ms": 30_000}
        )
        # The caller reads only once the queue ran over.
        _, text = ended.get(timeout=10)
        assert text == "vrpc:cancelled: response stream truncated: a chunk was dropped"
        started, got = time.monotonic(), 0
        with pytest.raises(vyx.RpcServerError, match="status=0x0006 message=response stream truncated: a chunk was dropped"):
            for _ in stream:
                got += 1
        assert time.monotonic() - started < 10
        assert got >= 1024


@pytest.mark.parametrize("window", [None, 256, 1000])
def test_a_long_stream_arrives_whole_and_the_pair_keeps_answering(pair, window):
    # Found by the streaming benchmark: streams stopped after a few hundred chunks while every
    # send reported success, and calls on the same pair then received nothing.
    (_, client), (server_mesh, server) = pair
    chunks, batch = 5000, 1000
    ready = [threading.Event() for _ in range(chunks // batch)]
    refused = []

    def numbered(req, sink):
        # Each batch fits the response queue; the next one goes once the caller has read it.
        for b, go in enumerate(ready):
            go.wait(20)
            refused.extend(i for i in range(b * batch, (b + 1) * batch) if sink.send(str(i).encode()) is not True)

    options = {"deadline_ms": 30_000}
    if window is not None:
        options["stream_window_initial"] = window
    with server.serve_streaming("long", numbered), server.serve("echo", lambda req: req):
        got = []
        ready[0].set()
        for chunk in client.call_streaming(server_mesh.node_id, "long", b"", options):
            got.append(chunk)
            if len(got) % batch == 0 and len(got) < chunks:
                ready[len(got) // batch].set()
        assert refused == []
        assert got == [str(i).encode() for i in range(chunks)]
        assert client.call(server_mesh.node_id, "echo", b"after", {"deadline_ms": 5000}) == b"after"


def test_client_stream_uploads_then_finishes(pair):
    (_, client), (server_mesh, server) = pair

    def joins(stream):
        return b"|".join(stream) + b";" + str(len(stream.headers)).encode()

    with server.serve_client_stream("join", joins):
        call = client.call_client_stream(server_mesh.node_id, "join", {"request_headers": [("k", b"v")]})
        assert call.flow_controlled() is False and isinstance(call.call_id(), int)
        for b in (b"a", b"b", b"c"):
            assert call.send(b) is None
        assert call.finish() == b"a|b|c;1"
        for op in (call.finish, lambda: call.send(b"x")):
            with pytest.raises(vyx.RpcError, match="^client-stream call already closed$"):
                op()
        empty = client.call_client_stream(server_mesh.node_id, "join")
        assert empty.finish() == b";0"
        with pytest.raises(TypeError, match="body"):
            empty.send("text")


def test_client_stream_close_aborts_a_send_waiting_for_credit(pair):
    (_, client), (server_mesh, server) = pair
    release = threading.Event()

    def slow(stream):
        release.wait(5)
        return b"".join(stream)

    with server.serve_client_stream("slow", slow):
        call = client.call_client_stream(server_mesh.node_id, "slow", {"request_window_initial": 2})
        assert call.flow_controlled() is True
        call.send(b"1")
        call.send(b"2")
        threading.Timer(0.3, call.close).start()
        with pytest.raises(vyx.RpcError, match=r"^send aborted by close\(\)$"):
            call.send(b"3")
        release.set()
        with pytest.raises(vyx.RpcCodecError, match="request_window_initial must be None or >= 1"):
            client.call_client_stream(server_mesh.node_id, "slow", {"request_window_initial": 0})


# A flow-controlled upload whose call can no longer be granted credit: answered by a server that
# did not read it, or cut off by its own node's shutdown. Its sends used to wait out the deadline.
@pytest.mark.parametrize("shape", ["client stream", "duplex"])
@pytest.mark.parametrize("ended_by", ["server answer", "caller shutdown"])
def test_an_upload_waiting_for_credit_ends_with_its_call(pair, shape, ended_by):
    (caller_mesh, client), (server_mesh, server) = pair
    answer = threading.Event()
    if shape == "client stream":
        serving = server.serve_client_stream("u", lambda stream: (answer.wait(10), b"done")[1])
    else:
        serving = server.serve_duplex("u", lambda stream, sink: answer.wait(10) and None)
    with serving:
        call_with = client.call_client_stream if shape == "client stream" else client.call_duplex
        call = call_with(server_mesh.node_id, "u", {"request_window_initial": 1, "deadline_ms": 20000})
        call.send(b"1")
        if ended_by == "server answer":
            answer.set()
            time.sleep(0.3)  # the answer comes back
        else:
            threading.Timer(0.3, caller_mesh.shutdown).start()
        start = time.monotonic()
        try:
            for i in range(4):
                call.send(b"%d" % i)
            # A send that meets the shutdown before the node stopped taking frames returns.
            if ended_by == "server answer" and shape == "client stream":
                assert call.finish() == b"done"
        except vyx.RpcTransportError as e:
            assert ended_by == "caller shutdown" and "MeshNode has been shut down" in str(e)
        assert time.monotonic() - start < 5
        answer.set()


# An upload cut off before the caller finished it is not the whole request: the handler's
# iteration raises instead of ending as if it were (a server shut down under it also used to
# leave the handler waiting for chunks for good).
@pytest.mark.parametrize("shape", ["client stream", "duplex"])
@pytest.mark.parametrize("cut_by", ["caller close", "deadline", "server shutdown"])
def test_a_handler_reading_an_upload_that_was_cut_off_is_told(pair, shape, cut_by):
    (_, client), (server_mesh, server) = pair
    heard = queue.Queue()

    def read(stream):
        try:
            heard.put(("whole", list(stream)))
        except vyx.RpcCancelledError as e:
            heard.put(("cut", str(e)))

    if shape == "client stream":
        serving = server.serve_client_stream("cut", lambda stream: read(stream) or b"")
        call_with = client.call_client_stream
    else:
        serving = server.serve_duplex("cut", lambda stream, sink: read(stream))
        call_with = client.call_duplex
    with serving:
        call = call_with(server_mesh.node_id, "cut", {"deadline_ms": 1000 if cut_by == "deadline" else 20000})
        call.send(b"1")
        time.sleep(0.2)
        if cut_by == "caller close":
            call.close()
        elif cut_by == "server shutdown":
            server_mesh.shutdown()
        assert heard.get(timeout=8) == ("cut", "vrpc:cancelled: request stream ended before the caller finished it "
                                               "(the call was cancelled, ran past its deadline, or the node shut down)")
        call.close()


def test_duplex_echo_and_split(pair):
    (_, client), (server_mesh, server) = pair

    def echo(stream, sink):
        for chunk in stream:
            sink.send(chunk.upper())

    with server.serve_duplex("up", echo):
        call = client.call_duplex(server_mesh.node_id, "up")
        call.send(b"a")
        assert next(call) == b"A"
        call.finish_sending()
        with pytest.raises(StopIteration):
            next(call)
        with pytest.raises(vyx.RpcError, match="^duplex call already closed$"):
            next(call)

        split = client.call_duplex(server_mesh.node_id, "up", {"request_window_initial": 4})
        sink, stream = split.into_split()
        assert sink.flow_controlled() is True and sink.call_id() == stream.call_id() == split.call_id()
        with pytest.raises(vyx.RpcError, match="^duplex call already closed$"):
            split.into_split()
        got = []
        reader = threading.Thread(target=lambda: got.extend(stream))
        reader.start()
        for b in (b"x", b"y", b"z"):
            sink.send(b)
        sink.finish()
        reader.join(5)
        assert got == [b"X", b"Y", b"Z"]
        with pytest.raises(vyx.RpcError, match="^duplex sink already closed$"):
            sink.finish()
        with pytest.raises(vyx.RpcError, match="^duplex stream already closed$"):
            next(stream)


def test_duplex_finish_sending_twice_and_send_after(pair):
    (_, client), (server_mesh, server) = pair
    with server.serve_duplex("d", lambda stream, sink: [sink.send(c) for c in stream]):
        call = client.call_duplex(server_mesh.node_id, "d")
        call.finish_sending()
        with pytest.raises(vyx.RpcCodecError, match=r"finish_sending\(\) called twice"):
            call.finish_sending()
        with pytest.raises(vyx.RpcCodecError, match=r"send\(\) called after finish_sending\(\)"):
            call.send(b"late")
        with pytest.raises(vyx.RpcError, match="^duplex call already closed$"):
            next(call)
        with pytest.raises(ValueError), client.call_duplex(server_mesh.node_id, "d") as open_call:
            raise ValueError("propagates")
        with pytest.raises(vyx.RpcError, match="^duplex call already closed$"):
            open_call.send(b"x")
