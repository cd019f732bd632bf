"""Type stubs of the classes, functions and constants that `_vyx` registers (re-exported by
`vyx`). Result objects are read-only copies; none of them can be constructed from Python."""

from types import TracebackType
from typing import Any, Literal, Optional, Sequence, Type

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
    def raw(self) -> str: ...
    @property
    def insertion_ts(self) -> int: ...
    @property
    def shard_id(self) -> int: ...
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
        redis_command_timeout_ms: Optional[int] = None,  # limit of every Redis command (1000)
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

class BackpressureError(Exception): ...
class NotConnectedError(Exception): ...
class ChannelError(Exception): ...
class ChannelAuthError(ChannelError): ...
class PinsError(Exception): ...
class IdentityError(Exception): ...
class TokenError(Exception): ...
class OrgError(Exception): ...
class OrgCredentialsError(OrgError): ...
class OrgDiscoveryError(OrgError): ...
class OrgAdmissionDeniedError(OrgError): ...
class OrgUnclassifiedError(OrgError): ...
class SubnetProvisionError(Exception): ...
class ZuzoveError(Exception): ...
class VyxDbError(Exception): ...
class RezazError(Exception): ...
class RpcError(Exception): ...
class RpcNoRouteError(RpcError): ...
class RpcTimeoutError(RpcError): ...
class RpcServerError(RpcError): ...
class RpcTransportError(RpcError): ...
class RpcCodecError(RpcError): ...
class RpcAppError(RpcError): ...
class RpcCancelledError(RpcError): ...
class RpcCapabilityDeniedError(RpcError): ...
class BlobError(Exception): ...
class DaemonError(Exception): ...
class MigrationError(DaemonError): ...
class GroupError(DaemonError): ...
class DeriRaError(Exception): ...
class ZiveVoSdkError(Exception): ...
class RegistryClientError(Exception): ...
class UnknownTemplate(RegistryClientError): ...
class DuplicateGroupName(RegistryClientError): ...
class SpawnRejected(RegistryClientError): ...
class SpawnNotSupported(RegistryClientError): ...
class FoldQueryClientError(Exception): ...
class UnknownFoldKind(FoldQueryClientError): ...
class DeckSdkError(Exception): ...

GATEWAY_DELEGATION_CHANNEL: str
DOROZIVOD_BLOB_TREE_SUPPORTED: str
DOROZIVOD_BLOB_CDC_SUPPORTED: str
DOROZIVOD_BLOB_ERASURE_SUPPORTED: str
DOROZIVOD_BLOB_BANDWIDTH_CLASS_SUPPORTED: str
