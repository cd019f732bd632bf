"""The daemon-author SDK from Python: configuration, the error envelope, daemon objects of every
shape, and the SDK's life from start to shutdown."""

import threading

import pytest

import _vyx
from _vyx import Identity, ZiveVoDaemonSdk, ZiveVoSdkError


class Plain:
    name = "plain"

    def process(self, event):
        return None


def kind_of(excinfo):
    return excinfo.value.kind


def test_the_error_envelope():
    assert ZiveVoSdkError.__bases__ == (Exception,)
    assert "`<<zivevo-sdk-kind:KIND>>MSG`" in ZiveVoSdkError.__doc__
    with pytest.raises(ZiveVoSdkError) as e:
        ZiveVoDaemonSdk.start({"this_node": None})
    assert e.value.kind == "invalid_config"
    assert e.value.message.startswith("this_node must be int: TypeError: ")
    assert str(e.value) == "<<zivevo-sdk-kind:invalid_config>>" + e.value.message


@pytest.mark.parametrize(
    "config,message",
    [
        # The first bad key stops the reading: the string tick is never looked at.
        ({"this_node": -1, "tick_interval_ms": "x"}, "this_node must be int: OverflowError: "),
        ({"tick_interval_ms": 2.5}, "tick_interval_ms must be int: TypeError: "),
        ({"event_queue_capacity": None}, "event_queue_capacity must be int: TypeError: "),
        ({"action_queue_capacity": 2**64}, "action_queue_capacity must be int: OverflowError: "),
        # Values the supervisor cannot run.
        ({"tick_interval_ms": 0}, "tick_interval_ms must be at least 1"),
        ({"event_queue_capacity": 0}, "event_queue_capacity must be at least 1"),
        ({"action_queue_capacity": 0}, "action_queue_capacity must be at least 1"),
        ({"action_queue_capacity": 2**61}, "action_queue_capacity must be at most 2305843009213693951"),
        ({"tick_interval_ms": 2**64 - 1}, "tick_interval_ms is too large: the first tick cannot be scheduled"),
    ],
)
def test_configurations_that_are_refused(config, message):
    with pytest.raises(ZiveVoSdkError) as e:
        ZiveVoDaemonSdk.start(config)
    assert kind_of(e) == "invalid_config"
    assert e.value.message.startswith(message)


def test_argument_types_and_control_capacity():
    with pytest.raises(TypeError, match="config"):
        ZiveVoDaemonSdk.start([("this_node", 1)])
    with pytest.raises(OverflowError, match="control_capacity"):
        ZiveVoDaemonSdk.start(None, -1)
    with pytest.raises(ZiveVoSdkError, match="control_capacity must be at most"):
        ZiveVoDaemonSdk.start(None, 2**61)
    with pytest.raises(TypeError):
        ZiveVoDaemonSdk()
    # Unread keys are ignored, True is 1 ms, 0 control slots count as one.
    with ZiveVoDaemonSdk.start({"control_capacity": "x", "tick_interval_ms": True}, 0) as sdk:
        assert repr(sdk) == "ZiveVoDaemonSdk(active=true, dropped_control_events=0)"


def test_after_shutdown_everything_but_repr_and_exit_refuses():
    sdk = ZiveVoDaemonSdk.start()
    assert sdk.__enter__() is sdk
    sdk.shutdown()
    for call in (lambda: sdk.register_daemon(Plain(), Identity.generate()), sdk.dropped_control_events, sdk.shutdown):
        with pytest.raises(ZiveVoSdkError) as e:
            call()
        assert kind_of(e) == "already_shutdown"
        assert e.value.message == "ZiveVoDaemonSdk was already consumed by shutdown"
    assert repr(sdk) == "ZiveVoDaemonSdk(active=false, dropped_control_events=0)"
    assert sdk.__exit__(None, None, None) is False


def test_a_with_block_shuts_down_and_lets_its_exception_through():
    with pytest.raises(KeyError):
        with ZiveVoDaemonSdk.start() as sdk:
            raise KeyError("inside")
    assert "active=false" in repr(sdk)


def test_an_origin_registers_once():
    with ZiveVoDaemonSdk.start() as sdk:
        me = Identity.generate()
        first = sdk.register_daemon(Plain(), me)
        with pytest.raises(ZiveVoSdkError) as e:
            sdk.register_daemon(Plain(), me)
        assert kind_of(e) == "register_failed"
        assert e.value.message.startswith("daemon process failed: daemon 0x")
        assert e.value.message.endswith(" already registered")
        assert "active=true" in repr(first)
        with pytest.raises(TypeError, match="identity"):
            sdk.register_daemon(Plain(), b"\x00" * 32)


class Named:
    calls = 0

    def name(self):
        Named.calls += 1
        return "by-method"

    def process(self, event):
        return None


class NoProcess:
    name = "x"


class NoName:
    def process(self, event):
        return None


class IntName(Plain):
    name = 5


class LoneTag(Plain):
    required_capabilities = "software.os=linux"


class RaisingCaps(Plain):
    def optional_capabilities(self):
        raise LookupError("no caps today")


class OddCaps(Plain):
    required_capabilities = None

    def optional_capabilities(self):
        return ["software.os=linux", "software.os=linux", "not a tag at all ::"]


def test_daemon_objects_of_every_shape():
    with ZiveVoDaemonSdk.start() as sdk:
        h = sdk.register_daemon(Named(), Identity.generate())
        assert (h.daemon_name, Named.calls) == ("by-method", 1)
        assert sdk.register_daemon(OddCaps(), Identity.generate()).daemon_name == "plain"

        with pytest.raises(ZiveVoSdkError) as e:
            sdk.register_daemon(NoProcess(), Identity.generate())
        assert kind_of(e) == "invalid_daemon"
        assert e.value.message.startswith("daemon has no `process` method: AttributeError: ")
        with pytest.raises(ZiveVoSdkError) as e:
            sdk.register_daemon(NoName(), Identity.generate())
        assert e.value.message.startswith("daemon has no `name` attribute: AttributeError: ")
        with pytest.raises(TypeError):
            sdk.register_daemon(IntName(), Identity.generate())
        with pytest.raises(ZiveVoSdkError) as e:
            sdk.register_daemon(LoneTag(), Identity.generate())
        assert e.value.message.startswith(
            "required_capabilities must return a list/tuple of tag strings (or None): TypeError: ")
        with pytest.raises(LookupError, match="no caps today"):
            sdk.register_daemon(RaisingCaps(), Identity.generate())
        # A refused registration leaves nothing behind: the same identity registers afterwards.
        again = Identity.generate()
        with pytest.raises(ZiveVoSdkError):
            sdk.register_daemon(NoProcess(), again)
        sdk.register_daemon(Plain(), again)


class Watched(Plain):
    """Counts how often the supervisor asks for health and saturation."""

    def __init__(self, health=None, saturation=0.5):
        self.health_calls = 0
        self.saturation_calls = 0
        self._health = health
        self._saturation = saturation
        self.seen = threading.Event()

    def health(self):
        self.health_calls += 1
        return self._health

    def saturation(self):
        self.saturation_calls += 1
        if self.saturation_calls >= 3:
            self.seen.set()
        return self._saturation


def test_health_and_saturation_are_read_every_tick():
    with ZiveVoDaemonSdk.start({"tick_interval_ms": 10}) as sdk:
        d = Watched(health={"kind": "degraded", "reason": "slow"}, saturation=1.7)
        h = sdk.register_daemon(d, Identity.generate())
        assert d.seen.wait(5)
        assert d.health_calls >= 3
        h.graceful_shutdown(0)


class Raising(Plain):
    def health(self):
        raise ValueError("sick")

    def saturation(self):
        raise ValueError("full")


def test_raising_callbacks_cost_a_warning_line_only(capfd):
    with ZiveVoDaemonSdk.start({"tick_interval_ms": 10}) as sdk:
        kept = sdk.register_daemon(Raising(), Identity.generate())  # released, it would unregister
        sdk.register_daemon(Watched(), Identity.generate()).graceful_shutdown(100)
        assert "active=true" in repr(kept)
    err = capfd.readouterr().err
    assert "ZiveVO daemon health() raised: ValueError: sick; treating as Healthy\n" in err
    assert "ZiveVO daemon saturation() raised: ValueError: full; treating as 0.0\n" in err


class ShutsDownFromItsCallback(Plain):
    def __init__(self, sdk):
        self.sdk = sdk
        self.refusal = None
        self.done = threading.Event()

    def health(self):
        if self.refusal is None:
            try:
                self.sdk.shutdown()
            except RuntimeError as e:
                self.refusal = str(e)
            self.done.set()
        return None


def test_a_blocking_call_from_a_daemon_callback_is_refused():
    with ZiveVoDaemonSdk.start({"tick_interval_ms": 10}) as sdk:
        d = ShutsDownFromItsCallback(sdk)
        h = sdk.register_daemon(d, Identity.generate())
        assert d.done.wait(5)
        h.graceful_shutdown(0)
    # The SDK was claimed by the test thread only briefly; the refusal names the problem.
    assert d.refusal is not None and "would wait on itself" in d.refusal


class Hangs(Plain):
    """A health() that does not return until the test lets it go."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()

    def health(self):
        self.entered.set()
        self.release.wait(30)
        return None


def test_a_health_call_that_never_returns_holds_neither_the_other_daemons_nor_shutdown():
    import time

    sdk = ZiveVoDaemonSdk.start({"tick_interval_ms": 10})
    hung = Hangs()
    try:
        kept = [sdk.register_daemon(hung, Identity.generate())]
        assert hung.entered.wait(5)
        # Readings of another daemon go on, tick after tick, while the call is under way.
        other = Watched()
        kept.append(sdk.register_daemon(other, Identity.generate()))
        assert other.seen.wait(5)
        before = other.saturation_calls
        time.sleep(0.3)
        assert other.saturation_calls > before
        started = time.monotonic()
        sdk.shutdown()
        assert time.monotonic() - started < 1.5
    finally:
        hung.release.set()


EXIT_SCRIPT = """
import threading, time
import vyx

class Busy:
    name = "busy"
    def process(self, event):
        return None
    def health(self):
        return "degraded"
    def saturation(self):
        return 0.5

sdk = vyx.ZiveVoDaemonSdk.start({"tick_interval_ms": 1})
handles = [sdk.register_daemon(Busy(), vyx.Identity.generate()) for _ in range(8)]
waiter = handles[0]
threading.Thread(target=lambda: waiter.next_control(), daemon=True).start()
time.sleep(0.05)
"""


def test_the_interpreter_exits_cleanly_with_a_running_supervisor():
    import subprocess
    import sys

    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
