"""Type stubs of the classes, functions and constants that `_vyx` registers (re-exported by
`vyx`). Result objects are read-only copies; none of them can be constructed from Python."""

import os
from types import TracebackType
from typing import Any, Awaitable, Callable, Dict, List, Literal, Optional, Sequence, Type, TypedDict, Union

__version__: str

class IngestResult:
    """Result of an ingestion operation."""

    @property
    def timestamp(self) -> int: ...
    @property
    def shard_id(self) -> int: ...

class StoredEvent:
    """A stored event returned from polling."""

    @property
    def id(self) -> str: ...
    @property
    def raw(self) -> str:
        """The payload as text; empty when the bytes are not UTF-8 (see raw_bytes)."""
    @property
    def raw_bytes(self) -> bytes:
        """The payload exactly as stored, also when it is not UTF-8."""
    @property
    def insertion_ts(self) -> int: ...
    @property
    def shard_id(self) -> int: ...
    @property
    def dedup_id(self) -> Optional[str]:
        """The de-duplication id the Redis stream back end stored with the event: the same for
        every copy of one ingested event (a retried batch, a restarted producer's resend). None
        from the other back ends (the mesh's polls among them)."""
    def parse(self) -> Any:
        """Parse the raw JSON into a Python dict."""

# Not a module attribute: reachable only by iterating a PollResponse.
class EventIterator:
    def __iter__(self) -> EventIterator: ...
    def __next__(self) -> StoredEvent: ...

class PollResponse:
    """Poll response containing events and cursor."""

    @property
    def events(self) -> list[StoredEvent]: ...
    @property
    def next_id(self) -> Optional[str]: ...
    @property
    def has_more(self) -> bool: ...
    @property
    def skipped(self) -> list[tuple[int, str, str]]:
        """Stream entries the poll moved past because they hold no readable event (written by
        another program, say), as (shard_id, id, reason) tuples in the order met; the id
        is empty when the entry had none. Each is reported by the poll whose cursor moves
        past it."""
    @property
    def failed_shards(self) -> list[int]:
        """Shards the poll could not read (the server went away, say), in the order met: their
        events are not in this page and their place in the cursor stays, so a later poll
        reads them from there. The poll fails as a whole only when no shard could be read."""
    def __len__(self) -> int: ...
    def __iter__(self) -> EventIterator: ...

class Stats:
    """Ingestion statistics."""

    @property
    def events_ingested(self) -> int: ...
    @property
    def events_dropped(self) -> int: ...
    @property
    def batches_dispatched(self) -> int: ...
    @property
    def events_unconfirmed(self) -> int:
        """Events whose batch the back end did not confirm (a time-out, or a connection that
        broke after the batch was sent): they may or may not be written, under their
        de-duplication ids. Not part of ``events_dropped``, which counts only events known
        to be lost."""

class Vyx:
    """High-performance event bus for Python.

    At most one back end is used: ``redis_url``, else ``jetstream_url``, else
    ``vyx_bind_addr``; with none of them the bus uses the no-op back end.

    Accepted and not applied (tuning them changes nothing):
    ``redis_pipeline_size`` and ``redis_connect_timeout_ms`` are validated only (each must be
    above 0); ``redis_pool_size`` is carried only; every ``jetstream_*`` setting other than
    ``jetstream_url`` is accepted and ignored (only its type is checked), and
    ``jetstream_url`` itself is refused: this build has no JetStream back end.

    Construction (which, on the point-to-point back end, waits for the handshake with the
    peer), ``poll``, ``flush`` and ``shutdown`` release the interpreter lock while they wait,
    so other Python threads keep running; the two ends of one link may be built from two
    threads of one process.
    """

    def __init__(
        self,
        num_shards: Optional[int] = None,  # default: one per available processor
        ring_buffer_capacity: Optional[int] = None,  # slots per shard, a power of two (1048576)
        backpressure_mode: Optional[Literal["drop_newest", "drop_oldest", "fail_producer"]] = None,  # drop_oldest
        redis_url: Optional[str] = None,  # selects the Redis/Valkey stream back end
        redis_prefix: Optional[str] = None,  # stream key prefix ("vyx")
        redis_pipeline_size: Optional[int] = None,  # validated only, not applied (1000)
        redis_pool_size: Optional[int] = None,  # carried only, not applied
        redis_connect_timeout_ms: Optional[int] = None,  # validated only, not applied (5000)
        redis_command_timeout_ms: Optional[int] = None,  # how long a command may hear nothing (1000)
        redis_max_stream_len: Optional[int] = None,  # approximate stream cap (none)
        jetstream_url: Optional[str] = None,  # refused: no JetStream back end in this build
        jetstream_prefix: Optional[str] = None,  # accepted and ignored
        jetstream_connect_timeout_ms: Optional[int] = None,  # accepted and ignored
        jetstream_request_timeout_ms: Optional[int] = None,  # accepted and ignored
        jetstream_max_messages: Optional[int] = None,  # accepted and ignored
        jetstream_max_bytes: Optional[int] = None,  # accepted and ignored
        jetstream_max_age_ms: Optional[int] = None,  # accepted and ignored
        jetstream_replicas: Optional[int] = None,  # accepted and ignored
        vyx_bind_addr: Optional[str] = None,  # selects the point-to-point back end: "ip:port"
        vyx_peer_addr: Optional[str] = None,  # required with vyx_bind_addr
        vyx_psk: Optional[str] = None,  # 64 hex digits, required with vyx_bind_addr
        vyx_role: Optional[Literal["initiator", "responder"]] = None,  # required with vyx_bind_addr
        vyx_peer_public_key: Optional[str] = None,  # initiator: the responder's static key
        vyx_secret_key: Optional[str] = None,  # responder: its own static key pair
        vyx_public_key: Optional[str] = None,
        vyx_reliability: Optional[Literal["none", "light", "full"]] = None,  # none
        vyx_heartbeat_interval_ms: Optional[int] = None,  # at least 10 (5000)
        vyx_session_timeout_ms: Optional[int] = None,  # above the heartbeat interval (30000)
        vyx_batched_io: Optional[bool] = None,  # False
        vyx_packet_pool_size: Optional[int] = None,  # 1 to 16384 (64)
        flush_timeout_ms: Optional[int] = None,  # how long flush() waits for delivery (30000)
        vyx_max_inbound_bytes: Optional[int] = None,  # received bytes held until polled (64 MiB)
        max_dispatch_retries: Optional[int] = None,  # hand-offs tried again after the first (0)
        redis_max_page_bytes: Optional[int] = None,  # bytes one read of a shard's stream brings back (64 MiB)
        vyx_path_mtu: Optional[int] = None,  # the path's MTU where the kernel cannot see it, 1280 to 65535 (0: ask the kernel)
    ) -> None: ...
    def ingest_raw(self, json: str) -> IngestResult:
        """Ingest a raw JSON string (fastest path)."""
    def ingest(self, event: dict[str, Any]) -> IngestResult:
        """Ingest a Python dict (convenience method).

        Raises ValueError for values that are not JSON: NaN, infinities, and a str holding an
        unpaired surrogate."""
    def ingest_raw_batch(self, events: Sequence[str]) -> int:
        """Ingest multiple raw JSON strings in a batch."""
    def poll(
        self,
        limit: int,
        cursor: Optional[str] = None,
        filter: Optional[str] = None,
        ordering: Optional[Literal["none", "insertion_ts"]] = None,
    ) -> PollResponse:
        """Poll events from the bus.

        Raises RuntimeError ("adapter error: ...") when no shard could be read: a back end
        that is down is not answered with an empty page."""
    def num_shards(self) -> int:
        """Get the number of active shards."""
    def stats(self) -> Stats:
        """Get ingestion statistics."""
    def flush(self) -> None:
        """Flush pending batches to the adapter (releases the interpreter lock while it waits).

        A delivery barrier: returns once every event ingested before the call has been written
        by the back end. Raises RuntimeError when ``flush_timeout_ms`` passes first (saying how
        many events were not yet delivered), when the back end does not answer, and when events
        were lost or left unconfirmed since the previous flush (count and cause; each is
        reported by exactly one flush)."""
    def shutdown(self) -> None:
        """Gracefully shutdown the event bus (releases the interpreter lock while it waits)."""
    def __enter__(self) -> Vyx: ...
    def __exit__(
        self,
        _exc_type: Optional[Type[BaseException]] = None,
        _exc_val: Optional[BaseException] = None,
        _exc_tb: Optional[TracebackType] = None,
    ) -> Literal[False]: ...

class VyxMesh:
    """A multi-peer mesh node for Python.

    Manages encrypted connections to multiple peers over a single UDP socket, with
    automatic failure detection and rerouting. Every method that waits on the network
    releases the interpreter lock while it waits. A context manager: leaving the block
    shuts the node down.

    Example:
        with VyxMesh("127.0.0.1:0", "42" * 32) as node:
            node.connect(peer_addr, peer_public_key, peer_node_id)
            node.start()
            events = node.poll(100)
    """

    def __new__(
        cls,
        bind_addr: str,
        psk: str,
        heartbeat_interval_ms: Optional[int] = None,
        session_timeout_ms: Optional[int] = None,
        num_shards: Optional[int] = None,
        identity_seed: Optional[bytes] = None,
        capability_gc_interval_ms: Optional[int] = None,
        require_signed_capabilities: Optional[bool] = None,
        subnet: Optional[Sequence[int]] = None,
        subnet_policy: Optional[Dict[str, Any]] = None,
        reflex_override: Optional[str] = None,
        try_port_mapping: Optional[bool] = None,
        auto_direct_upgrade: Optional[bool] = None,
        permissive_channels: Optional[bool] = None,
        subnet_authorities: Optional[List[Dict[str, Any]]] = None,
        subnet_attachment: Optional[Sequence[int]] = None,
        subnet_control_channel: Optional[str] = None,
        subnet_exports: Optional[List[Dict[str, Any]]] = None,
        path_mtu: Optional[int] = None,
    ) -> "VyxMesh":
        """Build the node, bound to its UDP socket but not started.

        Raises ValueError for a refused address, key, seed or channel name, IdentityError
        for refused subnet levels and rules, SubnetProvisionError (with `kind`) for refused
        subnet provisioning, KeyError for a missing dictionary key, and RuntimeError
        ("MeshNode: ...") when the node cannot be built (a failed bind, say)."""
    def start(self) -> None:
        """Start the receive loop, heartbeats and the background loops. A second call changes nothing.
        RuntimeError while an accept of another thread still waits for its handshake: nothing is
        started then; start once every accept has returned."""
    def shutdown(self) -> None:
        """Shutdown the mesh node. Idempotent — a second call is a no-op.

        Calls of other threads that wait on this handle end at once and raise
        RuntimeError("MeshNode has been shut down"); shutdown waits up to 2 s for them to leave,
        then shuts the node down. Raises RuntimeError("Already borrowed") when called from
        inside a method of this handle (Python code run by the method)."""
    def __enter__(self) -> "VyxMesh": ...
    def __exit__(self, _exc_type: Any, _exc_val: Any, _exc_tb: Any) -> bool: ...
    def num_shards(self) -> int:
        """The number of inbound shards; an event of stream s lands on shard s % num_shards."""
    def peer_count(self) -> int:
        """Number of connected peers."""
    def accept(self, peer_node_id: int) -> str:
        """Accept an incoming connection (responder side); returns the peer's address. Call before start()."""
    def connect(self, peer_addr: str, peer_public_key: str, peer_node_id: int) -> None:
        """Connect to a peer (initiator side). A peer that has started already answers only a
        started node's connect, after its direct handshakes (about 15 s) went unanswered."""
    def open_stream(
        self,
        peer_node_id: int,
        stream_id: int,
        reliability: Optional[Literal["fire_and_forget", "reliable"]] = None,
        window_bytes: int = 65536,
        fairness_weight: int = 1,
    ) -> "VyxStream":
        """Open (or find) a stream to a connected peer; RuntimeError('open_stream: ...') without a session."""
    def close_stream(self, peer_node_id: int, stream_id: int) -> None:
        """Close a stream. Idempotent."""
    def stream_stats(self, peer_node_id: int, stream_id: int) -> Optional["VyxStreamStats"]:
        """A snapshot of the stream's counters, or None when it is not open."""
    def send_on_stream(self, stream: "VyxStream", events: Sequence[bytes]) -> None:
        """Send events, each at most 8 MiB (past 8104 bytes in pieces; to a peer that takes no pieces
        at most 8104): a larger one raises ValueError in the call, nothing sent. Raises
        BackpressureError, NotConnectedError or RuntimeError."""
    def send_with_retry(self, stream: "VyxStream", events: Sequence[bytes], max_retries: int = 8) -> None:
        """As send_on_stream, retrying a back-pressure refusal with a 5-200 ms back-off."""
    def send_blocking(self, stream: "VyxStream", events: Sequence[bytes]) -> None:
        """As send_with_retry with 4096 retries; NotConnectedError once the receiver is declared failed."""
    def shard_for_stream(self, stream_id: int) -> int:
        """The inbound shard of a stream's events at the receiver: stream_id % num_shards."""
    def poll(self, limit: int) -> List[StoredEvent]:
        """Poll for received events across every shard, starting at a rotating shard."""
    def poll_shard(self, shard_id: int, limit: int) -> List[StoredEvent]:
        """Poll a specific inbound shard."""
    # -- NAT traversal ---------------------------------------------------------------------
    def connect_direct(self, peer_node_id: int, peer_public_key: str, coordinator: int) -> None:
        """A session to peer_node_id through the rendezvous coordinator: a direct handshake or a
        mediated punch, falling back to the routed handshake. Raises RuntimeError
        ("traversal: <kind>[: <detail>]"). Releases the interpreter lock while it waits."""
    def connect_direct_auto(self, peer_node_id: int, peer_public_key: str) -> None:
        """As connect_direct with the coordinator chosen; "traversal: rendezvous-no-relay" when a punch
        is needed and no connected peer can coordinate it."""
    def probe_reflex(self, peer_node_id: int) -> str:
        """This node's public 'ip:port' as peer_node_id saw it; RuntimeError("traversal: ...")."""
    def reclassify_nat(self) -> None:
        """Run the NAT classification sweep now (needs two connected peers; never raises)."""
    def nat_type(self) -> Literal["open", "cone", "symmetric", "unknown"]:
        """This mesh's NAT classification; "unknown" before the first classification."""
    def peer_nat_type(self, peer_node_id: int) -> Literal["open", "cone", "symmetric", "unknown"]:
        """The classification the peer last announced; "unknown" when it has not."""
    def reflex_addr(self) -> Optional[str]:
        """This mesh's public 'ip:port' as a peer observed it, or None."""
    def set_reflex_override(self, external: str) -> None:
        """Pin the reflexive address: nat_type() reads "open" and reflex_addr() `external` at once.
        ValueError("invalid reflex override: ...") for a text that is not 'ip:port'."""
    def clear_reflex_override(self) -> None:
        """Drop the override (reflex_addr() None, nat_type() "unknown"); no-op without one."""
    def rendezvous_string(self) -> str:
        """'local_addr|public_key|node_id': the locator an invite carries."""
    def traversal_stats(self) -> Dict[str, Union[int, bool, Optional[str]]]:
        """The NAT traversal counters: punches_attempted, punches_succeeded, punches_failed,
        relay_fallbacks, punch_timeouts, punch_rejections, rendezvous_no_relay, upgrades_attempted,
        upgrades_succeeded, upgrades_deferred_busy, port_mapping_active (bool),
        port_mapping_external (str or None), port_mapping_renewals."""
    def add_route(self, dest_node_id: int, next_hop_addr: str) -> None:
        """Add a route: packets for dest_node_id go through next_hop_addr."""
    # -- channels ----------------------------------------------------------------------------
    def register_channel(
        self,
        name: str,
        *,
        visibility: Optional[Literal["subnet-local", "parent-visible", "exported", "global"]] = None,
        reliable: Optional[bool] = None,
        require_token: Optional[bool] = None,
        token_roots: Optional[Sequence[bytes]] = None,
        priority: Optional[int] = None,
        max_rate_pps: Optional[int] = None,
        publish_caps: Optional[Dict[str, Any]] = None,
        subscribe_caps: Optional[Dict[str, Any]] = None,
    ) -> None:
        """Register (or replace as a whole) the configuration of a channel this node publishes.

        Subscribers must pass the access check built from it before they join the roster.
        require_token without token_roots fails every authorisation closed; token_roots (32-byte
        entity ids) turns enforcement on and anchors presented chains. Raises ChannelError for an
        invalid name, visibility or token root."""
    def subscribe_channel(self, publisher_node_id: int, channel: str, token: Optional[bytes] = None) -> None:
        """Join `channel` at the publisher; blocks (interpreter lock released) until it acknowledges
        or 5 s pass. `token`: a serialised 169-byte PermissionToken. Raises ChannelAuthError
        ("channel: unauthorized"), ChannelError for other refusals and transport failures, TokenError
        for a malformed token."""
    def unsubscribe_channel(self, publisher_node_id: int, channel: str) -> None:
        """Leave `channel` at the publisher; unsubscribing a non-member returns None."""
    def publish(
        self,
        channel: str,
        payload: bytes,
        *,
        reliability: Optional[Literal["reliable", "fire_and_forget"]] = None,
        on_failure: Optional[Literal["best_effort", "fail_fast", "collect"]] = None,
        max_inflight: Optional[int] = None,
    ) -> Dict[str, Any]:
        """Publish one payload to every subscriber of `channel`.

        Returns {"attempted": int, "delivered": int, "errors": [{"node_id": int, "message": str}]}.
        Releases the interpreter lock while it waits, at most 30 s. Raises ChannelError for an invalid
        name, reliability or on_failure and for a publish that fails as a whole, ValueError for a
        payload over 8 MiB. Past 8104 bytes it goes in pieces to subscribers that take pieces; the
        others are refused it in "errors"."""
    def push_to(self, peer_addr: str, json: str) -> bool:
        """Send raw JSON (at most 8104 bytes of UTF-8, 8 MiB in pieces to a peer that takes pieces) to
        a direct peer as one event on stream 0; a longer text raises ValueError.
        Returns True; RuntimeError("send: ...") when the send fails, BackpressureError when stream 0
        is reliable and its window is full (try again once the peer acknowledges)."""
    # -- discovery ---------------------------------------------------------------------------
    def announce_capabilities(self, caps: Dict[str, Any]) -> None:
        """Announce what this node offers (keys hardware, software, models, tools, tags, limits): the
        set is signed, indexed locally at once and sent to the peers. It replaces the set this node's
        host announced before; tools published with publish_tools stay announced beside it.
        Releases the interpreter lock while it waits; RuntimeError("capability: ...") when the
        node fails."""
    def find_nodes(self, filter: Dict[str, Any]) -> List[int]:
        """Nodes whose announced capabilities pass the filter dict, ascending, this node included."""
    def find_nodes_scoped(self, filter: Dict[str, Any], scope: Dict[str, Any]) -> List[int]:
        """As find_nodes within a scope ({"kind": "any" | "global_only" | "same_subnet" | "tenant" |
        "tenants" | "region" | "regions", ...}); an unusable scope raises ValueError."""
    def find_best_node(self, requirement: Dict[str, Any]) -> Optional[int]:
        """The highest-scoring node for a requirement ({"filter": {...}, "prefer_*": weight}), or
        None; ties go to the lowest node id."""
    def find_best_node_scoped(self, requirement: Dict[str, Any], scope: Dict[str, Any]) -> Optional[int]:
        """As find_best_node with the candidates narrowed to the scope first."""
    def publish_tools(
        self,
        tools: List[tuple[str, Optional[str], str]],
        callback: Callable[[str, str], Awaitable[Union[str, tuple[str, bool]]]],
        version: str = "",
        owner_origin: Optional[int] = None,
        allow_any_caller: bool = False,
    ) -> "LocalPublicationHandle":
        """Offer local tools (name, description, input schema JSON) to the mesh; each call awaits
        `callback(tool_name, args_json)` on the dispatcher loop. Only this node (or the node of
        `owner_origin`) may call them unless allow_any_caller. Every publication on a node shares
        its announcement and describe service. ValueError for a schema that is not JSON,
        RuntimeError "publish_tools failed: ..." otherwise (nothing of the call published), for
        instance for a tool whose describe record is past the 4,194,292 bytes a describe reply
        carries (the 4 MiB body less {"tools":[...]})."""
        ...
    def serve_a2a(self, callback: Callable[[str, str, List[str], List[str]], Awaitable[str]]) -> "A2aServeHandle":
        """Serve agent tasks handed off by other nodes. `callback(task_id, prompt, context_refs,
        tags)` must return a coroutine; it runs on the module's asyncio dispatcher loop (thread
        "vyx-py-async-dispatcher"), not the caller's, and its str is the task's result reference.
        Raising, returning a non-str or returning no coroutine fails the task; cancel_task cancels
        the coroutine. The node must be started. Keeps the interpreter lock and returns at once;
        RuntimeError "serve_a2a failed: ..." when the services cannot be registered."""
    def submit_task(self, target_node_id: int, prompt: str, context_refs: Optional[Sequence[str]] = None,
                    tags: Optional[Sequence[str]] = None, *, timeout_ms: Optional[int] = None) -> str:
        """Hand a task to the executor at target_node_id; returns its fresh id (32 lower-case hex
        digits) once accepted, without waiting for the work. Releases the interpreter lock while
        it waits (at most `timeout_ms`, 10 s when None; ValueError for 0). RuntimeError "submit_task: a2a transport failed: ...",
        "submit_task: a2a decode error: ..." or "executor rejected the task: ...". A transport
        failure of a request that was sent names the task's id as the error's `task_id`: the
        executor may have accepted it all the same."""
    def task_status(self, target_node_id: int, task_id: str, *, timeout_ms: Optional[int] = None) -> Optional[str]:
        """The record of a task this node submitted, as compact JSON text {"brief", "state":
        {"state": ...}, "updated_at"}, or None when the executor has none from this node.
        Releases the interpreter lock while it waits, at most `timeout_ms` (10 s when None: a
        record near the 4 MiB reply limit, a result of about 1 MB, takes longer than that over a
        slow or lossy path). A look that timed out cancels its answer: an executor of this build
        stops sending what is left of it, so the next look is answered in the time of one (an
        older executor sends it whole and the next answer comes after it). RuntimeError
        "task_status: ..."."""
    def cancel_task(self, target_node_id: int, task_id: str, *, timeout_ms: Optional[int] = None) -> bool:
        """Ask the executor to cancel a task this node submitted: True when it was in flight (its
        coroutine is cancelled, its state becomes "cancelled"), else False. Releases the
        interpreter lock while it waits (at most `timeout_ms`, 10 s when None); RuntimeError
        "cancel_task: ..."."""
    def join(self, device: Identity, invite: str, name: str, tags: Sequence[str]) -> DelegationChain:
        """Enroll `device` into the mesh of `invite` (the "vyx-invite:..." text) at the operator
        node it names ("vyx.mesh.enroll") and return the root -> device chain, verified to anchor
        at the invite's root and end at this device. The node must be started and built with
        permissive_channels=True. Blocks with the interpreter lock released; stores nothing.
        RuntimeError "invalid invite string: ...", "enrollment transport failed: ...",
        "enrollment rejected (code N): ..." or "the admitted delegation ..."."""
    def renew(self, enrollment: DeviceEnrollment) -> DelegationChain:
        """A fresh root -> device chain for the grant of `enrollment` from the operator at its
        rendezvous ("vyx.mesh.renew"); `enrollment` is unchanged (save a new one). Same
        preconditions and errors as join; a revoked device gets "enrollment rejected (code 8)"."""
    def serve_enrollment_auto(self, operator: OperatorEnrollment, grant_ttl_seconds: int,
                              max_depth: Optional[int] = None) -> EnrollmentServeHandle:
        """Serve "vyx.mesh.enroll" and "vyx.mesh.renew" for `operator`, approving automatically
        (the invite is the authorization); grants last `grant_ttl_seconds` with depth `max_depth`
        (None: 4). The node must be started and built with permissive_channels=True. Returns at
        once; RuntimeError "already serving service `vyx.mesh.enroll` on this node"."""
    def discovered_nodes(self) -> int:
        """Distinct nodes the proximity graph admitted from pingwaves."""
    def list_tools(self) -> str:
        """The mesh's tool catalogue as JSON text (one object per tool id and version); "[]" for none.
        Tools published with publish_tools are listed from their announcement: id (also the
        name), description and pricing terms, version "" and no schemas."""
    def watch_tools(self, interval_ms: Optional[int] = None) -> "AsyncToolWatchIter":
        """Follow the mesh's tools: an async iterator of JSON change texts ("added", "removed",
        "node_count_changed") from now on. interval_ms (None or 0: event-driven only) adds a
        re-comparison at least that often. Returns at once."""
    def _test_inject_synthetic_peer(self, node_id: int) -> None:
        """Test hook: fold an invented peer's unsigned announcement into the local index."""
    def _test_inject_synthetic_peer_with_tags(self, node_id: int, tags: List[str]) -> None:
        """Test hook: as _test_inject_synthetic_peer, announcing `tags`."""
    def capability_aggregate(self, matcher_json: Optional[str], group_by_json: str, aggregation_json: str) -> List[Dict[str, Any]]:
        """Group the local capability fold into buckets, one number each: rows {"bucket": str,
        "value": int} by bucket name. matcher_json None takes every entry. Keeps the interpreter
        lock; no network traffic. Raises ValueError "matcher JSON: ...", "group_by JSON: ..." or
        "aggregation JSON: ...", and ValueError naming the pattern and the other matcher kinds
        for a "regex" matcher (no regular expressions are evaluated)."""
    def publish_island_topology(self, id: int, units: Sequence[int], capabilities: Sequence[str], load: float, p50_latency_us: int) -> int:
        """Publish one island of this node (its host is always this node): indexed in this
        node's own fold first, then sent to every peer; the number of peers it went to.
        Releases the interpreter lock. Raises ValueError "island: load must be finite" for a
        load that is not a finite 32-bit float (nothing is signed), and RuntimeError "gang: "
        followed by the refusal when this node's own fold refuses the record (an island id
        another host holds) or when the signed record is longer than a message in pieces
        carries; nothing is kept or sent then. Past one packet the record goes in pieces to the
        peers that take them (a peer that takes none is not counted). Every fold drops the record 30 s after
        applying it: publish again within that time to keep the island visible."""
    def match_islands(self, tags_all: Sequence[str], tags_any: Sequence[str] = ..., tag_groups_all: Sequence[Sequence[str]] = ..., region: Optional[str] = None, min_units: Optional[int] = None, max_load: Optional[float] = None, max_p50_latency_us: Optional[int] = None, require_all: Sequence[str] = ..., require_any: Sequence[str] = ..., selection: Optional[str] = None, load_band_target: Optional[float] = None, prefer_capability: Optional[str] = None) -> List[int]:
        """Match islands against the criteria over this node's folds
        (read-only; no claim). Best island first. `tags_*` filter the
        host capability match; `require_*` filter the island's
        resident capabilities."""
    def reserve_island(self, island: int, until_unix_us: int) -> str:
        """Reserve `island` for this node until `until_unix_us` (wall-clock microseconds):
        "won" or "lost". "won" comes once the claim has passed its settle window (half a
        second) still held by this node; every fold applies the one conflict rule to competing
        claims, and every node passes a claim its fold took on to its other peers, so the
        folds of the mesh agree. A claim on an island held unknown to this node (it joined,
        restarted or was stopped since the holder's last renewal) is answered inside the window
        by a peer whose fold holds the holder's claim: "lost". Reserving
        again from this node is a renewal and is "won". Releases the interpreter lock. Every fold drops the
        reservation 30 s after its last renewal, whatever until_unix_us says: reserve again
        within that time to hold the island longer. RuntimeError "MeshNode has been shut down"
        when the mesh shuts down meanwhile: the claim sent is never renewed, and every node
        drops it 30 s after it arrived."""
    def release_island(self, island: int) -> str:
        """Give up this node's reservation: "won", or "lost" (nothing sent) for a node that is
        not the holder. Peers apply it under the same conflict rule. Releases the interpreter
        lock."""
    def claim_island(self, tags_all: Sequence[str], until_unix_us: int, tags_any: Sequence[str] = ..., tag_groups_all: Sequence[Sequence[str]] = ..., region: Optional[str] = None, min_units: Optional[int] = None, max_load: Optional[float] = None, max_p50_latency_us: Optional[int] = None, require_all: Sequence[str] = ..., require_any: Sequence[str] = ..., selection: Optional[str] = None, load_band_target: Optional[float] = None, prefer_capability: Optional[str] = None) -> Optional[int]:
        """Match + reserve the first available island in one call.
        Returns its id, or `None` when nothing matched / all
        contended. RuntimeError "MeshNode has been shut down" when the mesh shuts down before
        a claim is won."""
    def capability_capacity_ranking(self, query_json: str, rtt_map: Optional[Dict[int, int]] = None) -> List[Dict[str, Any]]:
        """Rank the local capability fold by spare capacity: rows {"bucket", "idle", "busy",
        "reserved", "available", "summed_capacity"}, most available first, ties by bucket.
        An unreadable query raises ValueError "CapacityQuery JSON: ..."."""
    def register_placement_filter(self, id: str, predicate: Callable[[Dict[str, Any]], bool]) -> bool:
        """Register predicate(candidate) as the process-wide placement filter `id`; False when
        the id is taken. True accepts a candidate, anything else vetoes it."""
    def unregister_placement_filter(self, id: str) -> bool:
        """Remove the placement filter `id`; True if there was one."""
    def has_placement_filter(self, id: str) -> bool:
        """Whether a placement filter `id` is registered."""
    @property
    def public_key(self) -> str:
        """Get this node's Noise public key (hex-encoded)."""
    @property
    def entity_id(self) -> bytes:
        """This node's 32-byte ed25519 entity id (equal to Identity.from_seed(seed).entity_id for identity_seed=seed)."""
    @property
    def node_id(self) -> int:
        """Get this node's ID."""
    @property
    def local_addr(self) -> str:
        """The node's bound local UDP address, with the port the system assigned for a bind to port 0."""

class AsyncToolWatchIter:
    """Async iterator over VyxMesh.watch_tools: each step resolves to the JSON text of one change,
    {"descriptor": {...}, "prev_node_count": int (node count changes only), "type": str}."""

    def __aiter__(self) -> "AsyncToolWatchIter": ...
    def __anext__(self) -> Awaitable[str]: ...
    def close(self) -> None:
        """Stop the iterator. Idempotent; every later __anext__ raises StopAsyncIteration."""
    def aclose(self) -> Awaitable[None]:
        """The awaitable alias of close()."""

class VyxStream:
    """A handle to an open stream, made by VyxMesh.open_stream."""

    @property
    def peer_node_id(self) -> int: ...
    @property
    def stream_id(self) -> int: ...

class VyxStreamStats:
    """A snapshot of one stream's counters."""

    tx_seq: int
    rx_seq: int
    inbound_pending: int
    last_activity_ns: int
    active: bool
    backpressure_events: int
    tx_credit_remaining: int
    tx_window: int
    credit_grants_received: int
    credit_grants_sent: int

class AsyncVyxMesh:
    """The asyncio sibling of VyxMesh: a second handle on the same node.

    Handshakes, peer sessions, channels, capabilities, streams and the inbound queues are
    common to both handles. Methods that wait on the network return awaitables: they need
    a running event loop (RuntimeError otherwise, with nothing started), check their
    arguments in the call and never block the loop. Getters and local queries stay
    synchronous. Dropping the handle never shuts the node down.

    Example:
        node = AsyncVyxMesh(VyxMesh("127.0.0.1:0", "42" * 32))
        await node.connect(peer_addr, peer_public_key, peer_node_id)
        node.start()
        events = await node.poll(100)
        await node.shutdown()
    """

    def __init__(self, mesh: VyxMesh) -> None:
        """Share the node of `mesh`; RuntimeError("VyxMesh has been shut down") after its shutdown."""
    def start(self) -> None:
        """Start the receive loop, heartbeats and the handle-scoped loops, synchronously. A second call
        (from either handle) changes nothing; RuntimeError("async bridge not initialized") without the
        module runtime, RuntimeError while an accept still waits for its handshake (nothing started;
        start once it has returned) and RuntimeError("MeshNode has been shut down") after shutdown."""
    def connect(self, peer_addr: str, peer_public_key: str, peer_node_id: int) -> Awaitable[int]:
        """Initiate a handshake to peer_addr; resolves to peer_node_id.

        ValueError in the call for a bad address ("invalid address: ...") or key ("invalid hex: ...",
        "public key must be 32 bytes"); RuntimeError("connect: ...") on await."""
    def accept(self, peer_node_id: int) -> Awaitable[str]:
        """Accept an incoming connection; resolves to the peer's observed 'ip:port'. Await it before
        start(); after start, or past the handshake deadline, RuntimeError("accept: ...")."""
    def poll(self, limit: int) -> Awaitable[List[StoredEvent]]:
        """Received events, at most `limit`, each taken off its queue (shared with the VyxMesh);
        consecutive polls start at consecutive shards."""
    def shutdown(self) -> Awaitable[None]:
        """Shut the node down (for the VyxMesh too). Idempotent."""
    def peer_count(self) -> int:
        """Number of connected peers."""
    def discovered_nodes(self) -> int:
        """Number of nodes discovered through pingwaves."""
    def open_stream(
        self,
        peer_node_id: int,
        stream_id: int,
        reliability: Optional[Literal["fire_and_forget", "reliable"]] = None,
        window_bytes: int = 65536,
        fairness_weight: int = 1,
    ) -> "AsyncVyxStream":
        """Open (or look up) a stream to a connected peer, synchronously; the first open's settings stay.

        ValueError for an unknown reliability; RuntimeError("open_stream: ...") without a session."""
    def close_stream(self, peer_node_id: int, stream_id: int) -> None:
        """Close a stream, synchronously. Idempotent; handles of it raise NotConnectedError from then on."""
    def stream_stats(self, peer_node_id: int, stream_id: int) -> Optional[VyxStreamStats]:
        """A snapshot of per-stream statistics, or None when the stream is not open."""
    def publish(
        self,
        channel: str,
        payload: bytes,
        *,
        reliability: Optional[Literal["reliable", "fire_and_forget"]] = None,
        on_failure: Optional[Literal["best_effort", "fail_fast", "collect"]] = None,
        max_inflight: Optional[int] = None,
    ) -> Awaitable[Dict[str, Any]]:
        """Publish a payload to every subscriber; resolves to the same dict shape as VyxMesh.publish,
        {"attempted": int, "delivered": int, "errors": [{"node_id": int, "message": str}]}.

        A bad name, option or a payload over 8 MiB raises in the call; a failed publish raises
        ChannelError (or ChannelAuthError) on await, also when it does not complete within 30 s."""
    def push_to(self, peer_addr: str, json: str) -> Awaitable[bool]:
        """Send raw JSON to a direct peer; resolves to True. ValueError in the call for a bad address or
        a text over what the peer takes (8104 bytes, or 8 MiB to a peer that takes pieces); RuntimeError("send: ...") on await, BackpressureError when stream 0 is
        reliable and its window is full."""
    def subscribe_channel(self, publisher_node_id: int, channel: str, token: Optional[bytes] = None) -> Awaitable[None]:
        """Subscribe to a channel on publisher_node_id; `token` is a 169-byte PermissionToken. A bad name
        (ChannelError) or token length (TokenError) raises in the call; a rejection raises
        ChannelAuthError ("channel: unauthorized") or ChannelError on await."""
    def unsubscribe_channel(self, publisher_node_id: int, channel: str) -> Awaitable[None]:
        """Unsubscribe from a channel on publisher_node_id."""
    def find_nodes(self, filter: Dict[str, Any]) -> List[int]:
        """Synchronous: the nodes of the local capability index matching the filter, ascending."""
    def find_nodes_scoped(self, filter: Dict[str, Any], scope: Dict[str, Any]) -> List[int]:
        """Synchronous: find_nodes within a scope; an unusable scope raises ValueError."""
    def find_best_node(self, requirement: Dict[str, Any]) -> Optional[int]:
        """Synchronous: the highest-scoring node for a placement requirement, or None."""
    def find_best_node_scoped(self, requirement: Dict[str, Any], scope: Dict[str, Any]) -> Optional[int]:
        """Synchronous: find_best_node with the scope narrowing the candidates before scoring."""
    def capability_aggregate(self, matcher_json: Optional[str], group_by_json: str, aggregation_json: str) -> List[Dict[str, Any]]:
        """Synchronous: as VyxMesh.capability_aggregate, over the shared node's fold."""
    def capability_capacity_ranking(self, query_json: str, rtt_map: Optional[Dict[int, int]] = None) -> List[Dict[str, Any]]:
        """Synchronous: as VyxMesh.capability_capacity_ranking (no network traffic)."""
    def register_placement_filter(self, id: str, predicate: Callable[[Dict[str, Any]], bool]) -> bool:
        """Synchronous: as VyxMesh.register_placement_filter (the registry is the process's)."""
    def unregister_placement_filter(self, id: str) -> bool:
        """Synchronous: as VyxMesh.unregister_placement_filter."""
    def has_placement_filter(self, id: str) -> bool:
        """Synchronous: as VyxMesh.has_placement_filter."""
    def publish_island_topology(self, id: int, units: Sequence[int], capabilities: Sequence[str], load: float, p50_latency_us: int) -> Awaitable[int]:
        """As VyxMesh.publish_island_topology; resolves to the number of peers the record went to.
        Bad arguments and a load that is not finite raise in the call; a refusal of this node's
        fold ("gang: ...") and a shut-down node raise RuntimeError on await."""
    def match_islands(self, tags_all: Sequence[str], tags_any: Sequence[str] = ..., tag_groups_all: Sequence[Sequence[str]] = ..., region: Optional[str] = None, min_units: Optional[int] = None, max_load: Optional[float] = None, max_p50_latency_us: Optional[int] = None, require_all: Sequence[str] = ..., require_any: Sequence[str] = ..., selection: Optional[str] = None, load_band_target: Optional[float] = None, prefer_capability: Optional[str] = None) -> List[int]:
        """Synchronous: as VyxMesh.match_islands (read-only; no claim). Best island first."""
    def reserve_island(self, island: int, until_unix_us: int) -> Awaitable[str]:
        """As VyxMesh.reserve_island; resolves to "won" (after the half-second settle window) or
        "lost". A shutdown meanwhile raises RuntimeError("MeshNode has been shut down") on await;
        a cancelled await leaves a claim already sent to be dropped 30 s after it arrived."""
    def release_island(self, island: int) -> Awaitable[str]:
        """As VyxMesh.release_island; resolves to "won" when released, "lost" for a node that is not the holder."""
    def claim_island(self, tags_all: Sequence[str], until_unix_us: int, tags_any: Sequence[str] = ..., tag_groups_all: Sequence[Sequence[str]] = ..., region: Optional[str] = None, min_units: Optional[int] = None, max_load: Optional[float] = None, max_p50_latency_us: Optional[int] = None, require_all: Sequence[str] = ..., require_any: Sequence[str] = ..., selection: Optional[str] = None, load_band_target: Optional[float] = None, prefer_capability: Optional[str] = None) -> Awaitable[Optional[int]]:
        """As VyxMesh.claim_island; resolves to the island won, or None when nothing matched / all contended."""
    def announce_capabilities(self, caps: Dict[str, Any]) -> Awaitable[None]:
        """Broadcast a capability announcement to every directly connected peer and self-index it,
        so that find_nodes on this node matches it. It replaces the set the host announced before
        (from either handle); tools published with publish_tools stay announced beside it.

        caps: optional "hardware", "software", "models", "tools", "tags", "limits". A malformed entry
        raises in the call (TypeError, OverflowError, ValueError); a failed announcement raises
        RuntimeError("capability: ...") on await."""
    @property
    def node_id(self) -> int:
        """This node's id."""
    @property
    def entity_id(self) -> bytes:
        """This node's 32-byte ed25519 entity id."""
    @property
    def public_key(self) -> str:
        """This node's Noise static public key, 64 lowercase hex digits."""

class AsyncVyxStream:
    """The async sibling of VyxStream, made by AsyncVyxMesh.open_stream: `await stream.send(payloads)`."""

    def send(self, events: Sequence[bytes | bytearray | Sequence[int]]) -> Awaitable[None]:
        """Send a batch of payloads, each at most 8 MiB (past 8104 bytes in pieces; to a peer that
        takes no pieces at most 8104): a larger one raises ValueError in the call, nothing sent.
        BackpressureError when the window is full, NotConnectedError when the session or this
        opening is gone, RuntimeError on a transport failure."""
    def send_with_retry(
        self, events: Sequence[bytes | bytearray | Sequence[int]], max_retries: int = 8
    ) -> Awaitable[None]:
        """As send, retrying up to max_retries times on BackpressureError with a 5-200 ms back-off."""
    def send_blocking(self, events: Sequence[bytes | bytearray | Sequence[int]]) -> Awaitable[None]:
        """As send_with_retry with 4096 retries (about 13 minutes at worst); NotConnectedError once
        the receiver is declared failed."""
    @property
    def peer_node_id(self) -> int: ...
    @property
    def stream_id(self) -> int: ...

class VyxKeypair:
    """Vyx keypair for encrypted UDP transport."""

    @property
    def public_key(self) -> str:
        """Hex-encoded 32-byte public key"""
    @property
    def secret_key(self) -> str:
        """Hex-encoded 32-byte secret key"""

def generate_vyx_keypair() -> VyxKeypair:
    """Generate a new Vyx keypair for encrypted UDP transport."""

class RedisStreamDedup:
    """Consumer-side dedup helper for the Redis Streams adapter."""

    def __init__(self, capacity: Optional[int] = None) -> None: ...
    def is_duplicate(self, dedup_id: str) -> bool: ...
    def clear(self) -> None: ...
    @property
    def len(self) -> int:
        """Number of distinct ids currently tracked."""
    @property
    def capacity(self) -> int:
        """Configured maximum capacity."""
    @property
    def is_empty(self) -> bool:
        """True if no ids are tracked yet."""

# ---- logs ----------------------------------------------------------------------------------

class RezazEvent:
    """One RezAZ log event read back: seq, payload, checksum and inline flag."""

    @property
    def seq(self) -> int: ...
    @property
    def payload(self) -> bytes: ...
    @property
    def checksum(self) -> int:
        """Low-28-bit xxh3 truncation of the payload at append time."""
    @property
    def is_inline(self) -> bool:
        """True if the payload was stored inline in the 20-byte entry."""

class RezazTailIter:
    """Blocking iterator over a live tail: the retained events with seq >= from_seq, then live
    appends, until close() or the file closes (StopIteration). A reader more than 1024 events
    behind gets RezazError('tail: tail subscriber lagged; stream disconnected') once."""

    def __iter__(self) -> RezazTailIter: ...
    def __next__(self) -> RezazEvent: ...
    def close(self) -> None:
        """Terminate the iterator. Idempotent; every later __next__ raises StopIteration."""

class AsyncRezazTailIter:
    """Async iterator over a live tail, with the yield shape of RezazTailIter. Cancelling a
    pending __anext__ (a time-out around it) closes the iterator."""

    def __aiter__(self) -> AsyncRezazTailIter: ...
    def __anext__(self) -> Awaitable[RezazEvent]: ...
    def close(self) -> None: ...
    def aclose(self) -> Awaitable[None]:
        """Closes at call time; the awaitable resolves to None."""

class RezazFile:
    """One channel's RezAZ log, opened with Rezaz.open_file. len() is the retained count."""

    def append(self, payload: bytes) -> int:
        """Append one payload. Returns the assigned sequence number once the event is in this
        file (on disk as the fsync policy says; a persistent file is written with the
        interpreter lock released). On a replicated channel that is the leader's own log only:
        if the leader is lost before a follower holds the event, it may be lost with it and
        another event take its seq. Rezaz.wait_replicated(name, seq, timeout_ms) waits
        until a quorum holds it, after which it survives the leader's loss. A replicated
        channel's entry is at most 8,388,533 bytes (one replication message): a longer one
        raises RezazError ("payload too large: ... (max 8388533 on a replicated log)") and
        nothing is appended."""
    def append_batch(self, payloads: Sequence[bytes | bytearray | Sequence[int]]) -> Optional[int]:
        """Append atomically; the seq of the first event, or None for an empty batch. Replicated
        channels: as append (wait for the batch's last seq)."""
    def read_range(self, start: int, end: int) -> list[RezazEvent]:
        """The retained events with start <= seq < end; evicted seqs are skipped. A replicated
        node whose log is not (yet) known to agree with its leader's serves only the part that
        does (see Rezaz.replication_state)."""
    def tail(self, from_seq: int = 0) -> RezazTailIter:
        """A live tail: backfill of the retained range, then live appends."""
    def sync(self) -> None:
        """Return once every append made before the call is on stable storage, whatever the
        policy (threads syncing at once share one flush); nothing to do on heap-only files."""
    def close(self) -> None:
        """Close for every holder (idempotent); tails end on their next step."""
    def __len__(self) -> int: ...

class AsyncRezazFile:
    """A RezazFile for asyncio programs: the same file, whose tail() is awaitable."""

    def __init__(self, file: RezazFile) -> None: ...
    def append(self, payload: bytes) -> int: ...
    def append_batch(self, payloads: Sequence[bytes | bytearray | Sequence[int]]) -> Optional[int]: ...
    def read_range(self, start: int, end: int) -> list[RezazEvent]: ...
    def tail(self, from_seq: int = 0) -> Awaitable[AsyncRezazTailIter]: ...
    def sync(self) -> None: ...
    def close(self) -> None: ...
    def __len__(self) -> int: ...

class ReplicationState(TypedDict):
    """A replicated channel's state, as Rezaz.replication_state gives it."""

    role: Literal["leader", "follower", "candidate", "idle"]
    """"leader" once it takes appends: a new leader reports "candidate" for its first liveness
    window."""
    next_seq: int
    """The next seq of the local log."""
    replicated_through: int
    """On the leader, the seq below which a quorum of the placement holds every event;
    elsewhere, below which this node holds the leader's log."""
    diverged_at: Optional[int]
    """None, or the seq where this node's log parts from its leader's: the channel stopped
    replicating and readers are served only the events below it. Move the channel's directory
    aside to rejoin with an empty log."""

class Rezaz:
    """The RezAZ log manager: one log file per channel, in memory or under persistent_dir.
    enable_replication binds it to a mesh node; files opened with replication=True and pinned
    placement then replicate with their pinned nodes. enable_greedy_dorozivod installs the greedy
    channel cache on a node, and enable_gravity_for_greedy reports its heat through the node;
    an installed cache holds the manager until disable_greedy_dorozivod."""

    def __init__(self, persistent_dir: Optional[str] = None) -> None: ...
    def open_file(
        self,
        name: str,
        *,
        persistent: bool = False,
        fsync_every_n: Optional[int] = None,
        fsync_interval_ms: Optional[int] = None,
        retention_max_events: Optional[int] = None,
        retention_max_bytes: Optional[int] = None,
        retention_max_age_ms: Optional[int] = None,
        replication: bool = False,
        replication_factor: Optional[int] = None,
        replication_heartbeat_ms: Optional[int] = None,
        replication_placement: Optional[str] = None,
        replication_pinned_nodes: Optional[Sequence[int]] = None,
        replication_leader_pinned: Optional[int] = None,
        replication_on_under_capacity: Optional[str] = None,
        replication_budget_fraction: Optional[float] = None,
    ) -> RezazFile:
        """Open (or return the open) file of channel `name`; RezazError on refused options.

        With replication=True (after enable_replication) a pinned channel takes appends only on
        its leader; elsewhere append raises RezazError ("append: replication: appends go to the
        leader"). A reopen must give the same replication options."""
    def close(self) -> None:
        """Give back every log this manager opened: one no other manager of this process has
        open is synced and closed, its directory free for other processes at once. open_file
        raises RezazError afterwards. Idempotent."""
    def __enter__(self) -> Rezaz: ...
    def __exit__(self, _exc_type: Any = None, _exc_val: Any = None, _exc_tb: Any = None) -> bool: ...
    def enable_replication(self, mesh: VyxMesh) -> None:
        """Switch log replication on over the node of `mesh`; a later call keeps the first node.

        TypeError when `mesh` is not a VyxMesh, RuntimeError ("MeshNode has been shut down")
        after its shutdown."""
    def replication_runtime_count(self) -> int: ...
    def replication_prometheus_text(self) -> str:
        """The replication metrics as Prometheus text; empty without replication. A channel
        whose log parted from its leader's adds the line
        dorozivod_replication_diverged_at_seq{channel="..."} <seq> at the end."""
    def wait_replicated(self, name: str, seq: int, timeout_ms: int) -> bool:
        """Wait, on the leader that took the append at `seq` of replicated channel `name`, until
        a quorum of the placement holds it (a majority of its pinned nodes, the leader among
        them; on disk for a persistent file). True once it does, False when timeout_ms ran out
        first (0 answers at once). On another node the wait ends once that node holds the
        event. The interpreter lock is released meanwhile.

        A plain append returns once the event is in the leader's own log; an append this wait
        confirmed survives the loss of the leader. RezazError when the channel is not
        replicated or its placement names no peers."""
    def replication_state(self, name: str) -> Optional[ReplicationState]:
        """The replication state of channel `name`, or None when it is not replicated."""
    def enable_greedy_dorozivod(
        self,
        mesh: VyxMesh,
        *,
        scopes: Optional[Sequence[str]] = None,
        proximity_max_rtt_ms: Optional[int] = None,
        per_channel_cap_bytes: Optional[int] = None,
        total_cap_bytes: Optional[int] = None,
        bandwidth_budget_fraction: Optional[float] = None,
        nic_peak_bytes_per_s: Optional[int] = None,
        observer_inflight_cap: Optional[int] = None,
        intent_match: Optional[Literal["disabled", "any_of_local_capabilities", "strict"]] = None,
        colocation_policy: Optional[Literal["ignore", "soft_preference", "strict_required"]] = None,
    ) -> None:
        """Install the greedy channel cache on the node of `mesh`; nothing to do when one is installed.

        The configuration is checked first, also while a cache is installed (RezazError "greedy
        config invalid: ..."); an installed cache is kept unchanged (disable and enable again to
        change it). TypeError, OverflowError on argument types; RezazError "greedy intent_match
        \"...\" unknown (expected ...)" on an unknown name; RuntimeError ("MeshNode has been shut
        down") after the mesh's shutdown."""
    def disable_greedy_dorozivod(self) -> None: ...
    def greedy_cached_channel_count(self) -> int: ...
    def greedy_prometheus_text(self) -> str: ...
    def enable_gravity_for_greedy(
        self,
        mesh: VyxMesh,
        *,
        tick_interval_ms: int = 500,
        enabled: bool = True,
        emit_threshold_ratio: Optional[float] = None,
        decay_half_life_secs: Optional[int] = None,
        normalization_reference_rate: Optional[float] = None,
    ) -> None:
        """Install data gravity on the greedy cache, replacing an earlier policy and restarting its tick.

        The heat counters start again from nothing. RezazError ("gravity invalid: ...") on an
        invalid policy, a zero `tick_interval_ms` or no greedy cache; TypeError, OverflowError on
        argument types (`tick_interval_ms` and `enabled` refuse None); RuntimeError ("MeshNode
        has been shut down") after the mesh's shutdown."""
    def disable_gravity_for_greedy(self) -> None: ...

class WriteToken:
    """Addresses a single write on a specific origin's chain; pairs with a typed adapter's
    wait_for_token(token, deadline_ms=...). Text form `<16-hex-origin>:<seq>`."""

    def __init__(self, origin_hash: int, seq: int) -> None: ...
    @property
    def origin_hash(self) -> int: ...
    @property
    def seq(self) -> int: ...
    @staticmethod
    def from_string(s: str) -> WriteToken:
        """Parse a token from its `<16-hex-origin>:<seq>` string form (ValueError otherwise)."""
    def __hash__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...

# ---- task and memory models ------------------------------------------------------------------

class Task:
    """A materialized task record."""

    @property
    def id(self) -> int: ...
    @property
    def title(self) -> str: ...
    @property
    def status(self) -> Literal["pending", "completed"]: ...
    @property
    def created_ns(self) -> int: ...
    @property
    def updated_ns(self) -> int: ...

class Memory:
    """A materialized memory record."""

    @property
    def id(self) -> int: ...
    @property
    def content(self) -> str: ...
    @property
    def tags(self) -> list[str]: ...
    @property
    def source(self) -> str: ...
    @property
    def created_ns(self) -> int: ...
    @property
    def updated_ns(self) -> int: ...
    @property
    def pinned(self) -> bool: ...

class TaskWatchIter:
    """Blocking iterator of whole filtered task lists; ends with StopIteration when closed or
    when the stream ends, and raises ZuzoveError once when its adapter closes or its fold stops
    on its own ("watch failed: fold stopped before seq N; ...")."""

    def __iter__(self) -> TaskWatchIter: ...
    def __next__(self) -> list[Task]: ...
    def close(self) -> None: ...

class MemoryWatchIter:
    """Blocking iterator of whole filtered memory lists."""

    def __iter__(self) -> MemoryWatchIter: ...
    def __next__(self) -> list[Memory]: ...
    def close(self) -> None: ...

class AsyncTaskWatchIter:
    """The async sibling of TaskWatchIter: `async for batch in iter:`."""

    def __aiter__(self) -> AsyncTaskWatchIter: ...
    def __anext__(self) -> Awaitable[list[Task]]: ...
    def close(self) -> None: ...
    def aclose(self) -> Awaitable[None]: ...

class AsyncMemoryWatchIter:
    """The async sibling of MemoryWatchIter."""

    def __aiter__(self) -> AsyncMemoryWatchIter: ...
    def __anext__(self) -> Awaitable[list[Memory]]: ...
    def close(self) -> None: ...
    def aclose(self) -> Awaitable[None]: ...

class TasksAdapter:
    """Typed tasks adapter handle. Async equivalent: AsyncTasksAdapter (same inner adapter)."""

    @staticmethod
    def open(rezaz: Rezaz, origin_hash: int, persistent: bool = False) -> TasksAdapter:
        """Open the tasks adapter against a Rezaz manager (blocks until the log is folded)."""
    @staticmethod
    def open_from_snapshot(
        rezaz: Rezaz, origin_hash: int, state_bytes: bytes, last_seq: Optional[int] = None, persistent: bool = False
    ) -> TasksAdapter:
        """Open from a snapshot; skips replay of events [0, last_seq]."""
    def snapshot(self) -> tuple[bytes, Optional[int]]:
        """(state_bytes, last_seq); restore via open_from_snapshot."""
    def create(self, id: int, title: str, now_ns: int) -> int:
        """Create a new task. Returns the RezAZ sequence."""
    def rename(self, id: int, new_title: str, now_ns: int) -> int: ...
    def complete(self, id: int, now_ns: int) -> int: ...
    def delete(self, id: int) -> int: ...
    def wait_for_seq(self, seq: int) -> None:
        """Block (interpreter lock released) until `seq` has been folded."""
    def wait_for_token(self, token: WriteToken, deadline_ms: int = 1000) -> None:
        """Read-your-writes wait; deadline_ms == 0 is a non-blocking poll."""
    def close(self) -> None:
        """Close the adapter. Idempotent."""
    def is_running(self) -> bool: ...
    def count(self) -> int:
        """Total task count (ignores filters)."""
    def list_tasks(
        self,
        *,
        status: Optional[str] = None,
        title_contains: Optional[str] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> list[Task]:
        """Snapshot query. All filter args are keyword-only."""
    def watch_tasks(
        self,
        *,
        status: Optional[str] = None,
        title_contains: Optional[str] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> TaskWatchIter:
        """A live iterator of whole filtered lists (the list_tasks keywords)."""
    def snapshot_and_watch_tasks(
        self,
        *,
        status: Optional[str] = None,
        title_contains: Optional[str] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> tuple[list[Task], TaskWatchIter]:
        """The current list and an iterator of later changes, in one call."""

class MemoriesAdapter:
    """Typed memories adapter handle. Async equivalent: AsyncMemoriesAdapter."""

    @staticmethod
    def open(rezaz: Rezaz, origin_hash: int, persistent: bool = False) -> MemoriesAdapter: ...
    @staticmethod
    def open_from_snapshot(
        rezaz: Rezaz, origin_hash: int, state_bytes: bytes, last_seq: Optional[int] = None, persistent: bool = False
    ) -> MemoriesAdapter: ...
    def snapshot(self) -> tuple[bytes, Optional[int]]: ...
    def store(self, id: int, content: str, tags: Sequence[str], source: str, now_ns: int) -> int: ...
    def retag(self, id: int, tags: Sequence[str], now_ns: int) -> int: ...
    def pin(self, id: int, now_ns: int) -> int: ...
    def unpin(self, id: int, now_ns: int) -> int: ...
    def delete(self, id: int) -> int: ...
    def wait_for_seq(self, seq: int) -> None: ...
    def wait_for_token(self, token: WriteToken, deadline_ms: int = 1000) -> None: ...
    def close(self) -> None: ...
    def is_running(self) -> bool: ...
    def count(self) -> int: ...
    def list_memories(
        self,
        *,
        source: Optional[str] = None,
        content_contains: Optional[str] = None,
        tag: Optional[str] = None,
        any_tag: Optional[Sequence[str]] = None,
        all_tags: Optional[Sequence[str]] = None,
        pinned: Optional[bool] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> list[Memory]: ...
    def watch_memories(
        self,
        *,
        source: Optional[str] = None,
        content_contains: Optional[str] = None,
        tag: Optional[str] = None,
        any_tag: Optional[Sequence[str]] = None,
        all_tags: Optional[Sequence[str]] = None,
        pinned: Optional[bool] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> MemoryWatchIter: ...
    def snapshot_and_watch_memories(
        self,
        *,
        source: Optional[str] = None,
        content_contains: Optional[str] = None,
        tag: Optional[str] = None,
        any_tag: Optional[Sequence[str]] = None,
        all_tags: Optional[Sequence[str]] = None,
        pinned: Optional[bool] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> tuple[list[Memory], MemoryWatchIter]: ...

class AsyncTasksAdapter:
    """The async sibling of TasksAdapter, sharing its underlying adapter."""

    def __init__(self, tasks: TasksAdapter) -> None: ...
    def snapshot(self) -> tuple[bytes, Optional[int]]: ...
    def create(self, id: int, title: str, now_ns: int) -> int: ...
    def rename(self, id: int, new_title: str, now_ns: int) -> int: ...
    def complete(self, id: int, now_ns: int) -> int: ...
    def delete(self, id: int) -> int: ...
    def wait_for_seq(self, seq: int) -> Awaitable[None]: ...
    def wait_for_token(self, token: WriteToken, deadline_ms: int = 1000) -> Awaitable[None]: ...
    def close(self) -> None: ...
    def is_running(self) -> bool: ...
    def count(self) -> int: ...
    def list_tasks(
        self,
        *,
        status: Optional[str] = None,
        title_contains: Optional[str] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> list[Task]: ...
    def watch_tasks(
        self,
        *,
        status: Optional[str] = None,
        title_contains: Optional[str] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> Awaitable[AsyncTaskWatchIter]: ...
    def snapshot_and_watch_tasks(
        self,
        *,
        status: Optional[str] = None,
        title_contains: Optional[str] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> Awaitable[tuple[list[Task], AsyncTaskWatchIter]]: ...

class AsyncMemoriesAdapter:
    """The async sibling of MemoriesAdapter, sharing its underlying adapter."""

    def __init__(self, memories: MemoriesAdapter) -> None: ...
    def snapshot(self) -> tuple[bytes, Optional[int]]: ...
    def store(self, id: int, content: str, tags: Sequence[str], source: str, now_ns: int) -> int: ...
    def retag(self, id: int, tags: Sequence[str], now_ns: int) -> int: ...
    def pin(self, id: int, now_ns: int) -> int: ...
    def unpin(self, id: int, now_ns: int) -> int: ...
    def delete(self, id: int) -> int: ...
    def wait_for_seq(self, seq: int) -> Awaitable[None]: ...
    def wait_for_token(self, token: WriteToken, deadline_ms: int = 1000) -> Awaitable[None]: ...
    def close(self) -> None: ...
    def is_running(self) -> bool: ...
    def count(self) -> int: ...
    def list_memories(
        self,
        *,
        source: Optional[str] = None,
        content_contains: Optional[str] = None,
        tag: Optional[str] = None,
        any_tag: Optional[Sequence[str]] = None,
        all_tags: Optional[Sequence[str]] = None,
        pinned: Optional[bool] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> list[Memory]: ...
    def watch_memories(
        self,
        *,
        source: Optional[str] = None,
        content_contains: Optional[str] = None,
        tag: Optional[str] = None,
        any_tag: Optional[Sequence[str]] = None,
        all_tags: Optional[Sequence[str]] = None,
        pinned: Optional[bool] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> Awaitable[AsyncMemoryWatchIter]: ...
    def snapshot_and_watch_memories(
        self,
        *,
        source: Optional[str] = None,
        content_contains: Optional[str] = None,
        tag: Optional[str] = None,
        any_tag: Optional[Sequence[str]] = None,
        all_tags: Optional[Sequence[str]] = None,
        pinned: Optional[bool] = None,
        created_after_ns: Optional[int] = None,
        created_before_ns: Optional[int] = None,
        updated_after_ns: Optional[int] = None,
        updated_before_ns: Optional[int] = None,
        order_by: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> Awaitable[tuple[list[Memory], AsyncMemoryWatchIter]]: ...

# ---- workflows ---------------------------------------------------------------------------------

class WorkflowTaskState:
    """Materialized lifecycle state of one workflow task."""

    @property
    def step(self) -> int: ...
    @property
    def status(self) -> Literal["submitted", "running", "waiting", "blocked", "done", "failed"]: ...
    @property
    def attempts(self) -> int: ...

class WorkflowStatusCounts:
    """Roll-up of workflow task counts per status."""

    submitted: int
    running: int
    waiting: int
    blocked: int
    done: int
    failed: int

class ShardGroup:
    """A map-reduce shard group: the shard task ids plus the reduce task id."""

    def __init__(self, shards: Sequence[int], reduce: int) -> None: ...

class JoinResult:
    """The result of a try_join."""

    @property
    def kind(self) -> Literal["submitted", "already_submitted", "pending", "failed"]: ...
    @property
    def seq(self) -> Optional[int]: ...
    @property
    def failed(self) -> Optional[list[int]]: ...

class WorkflowAdapter:
    """A typed task-lifecycle adapter: a single-writer log chain folded into per-task step,
    status and attempts. Writes return the seq of their event."""

    @staticmethod
    def open(rezaz: Rezaz, origin_hash: int, persistent: bool = False) -> WorkflowAdapter: ...
    @staticmethod
    def open_from_snapshot(
        rezaz: Rezaz, origin_hash: int, state_bytes: bytes, last_seq: Optional[int] = None, persistent: bool = False
    ) -> WorkflowAdapter: ...
    def submit(self, id: int) -> int: ...
    def transition(self, id: int, status: str) -> int: ...
    def start(self, id: int) -> int: ...
    def wait(self, id: int) -> int: ...
    def block(self, id: int) -> int: ...
    def complete(self, id: int) -> int: ...
    def fail(self, id: int) -> int: ...
    def advance(self, id: int) -> int: ...
    def retry(self, id: int) -> int: ...
    def delete(self, id: int) -> int: ...
    def link(self, parent: int, child: int) -> int: ...
    def request_cancel(self, id: int) -> int: ...
    def get(self, id: int) -> Optional[WorkflowTaskState]: ...
    def is_cancel_requested(self, id: int) -> bool: ...
    def subtree(self, id: int) -> list[int]: ...
    def status_counts(self) -> WorkflowStatusCounts: ...
    def snapshot(self) -> tuple[bytes, Optional[int]]: ...
    def fan_out(self, group: ShardGroup) -> int: ...
    def try_join(self, group: ShardGroup) -> JoinResult: ...
    def wait_for_seq(self, seq: int) -> None: ...

class TriggerAction:
    """A fired trigger's action: kind "submit" or "start", id the task."""

    @property
    def kind(self) -> Literal["submit", "start"]: ...
    @property
    def id(self) -> int: ...

class TriggerEngine:
    """The pure trigger engine bound to a WorkflowAdapter; returns fired actions for the
    caller to apply and starts no task itself."""

    def __init__(self, wf: WorkflowAdapter) -> None: ...
    def arm_after_task(self, task: int, action_kind: str, action_id: int) -> None: ...
    def arm_after_terminal(self, task: int, action_kind: str, action_id: int) -> None: ...
    def arm_if_result(self, task: int, key: str, value: str, action_kind: str, action_id: int) -> None: ...
    def arm_at_tick(self, tick: int, action_kind: str, action_id: int) -> None: ...
    def record_result(self, task: int, key: str, value: str) -> None: ...
    def on_task_change(self, task: int, tick: int = 0) -> list[TriggerAction]: ...
    def on_tick(self, now: int) -> list[TriggerAction]: ...
    def armed_count(self) -> int: ...

class VyxDb:
    """Bundles a TasksAdapter and a MemoriesAdapter, snapshotted together into one blob."""

    @staticmethod
    def open(
        *, origin_hash: int, persistent_dir: Optional[str] = None, persistent: bool = False,
        with_tasks: bool = False, with_memories: bool = False,
    ) -> VyxDb: ...
    @staticmethod
    def open_from_snapshot(
        bundle: bytes, *, origin_hash: int, persistent_dir: Optional[str] = None, persistent: bool = False,
        with_tasks: bool = False, with_memories: bool = False,
    ) -> VyxDb: ...
    @property
    def tasks(self) -> Optional[TasksAdapter]:
        """The tasks adapter, or `None` if tasks weren't enabled."""
    @property
    def memories(self) -> Optional[MemoriesAdapter]:
        """The memories adapter, or `None` if memories weren't enabled."""
    def snapshot(self) -> bytes: ...
    def close(self) -> None:
        """Close both models and give their logs back: another process opens the directory at
        once unless another bundle of this process still has it open. Reads of the folded state
        keep working; writes raise ZuzoveError ("... failed: adapter closed"). Idempotent. A
        bundle dropped unclosed does the same once it and every model handle it gave out are
        gone."""
    def __enter__(self) -> VyxDb: ...
    def __exit__(self, _exc_type: Any = None, _exc_val: Any = None, _exc_tb: Any = None) -> bool: ...

class Cancellable:
    """Caller-side cancellation of one vRPC call. Pass it as ``opts={'cancel': cancel}``;
    ``cancel.cancel()`` from another thread aborts the call mid-flight: a CANCEL frame goes out
    and the caller observes ``RpcCancelledError`` (a unary call, or a stream at its end). A
    ``cancel()`` made before any call latches: every call armed with it afterwards is cancelled
    at once."""

    def __new__(cls) -> Cancellable: ...
    def cancel(self) -> None:
        """Request cancellation. Idempotent. If no call is in flight (or the Cancellable hasn't
        been used yet), latches the request — the next call issued with this Cancellable will
        short-circuit to cancelled."""
    def is_cancelled(self) -> bool:
        """`True` once cancel() has been called."""

class RpcCallEvent:
    """Single observed RPC call boundary. Surfaced to the observer callback installed via
    `MeshRpc.set_observer`. Read fields directly — all attributes are plain ints / strs."""

    @property
    def caller(self) -> int: ...
    @property
    def callee(self) -> int: ...
    @property
    def method(self) -> str: ...
    @property
    def latency_ms(self) -> int: ...
    @property
    def status_kind(self) -> str:
        """"ok", "error", "timeout" or "canceled"."""
    @property
    def status_message(self) -> Optional[str]:
        """Set only when `status_kind` is "error"."""
    @property
    def request_bytes(self) -> int: ...
    @property
    def response_bytes(self) -> int: ...
    @property
    def direction(self) -> str:
        """Only "outbound" is emitted."""
    @property
    def ts_unix_ms(self) -> int: ...

class ServiceMetrics:
    """The vRPC counters of one service. Both histograms have 12 buckets (5 ms, 10 ms, 25 ms,
    50 ms, 100 ms, 250 ms, 500 ms, 1 s, 2.5 s, 5 s, 10 s, unbounded), not cumulative."""

    service: str
    calls_total: int
    errors_no_route: int
    errors_timeout: int
    errors_server: int
    errors_transport: int
    in_flight: int
    latency_sum_ns: int
    latency_count: int
    latency_buckets: List[int]
    handler_invocations_total: int
    handler_panics_total: int
    handler_in_flight: int
    handler_duration_sum_ns: int
    handler_duration_count: int
    handler_duration_buckets: List[int]
    streaming_chunks_emitted_total: int
    streaming_chunks_dropped_total: int
    capability_denied_total: int

class RpcMetricsSnapshot:
    """Snapshot of the per-service vRPC metrics registry. Returned by `MeshRpc.metrics_snapshot`."""

    @property
    def services(self) -> List[ServiceMetrics]:
        """One entry per service that has been called at least once since the mesh was created.
        Sorted by service name."""
    @property
    def observer_dropped_total(self) -> int:
        """Observer events dropped because the observer's bounded buffer (1024) was full."""

class MeshRpc:
    """Synchronous vRPC over a VyxMesh: unary, server-streaming, client-streaming and duplex
    calls, serving Python callables, call observation and metrics. Every method that waits on
    the network releases the interpreter lock while it waits.

    ``opts`` (every call method): ``deadline_ms``, ``stream_window_initial`` (or
    ``stream_window``), ``request_window_initial`` (or ``request_window``), ``request_headers``
    (list of (str, bytes)), and one of ``cancel`` (a Cancellable) or ``cancel_token`` (int >= 1).
    ``deadline_ms`` counts from the call method's entry; RpcTimeoutError's elapsed_ms is the
    time since then.
    """

    def __new__(cls, mesh: VyxMesh) -> MeshRpc: ...
    def call(self, target_node_id: int, service: str, request: bytes, opts: Optional[Dict[str, Any]] = None) -> bytes:
        """Direct-addressed unary call. Returns the response body; raises an `RpcError`
        subclass on failure. A body (request, reply or streamed item, every call shape) is at
        most 4 MiB (4,194,304 bytes): a longer request or sent item raises RpcCodecError before
        anything is sent; a handler's longer reply or item fails the call at once with
        RpcServerError ("response length N exceeds limit 4194304 for body")."""
    def call_service(self, service: str, request: bytes, opts: Optional[Dict[str, Any]] = None) -> bytes:
        """Service-discovery unary call among the nodes advertising `vrpc:<service>`."""
    def find_service_nodes(self, service: str) -> List[int]:
        """Node ids currently advertising `vrpc:<service>` in the local capability index."""
    def call_streaming(
        self, target_node_id: int, service: str, request: bytes, opts: Optional[Dict[str, Any]] = None
    ) -> RpcStream:
        """Open a server-streaming call; the deadline, when given, bounds every pull."""
    def call_service_streaming(self, service: str, request: bytes, opts: Optional[Dict[str, Any]] = None) -> RpcStream:
        """Open a server-streaming call to a node advertising the service."""
    def call_client_stream(
        self, target_node_id: int, service: str, opts: Optional[Dict[str, Any]] = None
    ) -> ClientStreamCall:
        """Open a client-streaming call (nothing is sent before the first send or finish)."""
    def call_duplex(self, target_node_id: int, service: str, opts: Optional[Dict[str, Any]] = None) -> DuplexCall:
        """Open a duplex call (nothing is sent before the first send or finish_sending)."""
    def serve(self, service: str, handler: Any, handler_timeout_ms: Optional[int] = None) -> ServeHandle:
        """Serve `handler(req: bytes) -> bytes` on `service`. Raise `RpcAppError(code, body)`
        in it to answer with an application status. `handler_timeout_ms` defaults to 60000;
        0 disables the cap."""
    def serve_streaming(self, service: str, handler: Any, handler_timeout_ms: Optional[int] = None) -> ServeHandle:
        """Serve `handler(req: bytes, sink: ResponseSinkSend) -> None`."""
    def serve_client_stream(self, service: str, handler: Any, handler_timeout_ms: Optional[int] = None) -> ServeHandle:
        """Serve `handler(stream: RequestStreamRecv) -> bytes`."""
    def serve_duplex(self, service: str, handler: Any, handler_timeout_ms: Optional[int] = None) -> ServeHandle:
        """Serve `handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None`."""
    def set_observer(self, observer: Optional[Any] = None) -> None:
        """Install (a callable taking an `RpcCallEvent`) or clear (None) the observer of
        completed outbound calls. Exceptions it raises are swallowed."""
    def metrics_snapshot(self) -> RpcMetricsSnapshot:
        """The node's per-service vRPC counters."""

class RpcStream:
    """Response stream of a server-streaming call: iterate it for the chunks."""

    def __iter__(self) -> RpcStream: ...
    def __next__(self) -> bytes: ...
    def grant(self, n: int) -> None:
        """Return n chunks of response credit now (only with a stream window)."""
    def flow_controlled(self) -> bool: ...
    def close(self) -> None: ...

class ClientStreamCall:
    """Open client-streaming call. Push chunks via ``send(bytes)``, then ``finish()`` to await
    the terminal response. ``close()`` fires CANCEL if finish wasn't reached."""

    def send(self, body: bytes) -> None: ...
    def finish(self) -> bytes: ...
    def call_id(self) -> int: ...
    def flow_controlled(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> ClientStreamCall: ...
    def __exit__(
        self, _exc_type: Optional[Type[BaseException]], _exc_value: Optional[BaseException],
        _traceback: Optional[TracebackType],
    ) -> Literal[False]: ...

class DuplexCall:
    """Open duplex call. Combined send + receive surface. Use ``into_split()`` to get
    independent ``DuplexSink`` + ``DuplexStream`` halves."""

    def send(self, body: bytes) -> None: ...
    def finish_sending(self) -> None: ...
    def __iter__(self) -> DuplexCall: ...
    def __next__(self) -> bytes: ...
    def into_split(self) -> tuple[DuplexSink, DuplexStream]: ...
    def call_id(self) -> int: ...
    def flow_controlled(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> DuplexCall: ...
    def __exit__(
        self, _exc_type: Optional[Type[BaseException]], _exc_value: Optional[BaseException],
        _traceback: Optional[TracebackType],
    ) -> Literal[False]: ...

class DuplexSink:
    """Send-half of a ``DuplexCall`` after ``into_split``."""

    def send(self, body: bytes) -> None: ...
    def finish(self) -> None: ...
    def call_id(self) -> int: ...
    def flow_controlled(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> DuplexSink: ...
    def __exit__(
        self, _exc_type: Optional[Type[BaseException]], _exc_value: Optional[BaseException],
        _traceback: Optional[TracebackType],
    ) -> Literal[False]: ...

class DuplexStream:
    """Receive-half of a ``DuplexCall`` after ``into_split``. Python iterator over response
    chunks."""

    def __iter__(self) -> DuplexStream: ...
    def __next__(self) -> bytes: ...
    def call_id(self) -> int: ...
    def close(self) -> None: ...

class LocalPublicationHandle:
    """Tools published by VyxMesh.publish_tools; published while held and serving. Not
    constructible from Python; repr "LocalPublicationHandle(serving=true, tools=2)"."""
    @property
    def tools(self) -> List[str]: ...
    @property
    def skipped_tools(self) -> List[str]: ...
    @property
    def serving(self) -> bool: ...
    def withdraw(self) -> None:
        """Leave the node's announcement at once and stop the services (RuntimeError
        "withdraw failed: ..." when the re-announcement fails; the handle stops all the same)."""
    def stop(self) -> None:
        """Stop the services without a new announcement."""

class A2aServeHandle:
    """The agent-task services VyxMesh.serve_a2a serves; tasks are accepted while it is held and
    not stopped. Not constructible from Python; repr "A2aServeHandle(serving=true)"."""

    serving: bool
    def stop(self) -> None:
        """Unregister the services (idempotent). Running tasks go on to their end, but their
        records can no longer be asked for; dropping the handle stops it too."""

class ServeHandle:
    """Keeps a served service registered until closed or dropped."""

    def close(self) -> None:
        """Unregister the service. Idempotent; in-flight handlers continue to completion, and a
        request that comes later is refused at once: RpcServerError status 4 ("service closed:
        request refused before its handler ran")."""
    def is_closed(self) -> bool: ...
    def __enter__(self) -> ServeHandle: ...
    def __exit__(
        self, _exc_type: Optional[Type[BaseException]], _exc_value: Optional[BaseException],
        _traceback: Optional[TracebackType],
    ) -> Literal[False]: ...

class RequestStreamRecv:
    """The request chunks of a client-streaming or duplex call, handed to its handler."""

    def __iter__(self) -> RequestStreamRecv: ...
    def __next__(self) -> bytes: ...
    @property
    def call_id(self) -> int: ...
    @property
    def caller_origin(self) -> int: ...
    @property
    def deadline_ns(self) -> int: ...
    @property
    def headers(self) -> List[tuple[str, bytes]]: ...

class ResponseSinkSend:
    """The response side of a streaming call, handed to its handler."""

    def send(self, body: bytes) -> bool:
        """Queue one chunk without waiting: True when queued, False when it was discarded
        because the queue of 1024 is full; a stream that lost a chunk ends with an internal
        error, which its caller receives at once. Once the call has ended (its caller
        cancelled or closed it, or it lost a chunk) raises RpcCancelledError."""

class BackpressureError(Exception): ...
class NotConnectedError(Exception): ...
class ChannelError(Exception): ...
class ChannelAuthError(ChannelError): ...
class CapabilityId:
    """A capability's canonical identity: `provider/capability`. Construction
    and parsing canonicalize the provider (whitespace, `0x`-hex node ids),
    so a pin or consent record keyed through this type can never miss its
    twin spelled differently. Immutable and hashable (SipHash-1-3, the same
    value in every process); equality only, no ordering."""
    def __init__(self, provider: str, capability: str) -> None: ...
    @staticmethod
    def parse(s: str) -> CapabilityId:
        """Parse the `provider/capability` display form (splits on the FIRST
        `/`; the capability half may itself contain `/`). Raises
        `ValueError` on a missing or empty half."""
    @property
    def provider(self) -> str:
        """The provider node qualifier (canonical spelling)."""
    @property
    def capability(self) -> str:
        """The capability / tool name."""
    def display(self) -> str:
        """The `provider/capability` display / wire form."""

CapId = Union[CapabilityId, str]

class ConsentPolicy:
    """The consumer-side consent gate, in memory only: an allowlist of standing
    pre-approvals and a set of pinned capabilities. A capability in either is
    "allowed"; every other one "requires_approval", whatever credential status
    it declares on the wire."""
    def __init__(self) -> None: ...
    def allow(self, cap_id: CapId) -> None:
        """Add a standing pre-approval. Nothing removes it."""
    def pin(self, cap_id: CapId) -> None:
        """Pin a capability: it is allowed until unpinned."""
    def unpin(self, cap_id: CapId) -> None:
        """Remove a pin; the allowlist is not touched, and an absent pin is no error."""
    def is_pinned(self, cap_id: CapId) -> bool:
        """Whether the capability is pinned (the allowlist is not consulted)."""
    def pinned(self) -> List[str]:
        """The pinned capabilities' display ids, ascending in byte order."""
    def decide(self, cap_id: CapId, credential_status: str) -> Literal["allowed", "requires_approval"]:
        """"allowed" when the capability is allowlisted or pinned, else "requires_approval"."""
    def requires_approval(self, cap_id: CapId, credential_status: str) -> bool:
        """True exactly when decide() gives "requires_approval"."""

PinStateText = Literal["pending", "approved"]

class PinStore:
    """The machine-shared consent pin store at `path`, with blocking calls that
    release the interpreter lock. Every read loads a fresh snapshot; every change
    is one locked read-modify-write under "<path>.lock", so an approval made by
    any process is honoured everywhere. A store file that is corrupt, a symbolic
    link, owned by another user or writable by group or others raises PinsError
    and is never overwritten. Not for threads that run a runtime's tasks: use
    AsyncPinStore there (RuntimeError otherwise)."""
    def __init__(self, path: Union[str, "os.PathLike[str]"]) -> None: ...
    @property
    def path(self) -> str:
        """The store file's path, exactly as passed."""
    def list(self) -> List[tuple[str, PinStateText]]:
        """Every record whose key is a capability id, as (display id, state) tuples sorted by display id, then state."""
    def state(self, cap_id: CapId) -> Optional[PinStateText]:
        """"pending", "approved", or None when the capability has no record."""
    def is_approved(self, cap_id: CapId) -> bool:
        """True exactly when the capability's record is approved."""
    def approved(self) -> List[str]:
        """Display ids of the approved records, ascending."""
    def pending(self) -> List[str]:
        """Display ids of the pending records, ascending."""
    def request(self, cap_id: CapId) -> PinStateText:
        """Ask for approval: adds a pending record when there is none and returns the record's state. Never
        upgrades or downgrades a pin, so it is the verb to offer a model."""
    def approve(self, cap_id: CapId) -> bool:
        """Operator verb: make the record approved (creating it); whether that changed the store. Not for a model."""
    def reject(self, cap_id: CapId) -> bool:
        """Operator verb: remove the record, whatever its state; whether one existed. Not for a model."""

class AsyncPinStore:
    """Async dual of :class:`PinStore` — the same path-scoped, lock-protected
    operations as awaitables on the shared bridge runtime. Construct with
    the store path; use from `asyncio` code that must not block the loop on
    the cross-process lock."""
    def __init__(self, path: Union[str, "os.PathLike[str]"]) -> None: ...
    @property
    def path(self) -> str:
        """The store file's path, exactly as passed."""
    def list(self) -> Awaitable[List[tuple[str, PinStateText]]]:
        """Awaitable :meth:`PinStore.list`."""
    def state(self, cap_id: CapId) -> Awaitable[Optional[PinStateText]]:
        """Awaitable :meth:`PinStore.state`."""
    def is_approved(self, cap_id: CapId) -> Awaitable[bool]:
        """Awaitable :meth:`PinStore.is_approved`."""
    def approved(self) -> Awaitable[List[str]]:
        """Awaitable :meth:`PinStore.approved`."""
    def pending(self) -> Awaitable[List[str]]:
        """Awaitable :meth:`PinStore.pending`."""
    def request(self, cap_id: CapId) -> Awaitable[PinStateText]:
        """Awaitable :meth:`PinStore.request`."""
    def approve(self, cap_id: CapId) -> Awaitable[bool]:
        """Awaitable :meth:`PinStore.approve`."""
    def reject(self, cap_id: CapId) -> Awaitable[bool]:
        """Awaitable :meth:`PinStore.reject`."""
    def watch(self) -> Awaitable[AsyncPinWatcher]:
        """Subscribe to approved-pin changes, discarding the initial snapshot.
        Returns an :class:`AsyncPinWatcher`."""
    def snapshot_and_watch(self) -> Awaitable[tuple[List[str], AsyncPinWatcher]]:
        """Snapshot the currently-approved capabilities AND subscribe to changes,
        atomically. Returns ``(approved: list[str], AsyncPinWatcher)`` — promote
        the snapshot, then ``async for change in watcher:`` to consume deltas.
        The subscription is an OS file watcher, so a cross-process ``vyx mcp pin
        approve`` (or another SDK client) arrives as an event, not a poll."""

class AsyncPinWatcher:
    """An async iterator over approved-pin changes in the machine-shared store,
    backed by an OS file watcher (not polling). Consume it with
    ``async for change in watcher:``; each ``change`` is a :class:`PinChange`.
    A burst of writes settles for 120 ms and yields one change; the iteration
    ends (StopAsyncIteration) when the file watcher fails or its directory goes."""
    def __aiter__(self) -> AsyncPinWatcher: ...
    def __anext__(self) -> Awaitable[PinChange]: ...

class PinChange:
    """One change of the set of approved capabilities; never both lists empty."""
    @property
    def added(self) -> List[str]:
        """Capabilities newly `approved` (display ids)."""
    @property
    def removed(self) -> List[str]:
        """Capabilities no longer `approved` (display ids)."""

def lower_mcp_tool(tool_json: str, server_version: str, credential_status: str, substitutability: str = "provider_local") -> str:
    """One MCP tools/list entry lowered to {"bridge_metadata","descriptor","mcp_name","tool_id"}
    as compact JSON text; ValueError "mcp: ..." for a bad entry or label."""
def classify_mcp_server(
    program: str,
    args: Sequence[str],
    envs: Sequence[tuple[str, str]],
    credential_override: Optional[str] = None,
    force: bool = False,
) -> str:
    """"credentialed", "external_api", "unknown" or "none" (forced "no-credentials" only)."""
def credential_requires_consent(status: str) -> bool:
    """Does a wire-declared credential status require local consent before the
    capability may be invoked? The core trust boundary: a wire status of "none"
    is not trusted (it gates like "unknown"), so every status returns True. A
    discovered capability can only ever over-gate, never bypass consent."""

def default_pin_store_path() -> Optional[str]:
    """The per-user default pin-store path, "<local data>/vyx-mesh/mcp-pins.json"
    (the local data directory is $XDG_DATA_HOME when absolute, else
    ~/.local/share), or None when no home directory resolves. The same file the
    command-line pin tool and a running MCP server process use, so an approval
    made anywhere on the machine is honoured everywhere. Nothing is created."""

class PinsError(Exception):
    """Raised when the pin store fails: an I/O error reading/writing the store file, or a store file that exists
    but does not parse (corrupt stores error rather than silently dropping consent decisions)."""
# ---- identities and permission tokens ----

class Identity:
    """An ed25519 key pair plus a local token cache. Cheap to copy: the key pair and the
    cache are shared (identities made by `at_generation` share both). No constructor:
    use `generate`, `from_seed`, `from_bytes` or `from_state_bytes`. The repr shows only
    the public entity id and the node id."""
    @staticmethod
    def generate() -> Identity:
        """A fresh identity at issuer generation 0 with an empty token cache."""
    @staticmethod
    def from_seed(seed: bytes) -> Identity:
        """The identity of a 32-byte Ed25519 seed, at generation 0 (IdentityError otherwise)."""
    @staticmethod
    def from_bytes(bytes: bytes) -> Identity:
        """The same as `from_seed`; restores the seed form of `to_bytes` (generation 0)."""
    @staticmethod
    def from_state_bytes(bytes: bytes) -> Identity:
        """Restores the 37-byte state blob of `to_state_bytes` (version 1, seed, u32 LE
        generation). IdentityError: invalid_state_length, unsupported_state_version."""
    def sign(self, message: bytes) -> bytes:
        """The 64-byte Ed25519 signature of `message`."""
    def to_bytes(self) -> bytes:
        """The 32-byte secret seed (secret material)."""
    def to_state_bytes(self) -> bytes:
        """The 37-byte state blob, seed and issuer generation (secret material)."""
    def at_generation(self, next: int) -> Identity:
        """A new identity sharing key pair and cache at generation `next`; a lower one raises
        IdentityError (generation_went_backwards). This object is unchanged."""
    def issue_token(self, subject: bytes, scope: Sequence[str], channel: str, ttl_seconds: int,
                    delegation_depth: Optional[int] = 0) -> bytes:
        """A 169-byte token to `subject` with the scope words ('publish', 'subscribe',
        'admin', 'delegate', 'wildcard') on `channel`, valid from now for `ttl_seconds`
        (1..31536000; TokenError zero_ttl / ttl_too_long). Not placed in the cache."""
    def install_token(self, token: bytes) -> None:
        """Keeps a received token in the cache. Checks the issuer's signature only
        (TokenError invalid_signature / invalid_format), not the window or subject."""
    def lookup_token(self, subject: bytes, channel: str) -> Optional[bytes]:
        """The first cached token for (subject, channel) that is valid now, else the first one
        stored for that key, which may be outside its validity window (the receiver checks
        the window), else None. Wildcard tokens are not returned for a named channel."""
    @property
    def entity_id(self) -> bytes: ...
    @property
    def node_id(self) -> int: ...
    @property
    def origin_hash(self) -> int: ...
    @property
    def issuer_generation(self) -> int: ...
    @property
    def token_cache_len(self) -> int: ...

def parse_token(token: bytes) -> Dict[str, Any]:
    """The fields of a 169-byte token (issuer, subject, scope, channel_hash, not_before,
    not_after, delegation_depth, issuer_generation, nonce, signature), unchecked."""
def verify_token(token: bytes) -> bool:
    """Whether the token's signature verifies strictly under its issuer. Checks the signature
    only: not the validity window, the subject or revocation."""
def verify_signature(entity_id: bytes, message: bytes, signature: bytes) -> bool:
    """Strict Ed25519 verification; False means "did not verify"."""
def token_is_expired(token: bytes) -> bool:
    """Whether the wall clock has reached the token's not_after."""
def delegate_token(signer: Identity, parent: bytes, new_subject: bytes, restricted_scope: Sequence[str]) -> bytes:
    """A child of `parent` for `new_subject`, signed by the parent's subject, with the
    parent's rights that `restricted_scope` also names and one level less depth."""
def channel_hash(channel: str) -> int:
    """The 64-bit hash of a valid channel name (IdentityError for an invalid one)."""

# ---- delegation ----

class DelegationChain:
    """A delegation chain on GATEWAY_DELEGATION_CHANNEL, root first, leaf last: the right to
    invoke ('subscribe') handed from a root identity down to the presenting leaf. Immutable."""
    @staticmethod
    def from_bytes(data: bytes) -> DelegationChain:
        """From the wire form (count byte 1..8, then 169-byte links); signatures unchecked.
        TokenError invalid_format otherwise."""
    @staticmethod
    def derive_gateway(root: Identity, machine: Identity, gateway: Identity, ttl_seconds: int,
                       max_depth: Optional[int] = None) -> DelegationChain:
        """root -> machine -> gateway with 'subscribe' and 'delegate', valid `ttl_seconds`
        from now, first link depth `max_depth` (default 4)."""
    def extend_to_subagent(self, leaf_signer: Identity, subagent: bytes) -> DelegationChain:
        """A new chain with one more link handing 'subscribe' alone to `subagent`."""
    def verify(self, presenter: bytes, root: bytes, registry: RevocationRegistry, skew_seconds: int = 0) -> bool:
        """True when the chain lets `presenter` invoke under `root` now (signatures, windows
        widened by `skew_seconds`, floors, rights, links); False for any failure."""
    def to_bytes(self) -> bytes: ...
    def subjects(self) -> List[bytes]: ...
    @property
    def root(self) -> bytes: ...
    @property
    def leaf(self) -> bytes: ...
    def __len__(self) -> int: ...

class RevocationRegistry:
    """Per-issuer revocation floors (tokens issued below an issuer's floor are revoked).
    Floors only rise."""
    def __init__(self) -> None: ...
    def floor(self, issuer: bytes) -> int: ...
    def revoke(self, issuer: bytes) -> None:
        """Raise the floor of `issuer` to at least 1."""
    def revoke_below(self, issuer: bytes, generation: int) -> None:
        """Raise the floor of `issuer` to at least `generation`."""
    def load_from_store(self, path: str) -> None:
        """Raise the floors to those of the revocation store file at `path` (the default path,
        or the one VYX_MESH_REVOCATION_STORE names when the caller honours it). A missing file
        changes nothing. RuntimeError "revocation store: ..." for an unreadable, corrupt or
        untrusted file (a symbolic link, another owner, writable by group or others)."""

def derive_child_identity(parent: Identity, label: str) -> Identity:
    """The stable child of `parent` named `label`: BLAKE3 key derivation, context
    "vyx-mesh-sdk delegation child-seed v1", over the parent seed then the label's UTF-8."""
def default_revocation_store_path() -> Optional[str]:
    """"<local data>/vyx-mesh/delegation-revocations.json", or None without a home directory.
    Does not read VYX_MESH_REVOCATION_STORE: callers that honour it pass its value instead."""

# ---- enrollment ----

class InviteToken:
    """A pre-authorization to *ask* to join a mesh — not a key. Carries the mesh
    `root`, a `rendezvous` locator, a single-use nonce, and a short TTL."""
    @staticmethod
    def decode(s: str) -> InviteToken:
        """Parse "vyx-invite:" + unpadded base64url (surrounding white space ignored).
        RuntimeError "malformed invite token: ..."."""
    @staticmethod
    def from_bytes(data: bytes) -> InviteToken:
        """Parse canonical wire bytes."""
    def encode(self) -> str:
        """The copy-paste / QR invite string."""
    def to_bytes(self) -> bytes:
        """Canonical wire bytes."""
    def is_expired(self, now: int) -> bool:
        """Whether the invite has expired at `now` (unix secs)."""
    def root_fingerprint(self) -> str:
        """The displayed fingerprint of the mesh root — show it to the joiner."""
    @property
    def root(self) -> bytes:
        """The mesh root entity-id this invite admits into (32 bytes)."""
    @property
    def rendezvous(self) -> str:
        """The rendezvous locator the device dials (opaque transport string)."""
    @property
    def expires_at(self) -> int:
        """Unix-seconds expiry."""

class JoinRequest:
    """A device's request to join, signed by the device's own key."""
    @staticmethod
    def create(device: Identity, name: str, tags: Sequence[str], invite: InviteToken) -> JoinRequest:
        """Build and sign a request against `invite` with `device`'s key (which never leaves
        the native side)."""
    @staticmethod
    def from_bytes(data: bytes) -> JoinRequest:
        """Parse canonical wire bytes (does not verify the signature)."""
    def to_bytes(self) -> bytes:
        """Canonical wire bytes."""
    def verify_self_signature(self) -> bool:
        """`True` if the device's self-signature verifies (it holds its key)."""
    @property
    def device(self) -> bytes:
        """The device entity-id (32 bytes)."""
    @property
    def name(self) -> str:
        """The device-chosen name."""
    @property
    def tags(self) -> List[str]:
        """The device-chosen tags."""

class JoinOutcome:
    """The operator's response to a join request — the payload the enrollment RPC
    returns to the device."""
    @staticmethod
    def from_bytes(data: bytes) -> JoinOutcome:
        """Parse canonical wire bytes."""
    def to_bytes(self) -> bytes:
        """Canonical wire bytes."""
    def into_chain(self, device: bytes, invite_root: bytes) -> DelegationChain:
        """The verified root -> device chain; RuntimeError for a rejection or a grant that does
        not anchor at `invite_root` or bind to `device`. Does not consume the outcome."""
    @property
    def is_admitted(self) -> bool:
        """`True` if the device was admitted."""
    @property
    def reject_code(self) -> Optional[int]:
        """The stable reject code (`1..=7`) if rejected, else `None`."""
    @property
    def reject_message(self) -> Optional[str]:
        """The human reject message if rejected, else `None`."""

def fingerprint(entity: bytes) -> str:
    """A short, human-comparable fingerprint of an entity-id (the 32-byte ed25519
    public key), shown on both sides of a join so a human can confirm the mesh
    identity matches — `A1B2-C3D4-E5F6-0789`."""

class DeviceRecord:
    """One enrolled device in an operator's inventory. Not constructible from Python."""
    @property
    def device(self) -> bytes: ...
    @property
    def name(self) -> str: ...
    @property
    def tags(self) -> List[str]: ...
    @property
    def enrolled_at(self) -> int: ...
    @property
    def revoked_at(self) -> Optional[int]: ...
    @property
    def is_revoked(self) -> bool: ...

class OperatorEnrollment:
    """The operator side: mint invites, approve join requests into `root → device`
    delegations, and manage the device inventory — composing the enrollment
    authority + device registry + revocation store for one mesh root."""
    def __init__(self, root: Identity, registry_path: str, revocation_path: str) -> None: ...
    @staticmethod
    def with_default_paths(root: Identity) -> OperatorEnrollment:
        """Over <local data>/vyx-mesh/devices.json and .../delegation-revocations.json;
        RuntimeError "no default store paths could be resolved"."""
    def invite(self, rendezvous: str, ttl_seconds: int) -> InviteToken:
        """Mint a single-use invite valid `ttl_seconds` from now, kept in this object's memory."""
    def approve(self, request: JoinRequest, grant_ttl_seconds: int, max_depth: Optional[int] = None) -> DelegationChain:
        """Check, record and admit a request; the root -> device chain (depth default 4).
        RuntimeError on any rejection. Releases the interpreter lock."""
    def handle_join_request(self, request_bytes: bytes, grant_ttl_seconds: int,
                            max_depth: Optional[int] = None) -> bytes:
        """Request bytes in, outcome bytes out; rejections are outcomes, never exceptions."""
    def devices(self) -> List[DeviceRecord]:
        """The inventory, ordered by device id (a missing file is empty)."""
    def pending_invites(self, now: int) -> List[InviteToken]:
        """Unredeemed invites not expired at `now`; expired ones are dropped for good."""
    def revoke(self, device: bytes) -> None:
        """Raise the device's floor to 1 and stamp its record revoked. Stops at once every
        delegation it issued and every renewal; its own root -> device grant lasts until it
        expires, except where a verifier refuses a one-link grant whose device has a floor."""
    def forget(self, device: bytes) -> bool:
        """Remove the device's record (its floor stays); whether one existed."""
    def root_fingerprint(self) -> str: ...
    @property
    def root_id(self) -> bytes:
        """The mesh root entity-id (32 bytes)."""

class EnrollmentServeHandle:
    """Keeps the enrollment services of VyxMesh.serve_enrollment_auto registered; repr
    "EnrollmentServeHandle(serving=true)". Not constructible from Python."""

    serving: bool
    def stop(self) -> None:
        """Unregister both services (idempotent); dropping the handle does it too."""

class DeviceEnrollment:
    """A device's persisted enrollment: key, root -> device grant, operator rendezvous and
    enrollment time. Immutable; a renewal makes a new one."""
    def __init__(self, device: Identity, chain: DelegationChain, rendezvous: str, enrolled_at: int) -> None: ...
    @staticmethod
    def load(path: str) -> Optional[DeviceEnrollment]:
        """None when no file exists; RuntimeError "device enrollment I/O at ..." for a file that
        is not regular, owned by another user or group/world-accessible, and "device
        enrollment at ... is corrupt: ..." for a damaged one."""
    def save(self, path: str) -> None:
        """Write atomically with mode 0600 (it holds the secret seed), replacing the file."""
    def is_valid(self, revocation: RevocationRegistry, skew_seconds: int = 0) -> bool: ...
    def needs_renewal(self, window_seconds: int, now: int) -> bool:
        """now + window_seconds (saturating) >= expires_at."""
    @property
    def root(self) -> bytes: ...
    @property
    def chain(self) -> DelegationChain: ...
    @property
    def device(self) -> Identity: ...
    @property
    def rendezvous(self) -> str: ...
    @property
    def enrolled_at(self) -> int: ...
    @property
    def expires_at(self) -> int: ...

class IdentityError(Exception):
    """Raised for malformed inputs at the identity layer (wrong seed length, invalid entity id,
    unknown scope, etc.). Texts start "identity: ". Token-validity failures raise TokenError."""
class TokenError(Exception):
    """Raised when a token fails validation: exactly "token: <kind>", kind one of
    invalid_signature, not_yet_valid, expired, delegation_exhausted, delegation_not_allowed,
    not_authorized, revoked, invalid_format, read_only, zero_ttl, ttl_too_long."""

class PinsError(Exception): ...
class CapabilityGateway:
    """Search, describe and invoke the capabilities (tools) other nodes of `mesh` offer, behind
    local consent and, for priced ones, a payment under the machine-shared spend policy. Every
    operation returns one compact JSON text with its keys sorted at every level and a "status"
    word; outcomes (consent missing, payment held, refused, mesh failures, spend-store failures)
    are statuses, never exceptions. Only wrong arguments raise: TypeError for a wrong type,
    ValueError for the delegation, signer and payment checks (in that order), RuntimeError for a
    mesh that was shut down. `pin_store_path` names the machine-shared pin store; without it
    every capability requires approval. An operator approves a capability with
    `PinStore(pin_store_path).approve(cap_id)` (the "approve_command" of a "requires_approval"
    answer names a `vyx mcp pin approve` command line, which this library does not ship), and a
    held payment with `approve_payment(quote_id)`. Each method blocks with the interpreter lock
    released, so asyncio code runs it through asyncio.to_thread or uses AsyncCapabilityGateway."""
    def __init__(
        self,
        mesh: VyxMesh,
        pin_store_path: Optional[str] = None,
        delegation_leaf: Optional[Identity] = None,
        delegation_chain: Optional[bytes] = None,
        payment_policy_path: Optional[str] = None,
        payment_profile: Optional[Literal["production", "dev_test", "dev-test", "devtest"]] = None,
        payment_unsafe_mock_auto_allow: bool = False,
        payment_signer_address: Optional[str] = None,
        payment_signer: Optional[Callable[[str], str]] = None,
        payment_signer_svm_address: Optional[str] = None,
        payment_signer_svm: Optional[Callable[[str], str]] = None,
        payment_signer_xrpl_address: Optional[str] = None,
        payment_signer_xrpl: Optional[Callable[[str], str]] = None,
    ) -> None: ...
    @property
    def pin_store_path(self) -> Optional[str]:
        """The pin store file's path as given, or None when consent is kept in memory only."""
    def invoke(self, cap_id: str, arguments_json: str = "{}") -> str:
        """Describe, check the arguments against the input schema, check consent, pay when
        priced, invoke. "status": "ok" (with "is_error", "text", "content",
        "structured_content"), "requires_approval", "requires_payment_approval", "validation_error",
        "invalid_capability_id", "invalid_arguments", "denied", "not_found", "transport_error",
        "no_daemon" or "error"."""
    def search(self, query: str) -> str:
        """{"capabilities": [rows], "status": "ok"}: each row "cap_id", "name", "description",
        "compat_tier", "credential_status", "providers", "requires_approval"."""
    def describe(self, cap_id: str) -> str:
        """One capability's description with its schemas, pricing terms and "requires_approval"."""
    def spent_today(self, network: str, asset: str) -> str:
        """{"asset", "network", "spent" (atomic-amount string), "status"} of today's (UTC) spend."""
    def pending_payments(self) -> str:
        """{"pending": [quote ids, ascending], "status"}."""
    def approve_payment(self, quote_id: str) -> str:
        """Operator verb: {"changed", "quote_id", "status"}; the next invoke of the capability pays
        the approved quote. Not for a model."""
    def reject_payment(self, quote_id: str) -> str:
        """Operator verb: removes the approval record; {"changed", "quote_id", "status"}."""

class AsyncCapabilityGateway:
    """The awaitable twin of CapabilityGateway, with the same constructor (it too takes the
    synchronous VyxMesh). Each method checks its arguments in the call, starts its work at once
    on the mesh handle's runtime (an awaitable never awaited still runs: an invoke may pay and
    call the tool) and resolves to the same text. Cancelling stops the work at its next wait and
    undoes nothing already done (a payment made stays made). Outside a running event loop the
    methods raise RuntimeError."""
    def __init__(
        self,
        mesh: VyxMesh,
        pin_store_path: Optional[str] = None,
        delegation_leaf: Optional[Identity] = None,
        delegation_chain: Optional[bytes] = None,
        payment_policy_path: Optional[str] = None,
        payment_profile: Optional[Literal["production", "dev_test", "dev-test", "devtest"]] = None,
        payment_unsafe_mock_auto_allow: bool = False,
        payment_signer_address: Optional[str] = None,
        payment_signer: Optional[Callable[[str], str]] = None,
        payment_signer_svm_address: Optional[str] = None,
        payment_signer_svm: Optional[Callable[[str], str]] = None,
        payment_signer_xrpl_address: Optional[str] = None,
        payment_signer_xrpl: Optional[Callable[[str], str]] = None,
    ) -> None: ...
    def invoke(self, cap_id: str, arguments_json: str = "{}") -> Awaitable[str]: ...
    def search(self, query: str) -> Awaitable[str]: ...
    def describe(self, cap_id: str) -> Awaitable[str]: ...
    def spent_today(self, network: str, asset: str) -> Awaitable[str]: ...
    def pending_payments(self) -> Awaitable[str]: ...
    def approve_payment(self, quote_id: str) -> Awaitable[str]: ...
    def reject_payment(self, quote_id: str) -> Awaitable[str]: ...

class PaymentHttpClient:
    """Fetches URLs and pays x402 (HTTP 402) demands under the machine-shared spend policy at
    `payment_policy_path`. Without a signer only mock-network offers are settled; the EVM
    pair (`payment_signer_address`, `payment_signer`: typed-data JSON str -> 0x-hex EIP-712
    signature str) adds eip155 offers. `destination_policy`: "public_only" (the default),
    "public_or_loopback" or "allow_private". Redirects are never followed. Raises ValueError
    for an unknown policy or profile, a non-callable signer, or one half of the signer pair."""
    def __init__(
        self,
        payment_policy_path: str,
        payment_profile: Optional[str] = None,
        payment_unsafe_mock_auto_allow: bool = False,
        payment_signer_address: Optional[str] = None,
        payment_signer: Optional[Callable[[str], str]] = None,
        identity: Optional[Identity] = None,
        destination_policy: Optional[Literal["public_only", "public_or_loopback", "allow_private"]] = None,
    ) -> None: ...
    def fetch_paid(self, url: str) -> tuple[str, bytes]:
        """(status_json, body): "status" is "fetched", "paid", "requires_payment_approval",
        "denied", "provider_refused" or "transport_error"; body is empty but for "fetched" and
        "paid". Blocks with the interpreter lock released; payment outcomes never raise."""
class AsyncPaymentHttpClient:
    """The awaitable twin of PaymentHttpClient, with the same constructor."""
    def __init__(
        self,
        payment_policy_path: str,
        payment_profile: Optional[str] = None,
        payment_unsafe_mock_auto_allow: bool = False,
        payment_signer_address: Optional[str] = None,
        payment_signer: Optional[Callable[[str], str]] = None,
        identity: Optional[Identity] = None,
        destination_policy: Optional[Literal["public_only", "public_or_loopback", "allow_private"]] = None,
    ) -> None: ...
    def fetch_paid(self, url: str) -> Awaitable[tuple[str, bytes]]:
        """PaymentHttpClient.fetch_paid as an awaitable of the running event loop; cancelling
        it aborts the fetch."""
def build_pricing_terms(
    provider_entity_id: bytes | bytearray | Sequence[int],
    capability: str,
    requirements_json: str,
    production_registry: bool = False,
) -> str:
    """The canonical "vyx.pricing.terms@1" text for `capability` of the provider: each x402
    requirement of `requirements_json` authored into its exact bytes and checked against the
    registry "vyx-production-1" (`production_registry`) or "vyx-default-1". Raises ValueError."""
class PaymentProvider:
    """Sells paid capability calls from `mesh`'s node: serves "vyx.payments.quote.v1" (a caller's
    signed quote request answered with a quote signed by the node's identity, valid 60 s) and
    "vyx.payments.pay.v1" (a payment for such a quote, verified and settled once) for as long as
    the object lives. The engine keeps its state in `state_path`, shared by every process naming
    it, and appends billing events to `billing_log_path` when given. Settlement goes through
    `facilitator_url` (https, or http to a loopback host; `facilitator_auth_token` is its bearer
    credential) or the in-process mock (`unsafe_dev_mock_facilitator=True`, which moves no
    value): exactly one of the two, else ValueError. RuntimeError when the mesh was shut down or
    a service cannot be registered (one provider per node). A quote is only issued for an
    accepts[] entry announced for its tool, byte for byte."""
    def __init__(
        self,
        mesh: VyxMesh,
        state_path: str,
        billing_log_path: Optional[str] = None,
        facilitator_url: Optional[str] = None,
        facilitator_auth_token: Optional[str] = None,
        unsafe_dev_mock_facilitator: bool = False,
        require_invocation_binding: bool = True,
    ) -> None: ...
    @property
    def registry_version(self) -> str:
        """"vyx-production-1" behind a facilitator URL, "vyx-default-1" behind the mock."""
    @property
    def provider_entity_id(self) -> bytes:
        """The node's 32-byte entity id: the provider of every quote and billing event."""
    @property
    def settlement_sweep(self) -> Dict[str, Any]:
        """The background resolution of settles whose answer was lost and whose caller never
        came back: passes, moved, frozen (in all passes), unknown, waiting, unmoved (the last
        pass; unmoved: not moved and left for the caller, never settled for a caller not served),
        last_error (str or None), next_in_seconds."""
    def announce_terms(self, tool_id: str, pricing_terms: str) -> None:
        """Quote `tool_id` ("<node_id>/<tool_id>") only at the accepts[] entries of this
        provider's `pricing_terms` (build_pricing_terms), byte for byte; replaces what the tool
        was announced at. ValueError for unreadable terms or another provider's."""
    def withdraw_terms(self, tool_id: str) -> None:
        """Stop quoting `tool_id`; quotes already issued stay payable until they expire."""
    def read_billing(self) -> List[str]:
        """The billing events of the provider's log, oldest first, each a compact JSON object
        text with its members in a fixed order (object, billing_event_id, idempotency_key,
        capability, invocation_id, quote_id, transaction, verification_ref, payer, payee,
        network, asset, amount as a decimal string, occurred_at_ns, signature; absent ones left
        out; further members last). [] before the log file exists. Releases the interpreter
        lock while reading. ValueError without billing_log_path; RuntimeError 'read billing
        log: ...' for an unreadable log."""
    def pricing_terms(self, capability: str, requirements_json: str) -> str:
        """The "vyx.pricing.terms@1" text of `capability` for this provider, checked against its
        registry (registry_version) and against what its settlement backend settles (a
        facilitator's "GET /supported"; the mock settles everything). Keeps the interpreter lock
        HELD while the facilitator answers: call it when publishing, not per request. ValueError
        for refused requirements or an unreachable facilitator."""
    def publish_paid_tools(
        self,
        tools: List[tuple[str, Optional[str], str]],
        callback: Callable[[str, str], Awaitable[Union[str, tuple[str, bool]]]],
        pricing: Dict[str, str],
        version: str = "",
        owner_origin: Optional[int] = None,
        allow_any_caller: bool = False,
    ) -> "LocalPublicationHandle":
        """VyxMesh.publish_tools for priced tools: every tool name needs its terms in `pricing`
        (nothing is published free), each call must present a quote paid to this provider for
        that tool, and a quote serves one call. The tools are quoted at exactly their terms'
        accepts[] entries while the handle serves; stop, withdraw or dropping it takes the
        prices out. With the defaults only this node may call: sell to peers with
        allow_any_caller=True or the buyer's origin hash."""

class IdentityError(Exception): ...
def normalize_gpu_vendor(vendor: str) -> str:
    """Normalize a GPU vendor string to its canonical lowercase form."""

class TokenError(Exception): ...
class OrgCredentials:
    """A validated organization credential set; a bind consumes it."""
    def __init__(self, membership: bytes, dispatcher: bytes, grants: Sequence[Union[bytes, bytearray, Sequence[int]]],
                 audience_secret_paths: Sequence[str]) -> None: ...

class OrgClient:
    """A credential set bound to a live mesh — the caller half of the facade. Close it when done
    (before `mesh.shutdown()`), or use it as a context manager."""
    @staticmethod
    def bind(mesh: VyxMesh, credentials: OrgCredentials) -> "OrgClient":
        """Bind credentials to a mesh (built with identity_seed, with an installed node authority
        of the membership's organisation, whose identity the membership names). Consumes
        `credentials`. Raises OrgCredentialsError "org:credentials:<code>: ..."."""
    def call(self, service: str, request: bytes, opts: Optional[Dict[str, Any]] = None) -> bytes:
        """Call a protected service once, on the private plane. Never retries. ``opts`` takes
        only ``deadline_ms``, counted from the call's entry as a MeshRpc call counts it; past it
        the call raises OrgTimeoutError ("org:rpc:timeout: ..."), also an RpcTimeoutError.
        Without it the call waits until the provider answers or is declared failed. Raises the
        OrgError family: OrgCredentialsError and OrgDiscoveryError (nothing was sent),
        OrgAdmissionDeniedError ("org:admission_denied:<reason>"), OrgError ("org:rpc:...")."""
    def call_exported(self, service: str, request: bytes, opts: Optional[Dict[str, Any]] = None) -> bytes:
        """Call a subnet-exported service once, on the public plane; as `call` otherwise."""
    def close(self) -> None:
        """Release the client: its audience leases and node reference. Idempotent."""
    def __enter__(self) -> "OrgClient": ...
    def __exit__(self, _exc_type: Any = None, _exc_val: Any = None, _exc_tb: Any = None) -> bool: ...
    @property
    def acting_org(self) -> bytes:
        """The organization this client acts for, as 32 raw bytes."""
    @property
    def caller(self) -> bytes:
        """The entity this client calls as, as 32 raw bytes."""
    @property
    def is_closed(self) -> bool:
        """Whether `close` has been called."""

class OrgServeHandle:
    """Handle for a served organization service. `close()` unregisters."""
    def close(self) -> None: ...
    def __enter__(self) -> "OrgServeHandle": ...
    def __exit__(self, _exc_type: Any = None, _exc_val: Any = None, _exc_tb: Any = None) -> bool: ...
    @property
    def is_closed(self) -> bool: ...

def serve_org(mesh: VyxMesh, service: str, access: str, handler: Callable[[Dict[str, Any], bytes], bytes],
              handler_timeout_ms: Optional[int] = None) -> OrgServeHandle:
    """Serve `handler(caller, request) -> bytes` as an organisation-protected service; `access`
    is "same_org" or "granted". `caller` holds entity, acting_org, provider_org, provider,
    capability (32 bytes each) and is_same_org. A request waits `handler_timeout_ms` (None:
    60000, 0: no limit); a service whose 16 handler threads are all taken refuses further
    requests as overloaded. Raises TypeError, ValueError or RuntimeError."""

def install_org_authority(mesh: VyxMesh, authority_dir: str) -> None:
    """Install the adopted node authority in `authority_dir` on the running node."""

def install_provider_grant_audience(mesh: VyxMesh, grant: bytes, audience_secret_path: str) -> None:
    """Install the audience of one capability grant the node's organisation issued."""

class OrgError(Exception): ...
class OrgCredentialsError(OrgError): ...
class OrgDiscoveryError(OrgError): ...
class OrgAdmissionDeniedError(OrgError): ...
class OrgTimeoutError(OrgError, RpcTimeoutError): ...
class OrgUnclassifiedError(OrgError): ...
def serve_subnet_exported(mesh: VyxMesh, service: str, export_name: str,
                          handler: Callable[[Dict[str, Any], bytes], bytes],
                          handler_timeout_ms: Optional[int] = None) -> OrgServeHandle:
    """Serve `handler` to callers outside this node's subnet through the named subnet export of
    the mesh's `subnet_exports` (announced publicly; callers use OrgClient.call_exported).
    Handlers run as for serve_org. Refusals raise SubnetProvisionError "subnet-exported serve
    registration failed: ..." (kind "unknown_export_name" for an unknown export)."""
def install_subnet_gateway_credentials(mesh: VyxMesh, credential_sets: Sequence[bytes]) -> None:
    """Decode, verify and install, as a whole, the node's gateway credential sets (form 1:
    199 bytes, a grant by an authority root; form 2: 357 bytes, an issuer grant then a grant
    by that issuer). All or nothing; an empty list removes every credential."""
def declare_subnet_boundaries(mesh: VyxMesh, declaration: Dict[str, Any]) -> None:
    """Replace the node's boundary inventory: {authority_hex, topology_epoch, boundaries: [[int]]}."""
def apply_subnet_control_fact(mesh: VyxMesh, fact: bytes) -> Dict[str, Any]:
    """Apply one signed control fact when newer: {"kind": str, "applied": bool}."""

class SubnetProvisionError(Exception):
    """The stable "subnet:<kind>" envelope of local, startup-shaped subnet provisioning and
    configuration failures (never a call-path failure). `kind` repeats the kind word; it is
    absent when the message has no envelope."""
    kind: str
class ZuzoveError(Exception): ...
class VyxDbError(Exception): ...
class RezazError(Exception): ...
class RpcError(Exception):
    """Base class for all vRPC failures. Messages begin with "vrpc:"."""
class RpcNoRouteError(RpcError): ...
class RpcTimeoutError(RpcError): ...
class RpcServerError(RpcError): ...
class RpcTransportError(RpcError): ...
class RpcCodecError(RpcError): ...
class RpcAppError(RpcError):
    """Raise `RpcAppError(code, body)` in a serve handler to answer with application status
    `code` and `body` (bytes, or str sent as UTF-8) as the response body."""
class RpcCancelledError(RpcError): ...
class RpcCapabilityDeniedError(RpcError): ...
class BlobError(Exception):
    """Raised on dorozivod blob operations: hash mismatch, missing content, unsupported URI scheme,
    adapter / network failures, and BlobRef decode errors. Catch with `except BlobError:`."""
class TransferError(Exception):
    """Raised on transfer operations: content not found, holder discovery failure, hash mismatch,
    engine-not-installed, manifest decode, unsafe path, or transport failures."""
class DaemonError(Exception): ...
class MigrationError(DaemonError): ...
class GroupError(DaemonError):
    """Group failure: "daemon: group: <kind>[: <detail>]"."""
def migration_error_kind(error: Union[BaseException, str]) -> Optional[str]:
    """The kind word of a "daemon: migration: <kind>[: <detail>]" message, or None."""
class CausalEvent:
    """A causal event handed to a daemon's `process(event)` method."""
    def __init__(self, origin_hash: int, sequence: int, payload: Union[bytes, bytearray, Sequence[int]]) -> None: ...
    @property
    def origin_hash(self) -> int: ...
    @property
    def sequence(self) -> int: ...
    @property
    def payload(self) -> bytes: ...
class DaemonHandle:
    """A handle to a running daemon; dropping it does not stop the daemon."""
    @property
    def origin_hash(self) -> int: ...
    @property
    def entity_id(self) -> bytes: ...
class MigrationHandle:
    """Follows one migration; dropping it neither cancels nor stops the migration."""
    @property
    def origin_hash(self) -> int: ...
    @property
    def source_node(self) -> int: ...
    @property
    def target_node(self) -> int: ...
    def phase(self) -> Optional[str]: ...
    def wait(self) -> None: ...
    def wait_with_timeout(self, timeout_ms: int) -> None: ...
    def cancel(self) -> None: ...
    def phases(self) -> MigrationPhasesIter: ...
class MigrationPhasesIter:
    """The phase names of one migration as they change; ends once its record is gone."""
    def __iter__(self) -> MigrationPhasesIter: ...
    def __next__(self) -> str: ...
class DaemonRuntime:
    """The Python surface for the compute runtime: one instance per `VyxMesh`."""
    def __init__(self, mesh: VyxMesh) -> None: ...
    def start(self) -> None: ...
    def shutdown(self) -> None: ...
    def is_ready(self) -> bool:
        """Started, not shut down, and its mesh not shut down: once the mesh shuts down, deliveries
        (those waiting for a busy daemon too), spawns and snapshots raise DaemonError "daemon: the
        mesh node of this daemon runtime has shut down: ..."."""
    def daemon_count(self) -> int: ...
    def register_factory(self, kind: str, factory: Callable[[], Any]) -> None: ...
    def spawn(self, kind: str, identity: Identity, config: Optional[Dict[str, int]] = None) -> DaemonHandle: ...
    def stop(self, origin_hash: int) -> None: ...
    def snapshot(self, origin_hash: int) -> Optional[bytes]: ...
    def spawn_from_snapshot(self, kind: str, identity: Identity, snapshot_bytes: bytes,
                            config: Optional[Dict[str, int]] = None) -> DaemonHandle: ...
    def deliver(self, origin_hash: int, event: CausalEvent) -> List[bytes]: ...
    def start_migration(self, origin_hash: int, source_node: int, target_node: int) -> MigrationHandle:
        """Start migrating the daemon to `target_node`. Its snapshot (the state and a few hundred
        bytes beside it) is at most 64 MiB: a larger one fails the migration with MigrationError
        ("snapshot-too-large: <size>: 67108864") before the snapshot leaves, and the daemon stays."""
    def start_migration_with(self, origin_hash: int, source_node: int, target_node: int,
                             opts: Dict[str, Any]) -> MigrationHandle: ...
    def expect_migration(self, kind: str, origin_hash: int, config: Optional[Dict[str, int]] = None,
                         source: Optional[int] = None) -> None: ...
    def allow_orchestrators(self, node_ids: Sequence[int]) -> None: ...
    def register_migration_target_identity(self, kind: str, identity: Identity,
                                           config: Optional[Dict[str, int]] = None) -> None: ...
    def migration_phase(self, origin_hash: int) -> Optional[str]: ...
    def orphaned_migrations(self) -> List[Dict[str, int]]:
        """Migrations received here whose orchestrator failed before cutover: origin_hash,
        orchestrator_node, replayed_seq, pending_events."""
    def resolve_orphaned(self, origin_hash: int, resolution: str) -> None:
        """"activate" keeps the orphaned daemon (the migration completes here), "discard" drops it."""
class AsyncMigrationHandle:
    """Awaitable sibling of `MigrationHandle`; owns nothing of the migration."""
    @property
    def origin_hash(self) -> int: ...
    @property
    def source_node(self) -> int: ...
    @property
    def target_node(self) -> int: ...
    def phase(self) -> Optional[str]: ...
    def wait(self) -> Awaitable[None]: ...
    def wait_with_timeout(self, timeout_ms: int) -> Awaitable[None]: ...
    def cancel(self) -> Awaitable[None]: ...
class AsyncDaemonRuntime:
    """Async sibling of `DaemonRuntime`, built from one; the underlying runtime is shared."""
    def __init__(self, rt: DaemonRuntime) -> None: ...
    def is_ready(self) -> bool: ...
    def daemon_count(self) -> int: ...
    def register_factory(self, kind: str, factory: Callable[[], Any]) -> None: ...
    def start(self) -> Awaitable[None]: ...
    def shutdown(self) -> Awaitable[None]: ...
    def spawn(self, kind: str, identity: Identity, config: Optional[Dict[str, int]] = None) -> Awaitable[DaemonHandle]: ...
    def spawn_from_snapshot(self, kind: str, identity: Identity, snapshot_bytes: bytes,
                            config: Optional[Dict[str, int]] = None) -> Awaitable[DaemonHandle]: ...
    def stop(self, origin_hash: int) -> Awaitable[None]: ...
    def snapshot(self, origin_hash: int) -> Awaitable[Optional[bytes]]: ...
    def deliver(self, origin_hash: int, event: CausalEvent) -> Awaitable[List[bytes]]: ...
    def start_migration(self, origin_hash: int, source_node: int, target_node: int) -> Awaitable[AsyncMigrationHandle]: ...
    def start_migration_with(self, origin_hash: int, source_node: int, target_node: int,
                             opts: Dict[str, Any]) -> Awaitable[AsyncMigrationHandle]: ...
    def expect_migration(self, kind: str, origin_hash: int, config: Optional[Dict[str, int]] = None,
                         source: Optional[int] = None) -> None: ...
    def allow_orchestrators(self, node_ids: Sequence[int]) -> None: ...
    def register_migration_target_identity(self, kind: str, identity: Identity,
                                           config: Optional[Dict[str, int]] = None) -> None: ...
    def migration_phase(self, origin_hash: int) -> Optional[str]: ...
    def orphaned_migrations(self) -> List[Dict[str, int]]: ...
    def resolve_orphaned(self, origin_hash: int, resolution: str) -> None: ...
class ReplicaGroup:
    """Interchangeable copies of one daemon kind with deterministic per-replica identity,
    load-balanced inbound routing and replacement on node failure. Made by `spawn` only."""
    @staticmethod
    def spawn(runtime: DaemonRuntime, kind: str, replica_count: int, group_seed: bytes, lb_strategy: str,
              host_config: Optional[Dict[str, int]] = None) -> ReplicaGroup:
        """Place `replica_count` replicas on pairwise different capable nodes; a failed spawn
        unregisters what it registered. `lb_strategy`: "round-robin", "least-connections",
        "random", "consistent-hash" or "least-load"."""
    def route_event(self, ctx: Optional[Dict[str, str]] = None) -> int:
        """Origin hash of the member for the next event; its slot is held until a
        `DaemonRuntime.deliver` to it returns."""
    def scale_to(self, n: int) -> None: ...
    def on_node_failure(self, failed_node_id: int) -> bytes:
        """Re-create the replicas recorded on the failed node elsewhere; their indexes. Those
        that cannot be placed, or whose daemon the factory fails to give (GroupError, raised
        after the others), stay unhealthy on the node for a later call or its recovery; a
        stopping runtime re-creates none (not-ready). Each one not re-created is listed in
        `take_over_errors` with the reason until a later take-over succeeds."""
    def on_node_recovery(self, recovered_node_id: int) -> None: ...
    def follow_peers(self) -> None:
        """Handle the nodes the runtime's failure detector declares failed or recovered by itself;
        a take-over that fails there is listed in `take_over_errors`."""
    @property
    def health(self) -> Dict[str, Any]: ...
    @property
    def group_id(self) -> int: ...
    @property
    def replicas(self) -> List[Dict[str, Any]]: ...
    @property
    def take_over_errors(self) -> List[Dict[str, Any]]:
        """The members whose last take-over failed, in index order: {"index", "origin_hash",
        "kind", "message", "failed_node_id", "at"} ("message" as the GroupError raised for it
        reads, "at" in seconds since the epoch); a later take-over that succeeds clears it."""
    @property
    def replica_count(self) -> int: ...
    @property
    def healthy_count(self) -> int: ...
class ForkGroup:
    """Forks of one point of a parent's chain, each with a fresh identity and a lineage record."""
    @staticmethod
    def fork(runtime: DaemonRuntime, kind: str, parent_origin: int, fork_seq: int, fork_count: int, lb_strategy: str,
             host_config: Optional[Dict[str, int]] = None) -> ForkGroup: ...
    def route_event(self, ctx: Optional[Dict[str, str]] = None) -> int: ...
    def scale_to(self, n: int) -> None: ...
    def on_node_failure(self, failed_node_id: int) -> bytes: ...
    def on_node_recovery(self, recovered_node_id: int) -> None: ...
    def follow_peers(self) -> None: ...
    def verify_lineage(self) -> bool: ...
    @property
    def fork_records(self) -> List[Dict[str, Any]]: ...
    @property
    def members(self) -> List[Dict[str, Any]]: ...
    @property
    def take_over_errors(self) -> List[Dict[str, Any]]: ...
    @property
    def parent_origin(self) -> int: ...
    @property
    def fork_seq(self) -> int: ...
    @property
    def fork_count(self) -> int: ...
    @property
    def healthy_count(self) -> int: ...
    @property
    def health(self) -> Dict[str, Any]: ...
class StandbyGroup:
    """One active member and warm standbys that follow it by snapshot."""
    @staticmethod
    def spawn(runtime: DaemonRuntime, kind: str, member_count: int, group_seed: bytes,
              host_config: Optional[Dict[str, int]] = None, *, max_buffered_events: int = 65536) -> StandbyGroup:
        """Member 0 active, the others standbys with synced_through 0; at most
        `max_buffered_events` deliveries are buffered, a delivery past that refused and counted."""
    def promote(self) -> int: ...
    def sync_standbys(self) -> int: ...
    def on_node_failure(self, failed_node_id: int) -> Optional[int]:
        """Promote a standby if the active member was on the node, re-create the others there
        elsewhere and sync them. A member the take-over failed for (not re-created, no standby
        to take the active role, a buffered event not replayed to the new active member, a
        standby left unsynced) is listed in `take_over_errors` with the reason."""
    def on_node_recovery(self, recovered_node_id: int) -> None: ...
    def follow_peers(self) -> None: ...
    def member_role(self, index: int) -> Optional[str]: ...
    def synced_through(self, index: int) -> Optional[int]: ...
    @property
    def active_index(self) -> int: ...
    @property
    def active_origin(self) -> int: ...
    @property
    def active_healthy(self) -> bool: ...
    @property
    def buffered_event_count(self) -> int: ...
    @property
    def dropped_event_count(self) -> int: ...
    @property
    def group_id(self) -> int: ...
    @property
    def members(self) -> List[Dict[str, Any]]: ...
    @property
    def take_over_errors(self) -> List[Dict[str, Any]]: ...
    @property
    def member_count(self) -> int: ...
    @property
    def standby_count(self) -> int: ...
    @property
    def health(self) -> Dict[str, Any]: ...
class DeriRaError(Exception):
    """A DeriRA query failure; engine errors carry `kind` ("planner_error", "join_memory_exceeded", ...)."""
    kind: str
class ZiveVoDaemonSdk:
    """The daemon-author SDK: one supervisor per node on a private runtime; made by `start`."""
    @staticmethod
    def start(config: Optional[Dict[str, int]] = None, control_capacity: Optional[int] = None) -> ZiveVoDaemonSdk:
        """Keys "this_node", "tick_interval_ms" (at least 1), "event_queue_capacity" and
        "action_queue_capacity" (1 to 2**61 - 1); others are ignored. A value that is not an
        unsigned integer, or that the supervisor cannot run, raises ZiveVoSdkError
        "invalid_config". control_capacity: each daemon's control queue (default 8, 0 is 1)."""
    def register_daemon(self, daemon: Any, identity: Identity) -> ZiveVoDaemonHandle:
        """Host `daemon` (needs `name` and `process`; `health`, `saturation`, `on_control`,
        `snapshot`, `restore` and the capability lists are optional). `health` and `saturation`
        are read once per tick. Raises "invalid_daemon", "register_failed", "already_shutdown"."""
    def dropped_control_events(self) -> int: ...
    def shutdown(self) -> None:
        """Blocks (without the interpreter lock) for the loop and then the executor, 2 s each;
        "shutdown_failed" when either does not finish; RuntimeError on a runtime thread."""
    def __enter__(self) -> ZiveVoDaemonSdk: ...
    def __exit__(self, _exc_type: Any = None, _exc_value: Any = None, _exc_traceback: Any = None) -> bool: ...

class ZiveVoDaemonHandle:
    """One registered daemon; released while active, it unregisters the daemon."""
    @property
    def daemon_id(self) -> int: ...
    @property
    def daemon_name(self) -> str: ...
    def metadata(self) -> Dict[str, Any]: ...
    def refresh_metadata(self) -> Dict[str, Any]: ...
    def publish_log(self, level: str, message: str) -> None:
        """Never waits: "queue_full" drops the line, "loop_closed" once the supervisor stopped."""
    def next_control(self, timeout_ms: Optional[int] = None) -> Optional[Dict[str, Any]]:
        """A control dict ("kind" first) or None at the time-out or a closed queue (unregistered,
        or the SDK shut down: a wait in progress ends then too)."""
    def try_next_control(self) -> Optional[Dict[str, Any]]: ...
    def publish_capabilities(self, caps: Optional[Dict[str, Any]] = None) -> None:
        """Only checks the capability dict ("invalid_capabilities"); nothing is published."""
    def graceful_shutdown(self, grace_ms: Optional[int] = None) -> None:
        """Shutdown with the grace (default 5000 ms) to the daemon, wait it out, unregister."""
    def __enter__(self) -> ZiveVoDaemonHandle: ...
    def __exit__(self, _exc_type: Any = None, _exc_value: Any = None, _exc_traceback: Any = None) -> bool: ...

class AsyncZiveVoDaemonSdk:
    @staticmethod
    def from_sync(sdk: ZiveVoDaemonSdk) -> AsyncZiveVoDaemonSdk: ...
    def register_daemon(self, daemon: Any, identity: Identity) -> AsyncZiveVoDaemonHandle: ...
    def dropped_control_events(self) -> int: ...
    def shutdown(self) -> Awaitable[None]: ...

class AsyncZiveVoDaemonHandle:
    @staticmethod
    def from_sync(handle: ZiveVoDaemonHandle) -> AsyncZiveVoDaemonHandle: ...
    @property
    def daemon_id(self) -> int: ...
    @property
    def daemon_name(self) -> str: ...
    def publish_log(self, level: str, message: str) -> None: ...
    def try_next_control(self) -> Optional[Dict[str, Any]]: ...
    def publish_capabilities(self, caps: Optional[Dict[str, Any]] = None) -> None: ...
    def next_control(self, timeout_ms: Optional[int] = None) -> Awaitable[Optional[Dict[str, Any]]]:
        """Holds the handle's lock while it waits; a graceful_shutdown ends it with None."""
    def graceful_shutdown(self, grace_ms: Optional[int] = None) -> Awaitable[None]: ...

class ZiveVoSdkError(Exception):
    """ZiveVO daemon-author SDK error; read `.kind` and `.message` rather than the envelope text."""
    kind: str
    message: str
class RegistryClient:
    """Client for the `aggregator.registry` RPC service; blocking calls against a target node."""
    def __init__(self, mesh: VyxMesh) -> None: ...
    def with_deadline(self, millis: int) -> "RegistryClient":
        """Set the per-call deadline in milliseconds (in place; returns self). A deadline too
        far off to represent means no limit."""
    def list(self, target_node_id: int) -> List[Dict[str, Any]]:
        """Enumerate groups on `target_node_id`: [{"name", "group_seed_fingerprint_hex", "replicas"}]."""
    def spawn(self, target_node_id: int, template_name: str, group_name: str, replica_count: int) -> Dict[str, Any]:
        """Spawn a new group by referencing a daemon-side template."""
    def unregister(self, target_node_id: int, group_name: str) -> bool:
        """Tear down a group by name; False when no group matched."""

class AsyncRegistryClient:
    """Async sibling of RegistryClient, sharing its inner client and deadline."""
    def __init__(self, client: RegistryClient) -> None: ...
    @staticmethod
    def from_mesh(mesh: VyxMesh) -> "AsyncRegistryClient": ...
    def with_deadline(self, millis: int) -> "AsyncRegistryClient": ...
    def list(self, target_node_id: int) -> Awaitable[List[Dict[str, Any]]]: ...
    def spawn(self, target_node_id: int, template_name: str, group_name: str, replica_count: int) -> Awaitable[Dict[str, Any]]: ...
    def unregister(self, target_node_id: int, group_name: str) -> Awaitable[bool]: ...

class FoldQueryClient:
    """Client for the `fold.query` RPC service: QueryLatest answers cached by (target, kind)."""
    def __init__(self, mesh: VyxMesh) -> None: ...
    def with_ttl(self, millis: int) -> "FoldQueryClient":
        """Set the cache time-to-live (0 switches the cache off); returns self."""
    def with_deadline(self, millis: int) -> "FoldQueryClient": ...
    def query_latest(self, target_node_id: int, kind: int) -> List[Dict[str, Any]]:
        """[{"fold_kind", "source_subnet", "generation", "buckets": [{"name", "count"}]}]."""
    def query_summarize_now(self, target_node_id: int, kind: int) -> List[Dict[str, Any]]: ...
    def invalidate_cache(self) -> None: ...
    def invalidate_target(self, target_node_id: int) -> None: ...

class AsyncFoldQueryClient:
    """Async sibling of FoldQueryClient, sharing its cache and settings."""
    def __init__(self, client: FoldQueryClient) -> None: ...
    @staticmethod
    def from_mesh(mesh: VyxMesh) -> "AsyncFoldQueryClient": ...
    def with_ttl(self, millis: int) -> "AsyncFoldQueryClient": ...
    def with_deadline(self, millis: int) -> "AsyncFoldQueryClient": ...
    def query_latest(self, target_node_id: int, kind: int) -> Awaitable[List[Dict[str, Any]]]: ...
    def query_summarize_now(self, target_node_id: int, kind: int) -> Awaitable[List[Dict[str, Any]]]: ...
    def invalidate_cache(self) -> None: ...
    def invalidate_target(self, target_node_id: int) -> None: ...

class RegistryClientError(Exception):
    """Aggregator registry RPC failure; message "agg:<kind>: <detail>"."""
    kind: str
    server_detail: str
class UnknownTemplate(RegistryClientError): ...
class DuplicateGroupName(RegistryClientError): ...
class SpawnRejected(RegistryClientError): ...
class SpawnNotSupported(RegistryClientError): ...
class FoldQueryClientError(Exception):
    """Fold-query RPC failure; message "agg:<kind>: <detail>"."""
    kind: str
    server_detail: str
class UnknownFoldKind(FoldQueryClientError): ...
class DeckSdkError(Exception):
    """A Deck failure: the message is the envelope "<<deck-sdk-kind:KIND>>MSG"; match on `kind`."""
    kind: str
    message: str
class DeckClient:
    """The Deck operator console: standalone over a supervisor of its own, or attached to one.
    It holds no operator registry: admin commands are queued unsigned."""
    def __init__(self, operator_seed: bytes, zivevo_config: Optional[Dict[str, int]] = None,
                 deck_config: Optional[Dict[str, int]] = None) -> None: ...
    @staticmethod
    def from_zivevo(sdk: Any, identity: "OperatorIdentity", config: Optional[Dict[str, int]] = None) -> "DeckClient": ...
    def identity(self) -> "OperatorIdentity": ...
    def close(self) -> None: ...
    @property
    def admin(self) -> "AdminCommands": ...
    @property
    def ice(self) -> "IceCommands": ...
    def status(self) -> str: ...
    def status_summary(self) -> Dict[str, Any]: ...
    def snapshots(self) -> "SnapshotStream": ...
    def status_summary_stream(self) -> "StatusSummaryStream": ...
    def audit(self) -> "AuditQuery": ...
    def subscribe_logs(self, filter: Optional[Dict[str, Any]] = None) -> "LogStream": ...
    def subscribe_failures(self, since_seq: int = 0) -> "FailureStream": ...
class AdminCommands:
    """The nine admin verbs; each returns the commit dict."""
    def drain(self, node: int, drain_for_ms: int) -> Dict[str, Any]: ...
    def enter_maintenance(self, node: int, drain_for_ms: Optional[int] = None) -> Dict[str, Any]: ...
    def exit_maintenance(self, node: int) -> Dict[str, Any]: ...
    def cordon(self, node: int) -> Dict[str, Any]: ...
    def uncordon(self, node: int) -> Dict[str, Any]: ...
    def drop_replicas(self, node: int, chains: Sequence[int]) -> Dict[str, Any]: ...
    def invalidate_placement(self, node: int) -> Dict[str, Any]: ...
    def restart_all_daemons(self, node: int) -> Dict[str, Any]: ...
    def clear_avoid_list(self, node: int) -> Dict[str, Any]: ...
class AsyncAdminCommands:
    """The admin verbs as awaitables resolving to the commit dict."""
    def drain(self, node: int, drain_for_ms: int) -> Awaitable[Dict[str, Any]]: ...
    def enter_maintenance(self, node: int, drain_for_ms: Optional[int] = None) -> Awaitable[Dict[str, Any]]: ...
    def exit_maintenance(self, node: int) -> Awaitable[Dict[str, Any]]: ...
    def cordon(self, node: int) -> Awaitable[Dict[str, Any]]: ...
    def uncordon(self, node: int) -> Awaitable[Dict[str, Any]]: ...
    def drop_replicas(self, node: int, chains: Sequence[int]) -> Awaitable[Dict[str, Any]]: ...
    def invalidate_placement(self, node: int) -> Awaitable[Dict[str, Any]]: ...
    def restart_all_daemons(self, node: int) -> Awaitable[Dict[str, Any]]: ...
    def clear_avoid_list(self, node: int) -> Awaitable[Dict[str, Any]]: ...
    def _admin_helper(self) -> None: ...
class SnapshotStream:
    """Snapshot JSON texts: one at once, then one per change notice or poll tick."""
    def __iter__(self) -> "SnapshotStream": ...
    def __next__(self) -> str: ...
    def close(self) -> None: ...
class StatusSummaryStream:
    """Status-summary dicts, each different from the one before."""
    def __iter__(self) -> "StatusSummaryStream": ...
    def __next__(self) -> Dict[str, Any]: ...
    def close(self) -> None: ...
class AsyncSnapshotStream:
    @staticmethod
    def from_sync(stream: SnapshotStream) -> "AsyncSnapshotStream": ...
    def __aiter__(self) -> "AsyncSnapshotStream": ...
    def __anext__(self) -> Awaitable[str]: ...
    def aclose(self) -> Awaitable[None]: ...
    def close(self) -> None: ...
class AsyncStatusSummaryStream:
    @staticmethod
    def from_sync(stream: StatusSummaryStream) -> "AsyncStatusSummaryStream": ...
    def __aiter__(self) -> "AsyncStatusSummaryStream": ...
    def __anext__(self) -> Awaitable[Dict[str, Any]]: ...
    def aclose(self) -> Awaitable[None]: ...
    def close(self) -> None: ...
class AsyncDeckClient:
    """The asyncio face of a DeckClient, or a standalone console from `from_seed`."""
    def __init__(self, client: DeckClient) -> None: ...
    @staticmethod
    def from_seed(operator_seed: bytes, zivevo_config: Optional[Dict[str, int]] = None,
                  deck_config: Optional[Dict[str, int]] = None) -> "AsyncDeckClient": ...
    def close(self) -> Awaitable[None]: ...
    def status(self) -> str: ...
    def status_summary(self) -> Dict[str, Any]: ...
    def snapshots(self) -> AsyncSnapshotStream: ...
    def status_summary_stream(self) -> AsyncStatusSummaryStream: ...
    def identity(self) -> "OperatorIdentity": ...
    @property
    def admin(self) -> AsyncAdminCommands: ...
    @property
    def ice(self) -> "AsyncIceCommands": ...
class AsyncIceCommands:
    def freeze_cluster(self, ttl_ms: int) -> "AsyncIceProposal": ...
    def thaw_cluster(self) -> "AsyncIceProposal": ...
    def flush_avoid_lists(self, scope: Dict[str, Any]) -> "AsyncIceProposal": ...
    def force_evict_replica(self, chain: int, victim: int) -> "AsyncIceProposal": ...
    def force_restart_daemon(self, id: int, name: str) -> "AsyncIceProposal": ...
    def force_cutover(self, chain: int, target: int) -> "AsyncIceProposal": ...
    def kill_migration(self, migration: int) -> "AsyncIceProposal": ...
class AsyncIceProposal:
    def simulate(self) -> Awaitable["AsyncSimulatedIceProposal"]: ...
    @property
    def issued_at_ms(self) -> int: ...
class AsyncSimulatedIceProposal:
    def blast_radius(self) -> str: ...
    def blast_hash(self) -> bytes: ...
    def signing_payload(self) -> bytes: ...
    def commit(self, signatures: Sequence[Dict[str, Any]]) -> Awaitable[Dict[str, Any]]: ...
    @property
    def issued_at_ms(self) -> int: ...
class OperatorIdentity:
    """An operator's Ed25519 signing identity and its operator id."""
    @staticmethod
    def generate() -> "OperatorIdentity": ...
    @staticmethod
    def from_seed(seed: bytes) -> "OperatorIdentity": ...
    @staticmethod
    def from_identity(identity: Identity) -> "OperatorIdentity": ...
    @property
    def operator_id(self) -> int: ...
    def public_key(self) -> bytes: ...
    def sign_payload(self, payload: bytes) -> Dict[str, Any]: ...
    def sign_proposal(self, simulated: "SimulatedIceProposal") -> Dict[str, Any]: ...
class LogStream:
    """New log records of the node as dicts."""
    def __iter__(self) -> "LogStream": ...
    def __next__(self) -> Dict[str, Any]: ...
    def close(self) -> None: ...
class FailureStream:
    """New failure records of the supervisor as dicts."""
    def __iter__(self) -> "FailureStream": ...
    def __next__(self) -> Dict[str, Any]: ...
    def close(self) -> None: ...
class AuditQuery:
    """A query over the audit trail; the filter methods return the same builder."""
    def since(self, seq: int) -> "AuditQuery": ...
    def recent(self, limit: int) -> "AuditQuery": ...
    def between(self, start_ms: int, end_ms: int) -> "AuditQuery": ...
    def by_operator(self, operator_id: int) -> "AuditQuery": ...
    def force_only(self) -> "AuditQuery": ...
    def collect(self) -> List[str]: ...
    def stream(self) -> "AuditStream": ...
class AuditStream:
    """Matching audit records as JSON texts, oldest first."""
    def __iter__(self) -> "AuditStream": ...
    def __next__(self) -> str: ...
    def close(self) -> None: ...
class IceCommands:
    def freeze_cluster(self, ttl_ms: int) -> "IceProposal": ...
    def thaw_cluster(self) -> "IceProposal": ...
    def flush_avoid_lists(self, scope: Dict[str, Any]) -> "IceProposal": ...
    def force_evict_replica(self, chain: int, victim: int) -> "IceProposal": ...
    def force_restart_daemon(self, id: int, name: str) -> "IceProposal": ...
    def force_cutover(self, chain: int, target: int) -> "IceProposal": ...
    def kill_migration(self, migration: int) -> "IceProposal": ...
class IceProposal:
    def simulate(self) -> "SimulatedIceProposal": ...
    @property
    def issued_at_ms(self) -> int: ...
class SimulatedIceProposal:
    def blast_radius(self) -> str: ...
    def blast_hash(self) -> bytes: ...
    def signing_payload(self) -> bytes: ...
    def commit(self, signatures: Sequence[Dict[str, Any]]) -> Dict[str, Any]: ...
    @property
    def issued_at_ms(self) -> int: ...
class OperatorRegistry:
    """Operator ids and their Ed25519 public keys."""
    def __init__(self) -> None: ...
    def insert(self, operator_id: int, public_key: bytes) -> None: ...
    def register(self, identity: OperatorIdentity) -> None: ...
    def contains(self, operator_id: int) -> bool: ...
    def verify(self, signature: Dict[str, Any], payload: bytes) -> None: ...
    def verify_bundle(self, signatures: Sequence[Dict[str, Any]], payload: bytes, threshold: int) -> None: ...
    def __len__(self) -> int: ...
    def is_empty(self) -> bool: ...
class AdminVerifier:
    """A frozen operator policy record."""
    def __init__(self, registry: OperatorRegistry, threshold: int) -> None: ...
    @staticmethod
    def with_freshness(registry: OperatorRegistry, threshold: int, freshness_window_ms: int,
                       future_skew_ms: int) -> "AdminVerifier": ...
    @staticmethod
    def with_full_policy(registry: OperatorRegistry, threshold: int, freshness_window_ms: int, future_skew_ms: int,
                         ice_cooldown_ms: int) -> "AdminVerifier": ...
    @property
    def threshold(self) -> int: ...
    @property
    def freshness_window_ms(self) -> int: ...
    @property
    def future_skew_ms(self) -> int: ...
    @property
    def ice_cooldown_ms(self) -> int: ...

GATEWAY_DELEGATION_CHANNEL: str
DOROZIVOD_BLOB_TREE_SUPPORTED: str
DOROZIVOD_BLOB_CDC_SUPPORTED: str
DOROZIVOD_BLOB_ERASURE_SUPPORTED: str
DOROZIVOD_BLOB_BANDWIDTH_CLASS_SUPPORTED: str

class BlobRef:
    """A typed handle to one content-addressed blob (Small, Manifest or Tree). `encode()` gives the
    wire form, a byte string prefixed by a discriminator, suitable as an event payload."""

    def __new__(cls, uri: str, hash: Union[bytes, bytearray, Sequence[int]], size: int) -> BlobRef:
        """A Small reference (version 1); `hash` must be 32 bytes."""
    def encode(self) -> bytes:
        """The wire form: discriminator, version, hash, size and URI bytes."""
    @staticmethod
    def from_encoded(bytes: bytes) -> Optional[BlobRef]:
        """Parse the wire form; None for an inline payload (no discriminator); BlobError when the
        bytes are malformed or carry an unsupported version."""
    @staticmethod
    def tree_from_parts(uri: str, root_hash: Union[bytes, bytearray, Sequence[int]], total_size: int,
                        depth: int) -> BlobRef:
        """A Tree reference (version 3, Replicated): 32-byte root hash, depth 1 to 4, total size 1 byte
        to 128 PiB. Trees normally come from `MeshBlobAdapter.store_stream_tree_from_bytes`."""
    @property
    def uri(self) -> str: ...
    @property
    def hash(self) -> bytes:
        """The BLAKE3 content hash of a Small reference; 32 zero bytes for the chunked shapes."""
    @property
    def size(self) -> int: ...
    @property
    def version(self) -> int: ...
    @property
    def is_tree(self) -> bool: ...
    @property
    def is_chunked(self) -> bool:
        """True for Manifest and Tree."""
    @property
    def tree_depth(self) -> int:
        """1 to 4 for a Tree, else 0."""
    @property
    def tree_root_hash(self) -> bytes:
        """The root node hash of a Tree; 32 zero bytes otherwise."""

class Encoding:
    """How a blob is stored: replicated, or Reed-Solomon with k data and m parity shards."""

    @staticmethod
    def replicated() -> Encoding: ...
    @staticmethod
    def reed_solomon(k: int, m: int) -> Encoding:
        """Each stripe of k data chunks gets m parity chunks and survives the loss of any m."""
    @staticmethod
    def default_reed_solomon() -> Encoding:
        """k = 10, m = 4."""
    @property
    def kind(self) -> Literal["replicated", "reed_solomon"]: ...
    @property
    def k(self) -> Optional[int]: ...
    @property
    def m(self) -> Optional[int]: ...

class ChunkingStrategy:
    """How a byte stream is cut into chunks: fixed-size or content-defined (FastCDC)."""

    @staticmethod
    def fixed(size: int) -> ChunkingStrategy:
        """Fixed-size chunks; 4 MiB (4194304) deduplicates across the cluster."""
    @staticmethod
    def cdc(min: int, avg: int, max: int) -> ChunkingStrategy: ...
    @staticmethod
    def production_cdc() -> ChunkingStrategy:
        """min 1 MiB, avg 4 MiB, max 16 MiB: the values every CDC blob of a cluster must share."""
    @property
    def kind(self) -> Literal["fixed", "cdc"]: ...
    @property
    def size(self) -> Optional[int]: ...
    @property
    def min(self) -> Optional[int]: ...
    @property
    def avg(self) -> Optional[int]: ...
    @property
    def max(self) -> Optional[int]: ...

class BandwidthClass:
    """A per-stream bandwidth hint."""

    @staticmethod
    def foreground() -> BandwidthClass: ...
    @staticmethod
    def background() -> BandwidthClass: ...
    @staticmethod
    def realtime() -> BandwidthClass: ...
    @property
    def kind(self) -> Literal["foreground", "background", "realtime"]: ...

class MeshBlobAdapter:
    """The mesh-backed blob store: every chunk is a content-addressed log file
    "dorozivod/blob/<hex32>" of the Rezaz. Data methods block with the interpreter lock released."""

    def __new__(cls, rezaz: Rezaz, adapter_id: str, *, persistent: bool = False,
                overflow: Union[None, bool, Dict[str, Any]] = None,
                tree_node_cache_bytes: Optional[int] = None) -> MeshBlobAdapter: ...
    def store(self, blob_ref: BlobRef, data: bytes) -> None:
        """Store `data` after verifying it against the reference; storing the same bytes again is a no-op."""
    def fetch(self, blob_ref: BlobRef) -> bytes:
        """The content, verified against the reference."""
    def fetch_range(self, blob_ref: BlobRef, start: int, end: int) -> bytes:
        """Bytes [start, end); not verified against the whole-content hash."""
    def exists(self, blob_ref: BlobRef) -> bool:
        """Local presence only; never goes over the network."""
    def repair_blob(self, blob_ref: BlobRef) -> Dict[str, int]:
        """Rebuild the lost data chunks of a Reed-Solomon Tree from parity; the seven repair counts."""
    def store_stream_tree_from_bytes(self, data: bytes, *, encoding: Optional[Encoding] = None) -> BlobRef:
        """Store `data` as a Tree of 4 MiB chunks (replicated unless `encoding` says otherwise)."""
    def set_overflow_enabled(self, enabled: bool) -> None: ...
    def set_overflow_config(self, config: Union[bool, Dict[str, Any]]) -> None:
        """Replace the whole overflow configuration (a dict needs an explicit 'enabled')."""
    def prometheus_text(self) -> str: ...
    def tree_node_cache_stats(self) -> Optional[tuple[int, int, int, int]]:
        """(hits, misses, bytes, entries), or None without a tree-node cache."""
    @property
    def adapter_id(self) -> str: ...
    @property
    def overflow_enabled(self) -> bool: ...
    @property
    def overflow_active(self) -> bool: ...
    @property
    def overflow_config(self) -> Dict[str, Any]:
        """enabled, high_water_ratio, low_water_ratio, max_pushes_per_tick, scope, tick_interval_ms."""

class AsyncMeshBlobAdapter:
    """The asyncio sibling of MeshBlobAdapter over the same store."""

    def __new__(cls, adapter: MeshBlobAdapter) -> AsyncMeshBlobAdapter: ...
    def prometheus_text(self) -> str: ...
    def tree_node_cache_stats(self) -> Optional[tuple[int, int, int, int]]: ...
    def store(self, blob_ref: BlobRef, data: bytes) -> Awaitable[None]: ...
    def fetch(self, blob_ref: BlobRef) -> Awaitable[bytes]: ...
    def fetch_range(self, blob_ref: BlobRef, start: int, end: int) -> Awaitable[bytes]: ...
    def exists(self, blob_ref: BlobRef) -> Awaitable[bool]: ...
    def repair_blob(self, blob_ref: BlobRef) -> Awaitable[tuple[int, int, int, int, int, int, int]]:
        """The repair counts as a tuple, in the order of MeshBlobAdapter.repair_blob's keys."""

def register_filesystem_blob_adapter(adapter_id: str, root: str) -> None:
    """A file-system store for file: URIs; the directory is not touched until used."""
def register_blob_adapter(adapter_id: str, instance: Any) -> None:
    """Register an object with store, fetch, fetch_range and exists methods (plain or async def).
    Its calls run on a pool of their own, with no time limit."""
def unregister_blob_adapter(adapter_id: str) -> bool: ...
def blob_adapter_registered(adapter_id: str) -> bool: ...
def blob_adapter_ids() -> List[str]: ...
def blob_publish(adapter_id: str, uri: str, data: bytes) -> bytes:
    """Store `data` and return the encoded BlobRef (KeyError for an unregistered id)."""
def blob_resolve(adapter_id: str, payload: bytes) -> bytes:
    """Inline payloads unchanged; an encoded BlobRef fetched and verified."""
def async_blob_publish(adapter_id: str, uri: str, data: bytes) -> Awaitable[bytes]: ...
def async_blob_resolve(adapter_id: str, payload: bytes) -> Awaitable[bytes]: ...

class TransferControl:
    """The chunk request a requester sends to a holder."""

    @staticmethod
    def request(hash: Union[bytes, bytearray, Sequence[int]]) -> TransferControl: ...
    @staticmethod
    def decode(bytes: bytes) -> TransferControl: ...
    def encode(self) -> bytes: ...
    @property
    def hash(self) -> bytes: ...

class TransferHeader:
    """The holder's first reply frame: Found with total_len, or NotFound."""

    @staticmethod
    def found(total_len: int) -> TransferHeader: ...
    @staticmethod
    def not_found() -> TransferHeader: ...
    @staticmethod
    def decode(bytes: bytes) -> TransferHeader: ...
    def encode(self) -> bytes: ...
    @property
    def is_found(self) -> bool: ...
    @property
    def total_len(self) -> Optional[int]: ...

def transfer_stream_id(nonce: int) -> int: ...
def is_transfer_stream_id(stream_id: int) -> bool: ...
def next_transfer_stream_id() -> int: ...
def serve_blob_transfer(mesh: VyxMesh, adapter: MeshBlobAdapter) -> None:
    """Install the node's transfer engine over `adapter`. Any peer may then fetch any chunk the
    adapter holds: serve only content every peer may read."""
def fetch_blob(mesh: VyxMesh, holder_id: int, blob_ref: BlobRef) -> bytes: ...
def fetch_blob_discovered(mesh: VyxMesh, blob_ref: BlobRef) -> bytes: ...
def store_dir(mesh: VyxMesh, adapter: MeshBlobAdapter, root: str) -> BlobRef: ...
def fetch_dir(mesh: VyxMesh, source_id: int, manifest_ref: BlobRef, dest: str) -> tuple[int, int]: ...

class AsyncMeshRpc:
    """The asyncio vRPC entry point over a VyxMesh. Every call method starts its call at once
    and returns an awaitable; cancelling the awaitable cancels the call on the node. The serve
    methods register synchronously: a coroutine function runs on the dispatcher loop, any other
    handler on the blocking pool."""

    def __new__(cls, mesh: VyxMesh) -> AsyncMeshRpc: ...
    def call(self, target_node_id: int, service: str, request: bytes, opts: Optional[dict] = None) -> Awaitable[bytes]:
        """Unary call to one node; resolves to the response body."""
    def call_service(self, service: str, request: bytes, opts: Optional[dict] = None) -> Awaitable[bytes]:
        """Unary call to one of the nodes advertising `vrpc:<service>`."""
    def call_streaming(
        self, target_node_id: int, service: str, request: bytes, opts: Optional[dict] = None
    ) -> Awaitable[AsyncRpcStream]:
        """Server-streaming call; resolves to the response stream."""
    def call_service_streaming(
        self, service: str, request: bytes, opts: Optional[dict] = None
    ) -> Awaitable[AsyncRpcStream]:
        """Server-streaming call to one of the nodes advertising the service."""
    def call_client_stream(
        self, target_node_id: int, service: str, opts: Optional[dict] = None
    ) -> Awaitable[AsyncClientStreamCall]:
        """Opens a client-streaming call."""
    def call_duplex(self, target_node_id: int, service: str, opts: Optional[dict] = None) -> Awaitable[AsyncDuplexCall]:
        """Opens a duplex call."""
    def find_service_nodes(self, service: str) -> list[int]:
        """The node ids advertising `vrpc:<service>` in the local capability index."""
    def serve(self, service: str, handler: Any, handler_timeout_ms: Optional[int] = None) -> ServeHandle:
        """`handler(req: bytes) -> bytes`, plain or `async def`."""
    def serve_streaming(self, service: str, handler: Any, handler_timeout_ms: Optional[int] = None) -> ServeHandle:
        """`handler(req: bytes, sink: ResponseSinkSend) -> None`, plain or `async def`."""
    def serve_client_stream(self, service: str, handler: Any, handler_timeout_ms: Optional[int] = None) -> ServeHandle:
        """`handler(stream: RequestStreamRecv) -> bytes`, plain or `async def`."""
    def serve_duplex(self, service: str, handler: Any, handler_timeout_ms: Optional[int] = None) -> ServeHandle:
        """`handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None`, plain or `async def`."""

class AsyncRpcStream:
    """The response of a server-streaming call: `async for chunk in stream`."""

    def __aiter__(self) -> AsyncRpcStream: ...
    def __anext__(self) -> Awaitable[bytes]: ...
    def grant(self, n: int) -> None:
        """Extra credit for the server; a no-op without a response window or while a pull waits."""
    def flow_controlled(self) -> bool:
        """True with a response window; False while a pull holds the stream."""
    def close(self) -> None:
        """Closes the stream (CANCEL to the server); never waits."""
    def aclose(self) -> Awaitable[None]: ...

class AsyncClientStreamCall:
    """An open client-streaming call: `await send(chunk)`, then `await finish()`."""

    def send(self, body: bytes) -> Awaitable[None]: ...
    def finish(self) -> Awaitable[bytes]: ...
    def call_id(self) -> int: ...
    def flow_controlled(self) -> bool: ...
    def close(self) -> None: ...
    def aclose(self) -> Awaitable[None]: ...

class AsyncDuplexCall:
    """An open duplex call; `into_split` gives halves that separate tasks can drive."""

    def send(self, body: bytes) -> Awaitable[None]: ...
    def finish_sending(self) -> Awaitable[None]: ...
    def __aiter__(self) -> AsyncDuplexCall: ...
    def __anext__(self) -> Awaitable[bytes]: ...
    def into_split(self) -> tuple[AsyncDuplexSink, AsyncDuplexStream]: ...
    def call_id(self) -> int: ...
    def flow_controlled(self) -> bool: ...
    def close(self) -> None: ...
    def aclose(self) -> Awaitable[None]: ...

class AsyncDuplexSink:
    """The sending half of a split duplex call."""

    def send(self, body: bytes) -> Awaitable[None]: ...
    def finish(self) -> Awaitable[None]: ...
    def call_id(self) -> int: ...
    def flow_controlled(self) -> bool: ...
    def close(self) -> None: ...
    def aclose(self) -> Awaitable[None]: ...

class AsyncDuplexStream:
    """The receiving half of a split duplex call: `async for chunk in stream`."""

    def __aiter__(self) -> AsyncDuplexStream: ...
    def __anext__(self) -> Awaitable[bytes]: ...
    def call_id(self) -> int: ...
    def close(self) -> None: ...
    def aclose(self) -> Awaitable[None]: ...

# ---- DeriRA queries ----

GroupBy = Optional[Sequence[str]]

class Predicate:
    """A row filter for MeshQuery.filter; immutable."""
    @staticmethod
    def exists(field: str) -> Predicate: ...
    @staticmethod
    def equals(field: str, value: str) -> Predicate: ...
    @staticmethod
    def numeric_at_least(field: str, threshold: float) -> Predicate: ...
    @staticmethod
    def numeric_at_most(field: str, threshold: float) -> Predicate: ...
    @staticmethod
    def numeric_in_range(field: str, min: float, max: float) -> Predicate: ...
    @staticmethod
    def semver_at_least(field: str, version: str) -> Predicate: ...
    @staticmethod
    def string_prefix(field: str, prefix: str) -> Predicate: ...
    @staticmethod
    def string_matches(field: str, pattern: str) -> Predicate: ...
    @staticmethod
    def and_(predicates: Sequence[Predicate]) -> Predicate: ...
    @staticmethod
    def or_(predicates: Sequence[Predicate]) -> Predicate: ...
    @staticmethod
    def not_(predicate: Predicate) -> Predicate: ...

class LineageEntry:
    def __init__(self, origin: int, depth: int, tip_seq: Optional[int] = None) -> None: ...
    @property
    def origin(self) -> int: ...
    @property
    def depth(self) -> int: ...
    @property
    def tip_seq(self) -> Optional[int]: ...

class MeshQuery:
    """One DeriRA query, immutable; run it with MeshQueryRunner.execute."""
    @staticmethod
    def at(origin: int, seq: int) -> MeshQuery: ...
    @staticmethod
    def between(origin: int, start: int, end: int) -> MeshQuery: ...
    @staticmethod
    def latest(origin: int) -> MeshQuery: ...
    @staticmethod
    def filter(inner: MeshQuery, predicate: Predicate) -> MeshQuery: ...
    @staticmethod
    def count(inner: MeshQuery, group_by: GroupBy = None) -> MeshQuery: ...
    @staticmethod
    def sum(inner: MeshQuery, field: str, group_by: GroupBy = None) -> MeshQuery: ...
    @staticmethod
    def avg(inner: MeshQuery, field: str, group_by: GroupBy = None) -> MeshQuery: ...
    @staticmethod
    def min(inner: MeshQuery, field: str, group_by: GroupBy = None) -> MeshQuery: ...
    @staticmethod
    def max(inner: MeshQuery, field: str, group_by: GroupBy = None) -> MeshQuery: ...
    @staticmethod
    def percentile(inner: MeshQuery, field: str, p: float, group_by: GroupBy = None) -> MeshQuery: ...
    @staticmethod
    def distinct_count(inner: MeshQuery, field: str, group_by: GroupBy = None) -> MeshQuery: ...
    @staticmethod
    def window(inner: MeshQuery, size: int) -> MeshQuery: ...
    @staticmethod
    def join(left: MeshQuery, right: MeshQuery, kind: str, key: str, strategy: Optional[str] = None,
             watermark_secs: float = 5.0) -> MeshQuery: ...
    @staticmethod
    def lineage_emit(origin: int, entries: Sequence[LineageEntry], direction: str) -> MeshQuery: ...
    @staticmethod
    def builder() -> QueryBuilder: ...

class QueryBuilder:
    """Chains MeshQuery constructors; every method returns a new builder."""
    def at(self, origin: int, seq: int) -> QueryBuilder: ...
    def between(self, origin: int, start: int, end: int) -> QueryBuilder: ...
    def latest(self, origin: int) -> QueryBuilder: ...
    def filter(self, predicate: Predicate) -> QueryBuilder: ...
    def count(self, group_by: GroupBy = None) -> QueryBuilder: ...
    def sum(self, field: str, group_by: GroupBy = None) -> QueryBuilder: ...
    def avg(self, field: str, group_by: GroupBy = None) -> QueryBuilder: ...
    def min(self, field: str, group_by: GroupBy = None) -> QueryBuilder: ...
    def max(self, field: str, group_by: GroupBy = None) -> QueryBuilder: ...
    def percentile(self, field: str, p: float, group_by: GroupBy = None) -> QueryBuilder: ...
    def distinct_count(self, field: str, group_by: GroupBy = None) -> QueryBuilder: ...
    def window(self, size: int) -> QueryBuilder: ...
    def join(self, right: MeshQuery, kind: str, key: str, strategy: Optional[str] = None,
             watermark_secs: float = 5.0) -> QueryBuilder: ...
    def build(self) -> MeshQuery: ...

class InMemoryChainReader:
    def __init__(self) -> None: ...
    def append(self, origin: int, seq: int, payload: Union[bytes, bytearray, Sequence[int]]) -> None: ...
    def latest_seq(self, origin: int) -> Optional[int]: ...

class CachePolicy:
    """Expiry of a cached result; appends never invalidate one (the cache scope is fixed)."""
    @staticmethod
    def permanent() -> CachePolicy: ...
    @staticmethod
    def time_bound(seconds: float = 5.0) -> CachePolicy: ...

class ExecuteOptions:
    def __init__(self, bypass_cache: bool = False, cache_policy: Optional[CachePolicy] = None) -> None: ...
    @property
    def bypass_cache(self) -> bool: ...

class ResultRow:
    @property
    def origin(self) -> int: ...
    @property
    def seq(self) -> int: ...
    @property
    def payload(self) -> bytes: ...
    def decode_joined(self) -> Optional[JoinedRow]: ...
    def decode_window(self) -> Optional[WindowBoundary]: ...
    def decode_aggregate(self) -> Optional[AggregateResult]: ...

class JoinedRow:
    @property
    def left(self) -> Optional[ResultRow]: ...
    @property
    def right(self) -> Optional[ResultRow]: ...

class WindowBoundary:
    @property
    def start(self) -> int: ...
    @property
    def end(self) -> int: ...
    @property
    def rows(self) -> List[ResultRow]: ...

class GroupKey:
    @property
    def kind(self) -> str: ...
    @property
    def origin(self) -> Optional[int]: ...
    @property
    def seq(self) -> Optional[int]: ...

class AggregateResult:
    @property
    def group(self) -> Optional[GroupKey]: ...
    @property
    def kind(self) -> str: ...
    @property
    def value(self) -> Optional[float]: ...
    @property
    def count(self) -> Optional[int]: ...

class MeshQueryRunner:
    def __init__(self, reader: InMemoryChainReader, enable_cache: bool = False) -> None: ...
    def execute(self, query: MeshQuery, options: Optional[ExecuteOptions] = None) -> List[ResultRow]: ...

class AsyncMeshQueryRunner:
    def __init__(self, reader: InMemoryChainReader, enable_cache: bool = False) -> None: ...
    @staticmethod
    def from_sync(runner: MeshQueryRunner) -> AsyncMeshQueryRunner: ...
    def execute(self, query: MeshQuery, options: Optional[ExecuteOptions] = None) -> Awaitable[List[ResultRow]]: ...
