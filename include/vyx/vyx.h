/* vyx: the C interface.
 *
 * Results are signed 32-bit codes unless a function says otherwise: VYX_OK (0) for success, a
 * positive count or length where a function returns one, a negative code for a failure; the
 * codes are the VYX_* constants below, grouped by family. Any thread may call any function at
 * any time, also while and after the handle it names is being released: a released handle
 * stays allocated as a closed shell and refuses every call. Strings the library hands over
 * are released with vyx_free_string, byte buffers with vyx_free_bytes and poll results with
 * vyx_free_poll_result.
 *
 * What no function can check: that a buffer holds as many bytes as the length beside it says
 * (only lengths above PTRDIFF_MAX are refused), that a text given without a length ends in a
 * NUL, that an output buffer's capacity is true, that a pointer came from this library, or
 * that a host callback's out length is that of the buffer it hands back. Such a caller error
 * reads or writes past the caller's memory. A handle a function has freed, by contrast, is
 * checked: it stays a closed shell, as said above.
 *
 * The functions that wait for a bus (vyx_init, vyx_shutdown, vyx_flush, vyx_poll, vyx_poll_ex)
 * block the calling thread on the bus's own runtime. Calling one of them from a thread that is
 * itself running inside an asynchronous runtime ends the process. */
#ifndef VYX_VYX_H
#define VYX_VYX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VYX_API __attribute__((visibility("default")))
#else
#define VYX_API
#endif

/* ---- result codes ----------------------------------------------------------------------- */

/* The numbers are part of the interface and never change. */

/* Every family. */
#define VYX_OK 0                /* success */
#define VYX_ERR_NULL (-1)       /* a NULL handle (for a bus also a misaligned one, for a
                                 * de-duplication handle also a closed one) or a required
                                 * pointer is NULL */
#define VYX_ERR_NOT_UTF8 (-2)   /* a text argument is not valid UTF-8 (or, where a function
                                 * says so, NULL) */
#define VYX_ERR_INVALID (-3)    /* invalid JSON or poll request (a model filter's status or
                                 * order_by text not accepted included), or a length above the
                                 * largest signed size */
#define VYX_ERR_CLOSING (-8)    /* the handle is closing or shut down */
#define VYX_ERR_INTERNAL (-99)  /* a result could not be produced or allocated; for a bus also a
                                 * passed shutdown deadline or a failed shutdown or flush */

/* The event bus. */
#define VYX_ERR_REFUSED (-5)             /* the bus refused the event */
#define VYX_ERR_POLL_FAILED (-6)         /* the poll failed (a cursor that does not decode, no
                                          * shard could be read, ...) */
#define VYX_ERR_BUFFER_TOO_SMALL (-7)    /* the output buffer is too small */
#define VYX_ERR_TOO_LARGE (-9)           /* a count or length does not fit the result; for
                                          * vyx_poll_ex a limit too large to hold */
#define VYX_ERR_CURSOR_NOT_C_STRING (-11) /* the next cursor holds a NUL byte */

/* Identities and permission tokens. */
#define VYX_ERR_BAD_ARGUMENT (-120)          /* a key, subject or seed that is NULL or not 32
                                              * bytes, a signature length that is not 64, an
                                              * invalid state blob, a refused scope JSON or
                                              * channel name, a generation going backwards */
#define VYX_ERR_BAD_TOKEN (-121)             /* a token that is not 169 bytes or is malformed,
                                              * or a TTL of 0 or above 31,536,000 s */
#define VYX_ERR_BAD_SIGNATURE (-122)         /* an invalid issuer key or signature */
#define VYX_ERR_TOKEN_EXPIRED (-123)         /* the token has expired */
#define VYX_ERR_TOKEN_NOT_YET_VALID (-124)   /* the token is not yet valid */
#define VYX_ERR_DELEGATION_EXHAUSTED (-125)  /* the delegation depth is used up */
#define VYX_ERR_DELEGATION_NOT_ALLOWED (-126) /* the scope does not allow delegation */
#define VYX_ERR_NOT_AUTHORIZED (-127)        /* not authorized, or a revoked chain link */

/* Stream de-duplication: the answers of vyx_redis_dedup_is_duplicate and
 * vyx_redis_dedup_is_empty (their failures are VYX_ERR_NULL and VYX_ERR_NOT_UTF8). */
#define VYX_DEDUP_NEW 0        /* the id was not held; it is now */
#define VYX_DEDUP_DUPLICATE 1  /* the id was already held */
#define VYX_DEDUP_NOT_EMPTY 0  /* the filter holds at least one id */
#define VYX_DEDUP_EMPTY 1      /* the filter holds no id */

/* Logs, models and the database bundle (vyx_rezaz_*, vyx_tasks_*, vyx_memories_*,
 * vyx_workflow_*, vyx_vyxdb_*, vyx_trigger_*, vyx_shard_group_*, vyx_watch_next). The two
 * positive answers are no failures. */
#define VYX_TIMED_OUT 1                 /* the time limit ran out before the awaited event, list
                                         * or write */
#define VYX_STREAM_ENDED 2              /* the tail or watch has ended; every later next says so */
#define VYX_ERR_MODEL (-101)            /* the model adapter refused (a closed adapter, a log
                                         * failure under it); for the trigger arm functions an
                                         * action kind other than 0 or 1 */
#define VYX_ERR_VYXDB (-102)            /* the bundle failed (an undecodable bundle, a model that
                                         * could not open) or lacks the requested model */
#define VYX_ERR_LOG (-103)              /* the log layer refused (a closed file, a channel name,
                                         * a configuration value, a disk failure, a lagging tail) */
#define VYX_ERR_WRONG_ORIGIN (-104)     /* the write token names another origin than the adapter's */
#define VYX_ERR_WAIT_SATURATED (-105)   /* too many blocking token waits on the adapter */
#define VYX_ERR_FOLD_STOPPED (-106)     /* the fold stopped (the adapter closed) before the awaited
                                         * write */
#define VYX_ERR_WAIT_FAULT (-108)       /* the awaited write could not be applied by the fold */
#define VYX_ERR_NOT_BUILT (-109)        /* a feature this build does not have (no function of the
                                         * log manager returns it any more) */


/* The mesh (vyx_mesh_*, vyx_channel_hash, vyx_register_channel, vyx_normalize_gpu_vendor).
 * Besides these, its functions use VYX_ERR_NULL, VYX_ERR_NOT_UTF8, VYX_ERR_INVALID (a JSON
 * document that cannot be read as its record; a length with the top bit set),
 * VYX_ERR_CLOSING (a freed mesh or stream handle), VYX_ERR_INTERNAL (a result that cannot be
 * handed out), VYX_ERR_BAD_ARGUMENT (an invalid channel name to vyx_channel_hash) and
 * VYX_ERR_BAD_TOKEN (a permission token that is not 169 bytes). */
#define VYX_ERR_WRONG_NODE (-10)           /* the stream handle belongs to another node */
#define VYX_ERR_BAD_SCOPE (-12)            /* an invalid discovery scope */
#define VYX_ERR_MESH_CONFIG (-110)         /* an invalid node configuration or address text, or
                                            * the node could not be built */
#define VYX_ERR_MESH_CONNECTION (-111)     /* the node reported a connection error; a peer
                                            * address or key text that cannot be read; no
                                            * session to the peer when a stream is opened */
#define VYX_ERR_BACKPRESSURE (-112)        /* the stream could not take the first packet of the
                                            * batch: nothing of it was sent */
#define VYX_ERR_NOT_CONNECTED (-113)       /* the stream is not connected (no session, not open,
                                            * or closed and reopened since the handle was made) */
#define VYX_ERR_MESH (-114)                /* the node reported any other error (an accept after
                                            * start, a credit stall, an unknown reliability) */
#define VYX_ERR_CHANNEL (-115)             /* a channel operation failed, or an invalid channel
                                            * name, visibility, token root or publish setting */
#define VYX_ERR_CHANNEL_UNAUTHORIZED (-116) /* the publisher refused the request as unauthorized */
#define VYX_ERR_ANNOUNCE (-128)            /* the node failed to announce its capabilities */
/* NAT traversal failures, one per kind of failure. */
#define VYX_ERR_REFLEX_TIMEOUT (-130)       /* the peer did not answer a reflex probe in time */
#define VYX_ERR_PEER_NOT_REACHABLE (-131)   /* no way to reach the peer */
#define VYX_ERR_TRAVERSAL_TRANSPORT (-132)  /* sending failed */
#define VYX_ERR_RENDEZVOUS_NO_RELAY (-133)  /* no node could coordinate a rendezvous */
#define VYX_ERR_RENDEZVOUS_REJECTED (-134)  /* the coordinator rejected the rendezvous */
#define VYX_ERR_PUNCH_FAILED (-135)         /* hole punching found no direct path */
#define VYX_ERR_PORT_MAP_UNAVAILABLE (-136) /* no port mapping could be obtained */
#define VYX_ERR_TRAVERSAL_UNSUPPORTED (-137) /* the operation is not supported */
/* Islands. */
#define VYX_ERR_ISLAND_INPUT (-140)         /* gang criteria or an island record that cannot be
                                             * read, an unknown selection, or a load that is not
                                             * a finite 32-bit number */
#define VYX_ERR_ISLAND_REFUSED (-141)       /* the node's own fold refused the island record (its
                                             * id is held by another host), or its signed form
                                             * is longer than a message in pieces: nothing was sent */
/* The one failure code of vyx_register_channel, whatever the cause. */
#define VYX_REGISTER_CHANNEL_FAILED 99

/* Blobs (vyx_blob_*, vyx_mesh_blob_adapter_*). Besides VYX_OK, VYX_ERR_NULL, VYX_ERR_NOT_UTF8
 * and VYX_ERR_INVALID (a length with its top bit set, or a refused overflow document): */
#define VYX_BLOB_REGISTERED 1                /* registered, or removed */
#define VYX_ERR_BLOB_DECODE (-110)           /* a BlobRef that does not decode or has an unknown version */
#define VYX_ERR_BLOB_ID_TAKEN (-111)         /* an adapter is registered under the id already */
#define VYX_ERR_BLOB_NO_ADAPTER (-112)       /* no adapter is registered under the id */
#define VYX_ERR_BLOB_NOT_FOUND (-113)        /* the blob (or a chunk of it) is not held */
#define VYX_ERR_BLOB_HASH_MISMATCH (-114)    /* content does not hash to what the reference names */
#define VYX_ERR_BLOB_BACKEND (-115)          /* the store failed (also: cancelled, a short chunk, a
                                              * NULL callback at registration) */
#define VYX_ERR_BLOB_SCHEME (-116)           /* the adapter does not take the URI's scheme */
#define VYX_ERR_BLOB_INTERNAL (-117)         /* an internal fault inside publish or resolve */
#define VYX_ERR_BLOB_NOT_CONFIGURED (-118)   /* no blob adapter configured */
#define VYX_ERR_BLOB_NOT_REGISTERED (-119)   /* an adapter reported an unregistered adapter */
#define VYX_ERR_BLOB_UNAUTHORIZED (-120)     /* the operation is not authorised */

/* Blob transfer and directories (vyx_serve_blob_transfer, vyx_fetch_*, vyx_store_dir,
 * vyx_dir_manifest_read). */
#define VYX_ERR_XFER_NOT_FOUND (-200)        /* the holder does not hold the content, or sent
                                              * nothing of it in time */
#define VYX_ERR_XFER_HASH_MISMATCH (-201)    /* content does not hash to the requested hash */
#define VYX_ERR_XFER_NO_PEER (-202)          /* no connected peer, or none served the content */
#define VYX_ERR_XFER_CANCELLED (-203)        /* the fetch was cancelled */
#define VYX_ERR_XFER_NULL (-204)             /* a required pointer is NULL */
#define VYX_ERR_XFER_CLOSING (-205)          /* the handle is closing, or was freed while the
                                              * fetch waited */
#define VYX_ERR_XFER_NO_ENGINE (-206)        /* this node has no transfer engine (vyx_serve_blob_transfer) */
#define VYX_ERR_XFER_OTHER (-207)            /* any other blob failure (no session, a holder declared
                                              * failed mid-fetch, a bad BlobRef, ...) */
#define VYX_ERR_XFER_FAULT (-208)            /* installing the engine failed internally */
#define VYX_ERR_XFER_INVALID (-209)          /* a path that is not UTF-8, a length with its top bit set */
#define VYX_ERR_XFER_BAD_MANIFEST (-210)     /* a directory manifest that does not decode or is refused */
#define VYX_ERR_XFER_UNSAFE_PATH (-211)      /* a manifest path that would leave the destination */
#define VYX_ERR_XFER_IO (-213)               /* a file-system failure while storing or fetching a tree */

/* The discovery clients (vyx_registry_client_*, vyx_fold_query_client_*) write one of these
 * positive codes into their out_code location; the last error detail of the handle then names
 * the failure (all but VYX_CLIENT_OK and VYX_CLIENT_BAD_CALL, which leave it as it was). */
#define VYX_CLIENT_OK 0
#define VYX_CLIENT_CALL_FAILED 1           /* the call failed: no route, deadline passed, denied,
                                            * cancelled (the detail is the call error's text) */
#define VYX_CLIENT_CODEC 2                 /* a request or reply did not encode or decode, here or
                                            * at the target, or the reply did not match */
#define VYX_CLIENT_UNKNOWN_TEMPLATE 3      /* registry: no template of that name */
#define VYX_CLIENT_DUPLICATE_GROUP 4       /* registry: a group of that name runs already */
#define VYX_CLIENT_SPAWN_REJECTED 5        /* registry: the target refused the spawn */
#define VYX_CLIENT_SPAWN_NOT_SUPPORTED 6   /* registry: the target has no spawn handler */
#define VYX_CLIENT_UNKNOWN_FOLD_KIND 7     /* fold query: the target does not serve the kind */
#define VYX_CLIENT_UNKNOWN_GROUP 8         /* registry: no group of that name */
#define VYX_CLIENT_SCALE_REJECTED 9        /* registry: the target refused to scale the group */
#define VYX_CLIENT_SCALE_NOT_SUPPORTED 10  /* registry: the target has no scaler */
#define VYX_CLIENT_UNAUTHORIZED 11         /* registry: the caller is not an operator of it */
#define VYX_CLIENT_BAD_CALL 99             /* a NULL or freed handle, a NULL or non-UTF-8 text */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the library ------------------------------------------------------------------------ */

/* The library version as a static NUL-terminated text; the same pointer on every call. Never
 * freed. */
VYX_API const char* vyx_version(void);

/* Releases a string returned by the library; NULL is ignored. Never give it the text of
 * vyx_version, caller memory or a string inside a VyxPollResult. */
VYX_API void vyx_free_string(char* s);

/* Releases a byte buffer returned by the library; does nothing when ptr is NULL or len, read
 * as a signed value, is not above 0. */
VYX_API void vyx_free_bytes(uint8_t* ptr, size_t len);

/* ---- the event bus ---------------------------------------------------------------------- */

/* Results: the codes of every family and of the event bus (above). */

/* One bus with its own runtime. Opaque; created by vyx_init, shut down by vyx_shutdown. */
typedef struct VyxBusHandle VyxBusHandle;

typedef struct VyxIngestResult {
  uint16_t shard_id;  /* shard that received the event */
  uint64_t timestamp; /* the event's insertion timestamp, nanoseconds */
} VyxIngestResult;

typedef struct VyxStats {
  uint64_t events_ingested;
  uint64_t events_dropped;     /* events known to be lost */
  uint64_t batches_dispatched;
  uint64_t events_unconfirmed; /* events whose batch the back end did not confirm (a time-out, a
                                * connection broken after sending): they may or may not be
                                * written, under their de-duplication ids; not in events_dropped */
} VyxStats;

/* One polled event. id and raw are not NUL-terminated; when a length is 0 the pointer beside
 * it is not NULL but owns nothing and must not be read. */
typedef struct VyxEvent {
  const uint8_t* id;
  size_t id_len;
  const uint8_t* raw;
  size_t raw_len;
  uint64_t insertion_ts; /* nanoseconds */
  uint16_t shard_id;
} VyxEvent;

/* Filled by vyx_poll_ex; everything in it belongs to the caller until vyx_free_poll_result. */
typedef struct VyxPollResult {
  VyxEvent* events; /* NULL when there are none */
  size_t count;
  char* next_id; /* the cursor for the next poll, NULL when the bus returned none */
  int32_t has_more;
} VyxPollResult;

/* One stream entry a poll moved past that held no readable event (written by another program,
 * say). id and reason are NUL-terminated copies of id_len and reason_len bytes; id is "" for an
 * entry without one. */
typedef struct VyxSkippedEntry {
  char* id;
  size_t id_len;
  char* reason;
  size_t reason_len;
  uint16_t shard_id;
} VyxSkippedEntry;

/* What a poll met besides its events, filled by vyx_poll_ex_report; it belongs to the caller
 * until vyx_free_poll_report. */
typedef struct VyxPollReport {
  VyxSkippedEntry* skipped; /* NULL when there are none */
  size_t skipped_count;
  uint16_t* failed_shards; /* shards that could not be read, in the order met; NULL when none */
  size_t failed_count;
} VyxPollReport;

/* Builds a bus from a JSON configuration document (NULL or empty: the defaults) and starts it.
 * Members: "num_shards", "ring_buffer_capacity" (a power of two, 1024 to 67108864),
 * "backpressure_mode" ("drop_newest", "drop_oldest", "fail_producer", their CamelCase forms,
 * or {"sample": {"rate": n}}), "flush_timeout_ms" (how long vyx_flush waits for delivery;
 * default 30000), "max_dispatch_retries" (hand-offs of a batch tried again after the first when
 * the back end refuses it for now or does not answer; default 0), "redis" ({"url", "prefix", "max_stream_len", "pipeline_size",
 * "max_page_bytes"}: an object with a text "url", or null for none; anything else is refused.
 * "pipeline_size" is validated only, never applied: each batch is one transaction;
 * "max_page_bytes" bounds the bytes of events one read of a shard's stream brings back,
 * default 67108864) and "vyx" (the point-to-point back end,
 * which replaces "redis": "bind_addr", "peer_addr", "psk", "role", "peer_public_key",
 * "secret_key", "public_key", "reliability", "packet_pool_size", "heartbeat_interval_ms",
 * "session_timeout_ms", "batched_io", "max_inbound_bytes": received bytes held until polled,
 * at least 8192, default 67108864, "path_mtu": the MTU of the path to the peer, 1280 to 65535,
 * where the kernel cannot see it; 0, the default, asks the kernel). NULL on any failure, with vyx_last_error saying why. */
VYX_API VyxBusHandle* vyx_init(const char* config_json);

/* Why the calling thread's last failing call failed: vyx_init (NULL), vyx_flush, vyx_poll and
 * vyx_poll_ex (VYX_ERR_POLL_FAILED), the ingest functions that refuse one event
 * (VYX_ERR_REFUSED), and vyx_ingest, vyx_ingest_raw, vyx_ingest_raw_ex, vyx_ingest_batch and
 * vyx_poll refusing their text (VYX_ERR_NOT_UTF8, or VYX_ERR_INVALID with the JSON reader's
 * reason, such as nesting past 128 levels). Calls that succeed leave it as it was; "" before any failure. The text
 * belongs to the library and stays valid until the thread's next failing call. */
VYX_API const char* vyx_last_error(void);

/* Refuses new calls, waits up to 5 s for the calls inside, then shuts the bus down: VYX_OK,
 * VYX_ERR_NULL, or VYX_ERR_INTERNAL (calls still inside: the handle stays closing and the bus
 * running; or the bus shutdown failed). A later call returns VYX_OK once the bus is down. In a
 * child made by fork() a handle made before the fork answers VYX_ERR_CLOSING to every call,
 * vyx_shutdown included (vyx_num_shards: 0), vyx_last_error naming the fork: the bus, its
 * workers and its connection stay the parent's. */
VYX_API int32_t vyx_shutdown(VyxBusHandle* handle);

/* The shard count; 0 for a NULL, misaligned or closing handle. */
VYX_API uint16_t vyx_num_shards(VyxBusHandle* handle);

/* One JSON value; the bus stores its own compact serialisation of it. */
VYX_API int32_t vyx_ingest(VyxBusHandle* handle, const uint8_t* data, size_t len);
/* One event's UTF-8 text, stored exactly as given. */
VYX_API int32_t vyx_ingest_raw(VyxBusHandle* handle, const uint8_t* data, size_t len);
/* As vyx_ingest_raw; on success fills *result when it is not NULL. */
VYX_API int32_t vyx_ingest_raw_ex(VyxBusHandle* handle, const uint8_t* data, size_t len,
                                  VyxIngestResult* result);
/* A NUL-terminated JSON array of events; returns the number accepted. */
VYX_API int32_t vyx_ingest_batch(VyxBusHandle* handle, const char* events_json);
/* count texts; entries that are NULL, too long or not UTF-8 are skipped. Returns the number
 * accepted (0 for count 0, even on a closing handle). */
VYX_API int32_t vyx_ingest_raw_batch(VyxBusHandle* handle, const uint8_t* const* data, const size_t* lens,
                                     size_t count);

/* Polls with a JSON request ({"limit", "cursor", "filter", "ordering", "shards"}; NULL: limit
 * 100) and writes the response document and a NUL into out; returns its length. The document
 * is {"events", "next_id", "has_more", "count", "parse_errors"}, then "failed_shards" when
 * some shards could not be read ([shard_id, ...]: their events are not in this page and their
 * place in "next_id" stays; the poll fails only when no shard could be read), and last
 * "skipped" when the
 * poll moved past stream entries that hold no readable event (written by another program, say):
 * [{"shard_id", "id", "reason"}, ...] in the order met, "id" empty for an entry without one,
 * each entry reported by the poll whose cursor moves past it. capacity
 * below 256 is VYX_ERR_BUFFER_TOO_SMALL without polling; a response that does not fit is
 * VYX_ERR_BUFFER_TOO_SMALL with a short document that repeats the request's cursor. */
VYX_API int32_t vyx_poll(VyxBusHandle* handle, const char* request_json, char* out, size_t capacity);
/* Polls up to limit events after cursor (NULL, empty or not UTF-8: from the start) into
 * *result; vyx_poll_ex_report is the same poll that also tells which shards could not be read
 * and which entries it moved past. */
VYX_API int32_t vyx_poll_ex(VyxBusHandle* handle, size_t limit, const char* cursor, VyxPollResult* result);
/* Releases what vyx_poll_ex put into *result and zeroes it; NULL, or a zeroed record, does
 * nothing. */
VYX_API void vyx_free_poll_result(VyxPollResult* result);
/* As vyx_poll_ex, and when report is not NULL also fills *report with what vyx_poll lists
 * under "failed_shards" and "skipped": the shards the poll could not read (their events are
 * not in this page, and their place in the next cursor stays, so a later poll reads them from
 * there), and the entries it moved past without an event, in the order met, each reported by
 * the poll whose cursor moves past it. On a failure neither record is filled. */
VYX_API int32_t vyx_poll_ex_report(VyxBusHandle* handle, size_t limit, const char* cursor,
                                   VyxPollResult* result, VyxPollReport* report);
/* Releases what vyx_poll_ex_report put into *report and zeroes it; NULL, or a zeroed record,
 * does nothing. */
VYX_API void vyx_free_poll_report(VyxPollReport* report);

/* The delivery barrier: pending batches leave at once, and it waits (at most
 * "flush_timeout_ms") until every event ingested before the call has been written by the back
 * end, then flushes it. VYX_OK, or VYX_ERR_INTERNAL with vyx_last_error saying why: the time
 * ran out (with how many events were not yet delivered), the back end does not answer, or
 * events were lost or left unconfirmed since the previous flush (count and cause; each is
 * reported by one flush). */
VYX_API int32_t vyx_flush(VyxBusHandle* handle);
/* Writes the statistics document and a NUL into out; returns its length,
 * VYX_ERR_BUFFER_TOO_SMALL when it does not fit. */
VYX_API int32_t vyx_stats(VyxBusHandle* handle, char* out, size_t capacity);
VYX_API int32_t vyx_stats_ex(VyxBusHandle* handle, VyxStats* stats);

/* ---- identities and permission tokens --------------------------------------------------- */

/* Results: the codes of every family and of identities and tokens (above).
 *
 * Scope JSON is an array of the words "publish", "subscribe", "admin", "delegate" and
 * "wildcard". Tokens are the 169-byte wire form. */

/* An Ed25519 identity, its key generation and a local token cache. Opaque. */
typedef struct VyxIdentityHandle VyxIdentityHandle;

VYX_API int32_t vyx_identity_generate(VyxIdentityHandle** out);
VYX_API int32_t vyx_identity_from_seed(const uint8_t* seed, size_t seed_len, VyxIdentityHandle** out);
/* From the 37-byte blob of vyx_identity_to_state; the token cache starts empty. */
VYX_API int32_t vyx_identity_from_state(const uint8_t* state, size_t state_len, VyxIdentityHandle** out);
/* A second handle with the same key pair at generation (not lower than the handle's) and an
 * empty token cache. */
VYX_API int32_t vyx_identity_at_generation(VyxIdentityHandle* handle, uint32_t generation,
                                           VyxIdentityHandle** out);
/* Waits up to 5 s for the calls inside, then releases the key pair and the cache. NULL or a
 * second call does nothing. */
VYX_API void vyx_identity_free(VyxIdentityHandle* handle);

VYX_API size_t vyx_identity_state_size(void);
VYX_API int32_t vyx_identity_to_state(VyxIdentityHandle* handle, uint8_t* out37);
VYX_API int32_t vyx_identity_to_seed(VyxIdentityHandle* handle, uint8_t* out32);
VYX_API int32_t vyx_identity_entity_id(VyxIdentityHandle* handle, uint8_t* out32);
/* The next four return 0 for a NULL or closing handle. */
VYX_API uint32_t vyx_identity_generation(VyxIdentityHandle* handle);
VYX_API uint64_t vyx_identity_node_id(VyxIdentityHandle* handle);
VYX_API uint64_t vyx_identity_origin_hash(VyxIdentityHandle* handle);
VYX_API size_t vyx_identity_token_cache_len(VyxIdentityHandle* handle);
VYX_API int32_t vyx_identity_sign(VyxIdentityHandle* handle, const uint8_t* msg, size_t msg_len,
                                  uint8_t* out_sig64);

/* Issues a token for subject on channel, valid from now for ttl_secs, under the handle's
 * generation; *out_token (169 bytes) is released with vyx_free_bytes. */
VYX_API int32_t vyx_identity_issue_token(VyxIdentityHandle* handle, const uint8_t* subject, size_t subject_len,
                                         const char* scope_json, const char* channel, uint32_t ttl_secs,
                                         uint8_t delegation_depth, uint8_t** out_token, size_t* out_len);
/* Derives a child of parent for subject, signed by the handle (the parent's subject), with
 * the parent's scope narrowed to scope_json, under the handle's generation. */
VYX_API int32_t vyx_delegate_token(VyxIdentityHandle* handle, const uint8_t* parent, size_t parent_len,
                                   const uint8_t* subject, size_t subject_len, const char* scope_json,
                                   uint8_t** out_token, size_t* out_len);
/* Stores a token whose signature verifies in the handle's cache. */
VYX_API int32_t vyx_identity_install_token(VyxIdentityHandle* handle, const uint8_t* token, size_t token_len);
/* The cached token for (subject, channel) that is valid now; not found is 0 with a NULL
 * pointer and length 0. */
VYX_API int32_t vyx_identity_lookup_token(VyxIdentityHandle* handle, const uint8_t* subject, size_t subject_len,
                                          const char* channel, uint8_t** out_token, size_t* out_len);

/* The token's fields as one compact JSON object ("issuer_hex", "subject_hex", "scope",
 * "channel_hash", "not_before", "not_after", "delegation_depth", "issuer_generation", "nonce",
 * "signature_hex"); nothing is checked. *out_json is released with vyx_free_string. */
VYX_API int32_t vyx_parse_token(const uint8_t* token, size_t token_len, char** out_json, size_t* out_len);
/* *out_valid: 1 when the issuer key is valid and the signature verifies strictly. */
VYX_API int32_t vyx_verify_token(const uint8_t* token, size_t token_len, int32_t* out_valid);
/* *out_expired: 1 when the current Unix second is at or past the token's end of validity. */
VYX_API int32_t vyx_token_is_expired(const uint8_t* token, size_t token_len, int32_t* out_expired);
/* *out_valid: 1 when sig is a strict Ed25519 signature of msg under public_key. */
VYX_API int32_t vyx_verify_signature(const uint8_t* public_key, size_t key_len, const uint8_t* msg, size_t msg_len,
                                     const uint8_t* sig, size_t sig_len, int32_t* out_valid);
/* A new X25519 static key pair of the mesh transport as {"public_key":"<hex>","secret_key":
 * "<hex>"}; released with vyx_free_string. */
VYX_API char* vyx_generate_keypair(void);

/* ---- capability predicates ------------------------------------------------------------ */

/* Stateless checks of a capability predicate against candidates, and of a capability set
 * against the built-in schema. They take no handle, keep nothing between calls and never block:
 * any thread may call them. Inputs are NUL-terminated UTF-8 JSON texts owned by the caller:
 *   predicate:  {"nodes":[...],"root_idx":N}, the flat node list (children before parents);
 *   tags:       an array of tag strings ("hardware.gpu", "software.os=linux"); "" is refused;
 *   metadata:   an object of strings; a repeated key keeps its last value.
 * Texts handed back are released with vyx_free_string. Codes: 0 (or 1/0 for a verdict),
 * VYX_ERR_NULL for a NULL pointer, VYX_ERR_NOT_UTF8 for the first input (in argument order)
 * that is not UTF-8, VYX_ERR_INVALID for JSON that does not read or is refused, VYX_ERR_INTERNAL
 * when the result cannot be allocated. On a failure no output is written and no error text is
 * stored. Nesting is bounded: a trace of more than 514 JSON levels is refused as invalid. */

/* 1 when the predicate holds for the candidate, 0 when not (children in written order). */
VYX_API int32_t vyx_predicate_evaluate(const char* predicate_json, const char* tags_json, const char* metadata_json);
/* Evaluates cheapest clause first and writes the trace of every evaluated clause:
 * {"children":[...],"label":"And(2 clauses)","result":false}. */
VYX_API int32_t vyx_predicate_evaluate_with_trace(const char* predicate_json, const char* tags_json,
                                                  const char* metadata_json, int32_t* out_matched, char** out_json,
                                                  size_t* out_len);
/* Runs the predicate over an array of candidates ({"tags":[...],"metadata":{...}} or
 * [tags, metadata]) and counts, per clause label, how often it was evaluated and held:
 * {"clause_stats":[{"evaluated":3,"label":"...","matched":1}],"matched":1,"total_candidates":3}. */
VYX_API int32_t vyx_predicate_aggregate_debug_report(const char* predicate_json, const char* candidates_json,
                                                     char** out_json, size_t* out_len);
/* Hides the compared values of the listed metadata keys (a JSON array of strings) in a debug
 * report's or a trace's labels: MetadataEquals(tenant=<redacted>). Reports are rebuilt with
 * entries of equal rewritten labels merged; any JSON is accepted as a trace. */
VYX_API int32_t vyx_predicate_redact_metadata_keys(const char* report_json, const char* keys_json, char** out_json,
                                                   size_t* out_len);
VYX_API int32_t vyx_predicate_redact_trace_metadata_keys(const char* trace_json, const char* keys_json,
                                                         char** out_json, size_t* out_len);
/* The request header "vyx-where" carrying the predicate in its canonical flat form (post-order,
 * shared nodes expanded, unreached nodes dropped); a value over 4096 bytes is VYX_ERR_INVALID. */
VYX_API int32_t vyx_predicate_to_where_header(const char* predicate_json, char** out_name, size_t* out_name_len,
                                              char** out_value, size_t* out_value_len);
/* Checks a capability set ({"tags":[...],"metadata":{...}} or [tags, metadata]) against the
 * built-in schema; succeeds whenever the set reads, with the findings in the report:
 * {"errors":[...],"warnings":[...]}, each list sorted by its entries' text. */
VYX_API int32_t vyx_validate_capabilities(const char* capabilities_json, char** out_json, size_t* out_len);

/* ---- stream de-duplication -------------------------------------------------------------- */

/* A bounded set of recently seen stream de-duplication ids, safe for concurrent use. */
typedef struct VyxRedisDedupHandle VyxRedisDedupHandle;

/* capacity 0 means 4096; at most 16,777,216. Never NULL. */
VYX_API VyxRedisDedupHandle* vyx_redis_dedup_new(size_t capacity);
VYX_API void vyx_redis_dedup_free(VyxRedisDedupHandle* handle);
/* VYX_DEDUP_DUPLICATE, VYX_DEDUP_NEW, VYX_ERR_NULL (NULL handle, NULL id or closed handle)
 * or VYX_ERR_NOT_UTF8 (id not UTF-8). */
VYX_API int32_t vyx_redis_dedup_is_duplicate(VyxRedisDedupHandle* handle, const char* id);
VYX_API size_t vyx_redis_dedup_len(VyxRedisDedupHandle* handle);
VYX_API size_t vyx_redis_dedup_capacity(VyxRedisDedupHandle* handle);
/* VYX_DEDUP_EMPTY, VYX_DEDUP_NOT_EMPTY, or VYX_ERR_NULL for a NULL or closed handle. */
VYX_API int32_t vyx_redis_dedup_is_empty(VyxRedisDedupHandle* handle);
VYX_API void vyx_redis_dedup_clear(VyxRedisDedupHandle* handle);

/* ---- the mesh ------------------------------------------------------------------------------ */

/* Results: the codes of every family and of the mesh (above); out-parameters are written only
 * on success. Texts handed out are NUL-terminated, compact where they are JSON, and released
 * with vyx_free_string. JSON documents given to these functions are one JSON value with
 * optional whitespace around it; unknown keys are skipped; a known key given twice, a wrong
 * type or a number out of range (a fraction, an exponent, a sign) refuses the document with
 * VYX_ERR_INVALID; null means absent for optional values; every record may also be written as
 * an array of its values in key order.
 *
 * A host creates a node with vyx_mesh_new, accepts the peers that connect in before start,
 * starts it, then calls any function from any number of threads; vyx_mesh_shutdown stops the
 * node's loops and vyx_mesh_free releases the handle. Handles are opaque tokens, never
 * addresses: a freed handle, also one whose slot a later handle reuses, answers
 * VYX_ERR_CLOSING (NULL, 0) from then on.
 *
 * The functions that wait on the node (vyx_mesh_new, _start, _shutdown, _connect, _accept,
 * _connect_direct, _connect_direct_auto, _send, _send_blocking, _send_with_retry,
 * _recv_shard, _probe_reflex, _reclassify_nat, _subscribe_channel, _unsubscribe_channel,
 * _subscribe_channel_with_token, _publish, _announce_capabilities) block the calling thread on
 * the library's interface runtime. Called from a thread inside any asynchronous runtime of the
 * library they write "FATAL: mesh FFI called from inside a vyx runtime context; ..." to
 * standard error and abort the process. Every other mesh function returns without waiting and
 * may be called from any thread. */

typedef struct VyxMeshHandle VyxMeshHandle;     /* a mesh node */
typedef struct VyxStreamHandle VyxStreamHandle; /* one stream of a node to a peer */
typedef struct VyxMeshArcOwned VyxMeshArcOwned; /* one reference to a node (vyx_mesh_arc_clone) */

/* The traversal counters of a node, filled by vyx_mesh_traversal_stats_v2 (160 bytes). */
typedef struct VyxTraversalStats {
  uint64_t punches_attempted;
  uint64_t punches_succeeded;
  uint64_t punches_failed; /* attempted minus succeeded, 0 when negative */
  uint64_t relay_fallbacks;
  uint64_t punch_timeouts;
  uint64_t punch_rejections;
  uint64_t rendezvous_no_relay;
  uint64_t upgrades_attempted;
  uint64_t upgrades_succeeded;
  uint64_t upgrades_deferred_busy;
  uint64_t port_mapping_renewals; /* of the current mapping */
  uint8_t port_mapping_active;
  char port_mapping_external[64]; /* the mapping's external address, NUL-terminated; all 0 when none */
} VyxTraversalStats;

/* Creates a node, not started, from a JSON document: "bind_addr" and "psk_hex" (64 hex
 * digits) required; "heartbeat_ms" (default 5000, not 0), "session_timeout_ms" (30000, not 0),
 * "num_shards" (4), "capability_gc_interval_ms" (60000), "require_signed_capabilities" (true),
 * "subnet" (1 to 4 levels of 0 to 255), "subnet_policy" ({"rules": [{"tag_prefix", "level" 0 to
 * 3, "values": {tag value: 1 to 255}}]}), "subnet_authorities", "subnet_attachment" (0 to 4
 * levels), "subnet_control_channel", "subnet_exports", "identity_seed_hex" (32 bytes: the same
 * seed gives the same entity id and node id), "reflex_override", "try_port_mapping" (a boolean;
 * accepted and without effect: this build maps no ports), "auto_direct_upgrade" (true) and
 * "path_mtu" (0: the kernel's path MTU to each peer; else 1280 to 65535, the MTU of every path:
 * packets to peers that take pieces are cut so that their datagrams fit it).
 * Addresses are "a.b.c.d:port" or "[v6]:port", never host names. VYX_ERR_MESH_CONFIG for a
 * refused value (the address is examined first) or a node that cannot be built (a port in
 * use). */
VYX_API int32_t vyx_mesh_new(const char* config_json, VyxMeshHandle** out_handle);
/* Refuses new calls, waits (at most 5 s) for the calls inside, then drops the handle's
 * references to the node; with calls still inside after 5 s it returns and the node stays
 * alive for them. A blob fetch waiting on a peer (vyx_fetch_blob, vyx_fetch_blob_discovered,
 * vyx_dir_manifest_read) is not waited out: the free ends it at once with
 * VYX_ERR_XFER_CLOSING, vyx_last_error saying the node's handle was freed. It does not shut
 * the node down. NULL, or a second free, returns at once. */
VYX_API void vyx_mesh_free(VyxMeshHandle* handle);
/* One more reference to the node, for a function that takes a VyxMeshArcOwned (which then owns
 * the cell, whatever it returns); NULL for a NULL or freed handle. */
VYX_API VyxMeshArcOwned* vyx_mesh_arc_clone(VyxMeshHandle* handle);
VYX_API void vyx_mesh_arc_free(VyxMeshArcOwned* cell);
/* One more reference to the node's channel configurations (no function takes it yet). */
VYX_API void* vyx_mesh_channel_configs_arc_clone(VyxMeshHandle* handle);
VYX_API void vyx_mesh_channel_configs_arc_free(void* cell);

/* Starts the node's loops once (later calls change nothing); while a vyx_mesh_accept runs on
 * the node the start does nothing, and a later start starts it. */
VYX_API int32_t vyx_mesh_start(VyxMeshHandle* handle);
/* Stops the node's loops and waits for them; the handle stays open and must still be freed.
 * A publish, an announcement or an island record of a shut-down node is VYX_ERR_CLOSING, with
 * vyx_last_error "MeshNode has been shut down"; a stream send waiting when the node shuts
 * down ends at once, and one made after is refused, as VYX_ERR_NOT_CONNECTED with
 * vyx_last_error "not connected: MeshNode has been shut down". */
VYX_API int32_t vyx_mesh_shutdown(VyxMeshHandle* handle);
/* 0 for a NULL or freed handle (0 is also a valid node id). */
VYX_API uint64_t vyx_mesh_node_id(VyxMeshHandle* handle);
/* The 32-byte entity id into out32. */
VYX_API int32_t vyx_mesh_entity_id(VyxMeshHandle* handle, uint8_t* out32);
/* The node's Noise static public key, which peers connect with, as 64 lowercase hex digits. */
VYX_API int32_t vyx_mesh_public_key_hex(VyxMeshHandle* handle, char** out, size_t* out_len);

/* A session with the peer at peer_addr whose Noise static key (64 hex digits, either case) and
 * node id the caller knows: up to 3 handshakes of 5 s each, 100 and 200 ms apart. Before and
 * after start. An address or key text that cannot be read is VYX_ERR_MESH_CONNECTION. */
VYX_API int32_t vyx_mesh_connect(VyxMeshHandle* handle, const char* peer_addr, const char* peer_public_key_hex,
                                 uint64_t peer_node_id);
/* Answers the first handshake that arrives (only before start: VYX_ERR_MESH after it) and
 * installs it as peer_node_id's session; *out is the initiator's address. It waits as connect
 * does, up to 3 times 5 s: with no handshake by then, VYX_ERR_MESH_CONNECTION. The handshake binds
 * the low 32 bits of both node ids; a node id that already has a session keeps it until the
 * new session proves the id with a signed announcement. */
VYX_API int32_t vyx_mesh_accept(VyxMeshHandle* handle, uint64_t peer_node_id, char** out, size_t* out_len);

/* Opens (or looks up) a stream to a connected peer; config_json (NULL: defaults):
 * {"reliability": "reliable" | "fire_and_forget" (default; another string is VYX_ERR_MESH),
 * "window_bytes" (65536; 0 switches credit off), "fairness_weight" (1; 0 counts as 1)}. The
 * reliability and window of the first open of a stream stay. Every open gives a new handle;
 * each is released on its own with _close_stream or _stream_free. */
VYX_API int32_t vyx_mesh_open_stream(VyxMeshHandle* handle, uint64_t peer_node_id, uint64_t stream_id,
                                     const char* config_json, VyxStreamHandle** out_stream);
/* Closes the stream on the peer's session (other handles to it then see VYX_ERR_NOT_CONNECTED)
 * and releases the handle. */
VYX_API int32_t vyx_mesh_close_stream(VyxStreamHandle* stream);
/* Releases the handle and leaves the stream open; NULL or a second free does nothing. */
VYX_API void vyx_mesh_stream_free(VyxStreamHandle* stream);
/* Sends count payloads (payloads[i], lengths[i]; NULL with length 0 is an empty payload) as one
 * batch, copied before the send. One attempt: VYX_ERR_BACKPRESSURE, nothing sent, when the
 * stream has no credit or room for its first packet (count 0 is never refused for that); a
 * batch that waits for credit part-way waits at most 30 s per packet (then VYX_ERR_MESH). A
 * payload is at most 8 MiB (8,388,608 bytes; past 8,104 it goes in pieces, to a peer that takes
 * none at most 8,104): a longer one is VYX_ERR_MESH with nothing of the batch sent.
 * vyx_last_error says why a send was VYX_ERR_MESH or VYX_ERR_NOT_CONNECTED ("not connected", or
 * "not connected: " and the reason: the receiver declared failed, its session replaced, this
 * node shut down). A receiver that sent no packet for two heartbeat periods (10 s by default)
 * makes a send short of credit VYX_ERR_MESH, "stream send: no packet from peer 0x... for N s: it
 * may be stopped or unreachable", in place of VYX_ERR_BACKPRESSURE or a credit stall. */
VYX_API int32_t vyx_mesh_send(VyxStreamHandle* stream, const uint8_t* const* payloads, const size_t* lengths,
                              size_t count, VyxMeshHandle* handle);
/* The same, retrying a refused batch (VYX_ERR_BACKPRESSURE) up to 4096 times with back-offs of
 * 5 ms doubling to 200 ms. */
VYX_API int32_t vyx_mesh_send_blocking(VyxStreamHandle* stream, const uint8_t* const* payloads,
                                       const size_t* lengths, size_t count, VyxMeshHandle* handle);
VYX_API int32_t vyx_mesh_send_with_retry(VyxStreamHandle* stream, const uint8_t* const* payloads,
                                         const size_t* lengths, size_t count, uint32_t max_retries,
                                         VyxMeshHandle* handle);
/* {"tx_seq", "rx_seq", "inbound_pending", "last_activity_ns", "active", "backpressure_events",
 * "tx_credit_remaining", "tx_window", "credit_grants_received", "credit_grants_sent"}, or null
 * for a stream that is not open. */
VYX_API int32_t vyx_mesh_stream_stats(VyxMeshHandle* handle, uint64_t peer_node_id, uint64_t stream_id, char** out,
                                      size_t* out_len);
/* Takes up to limit of the oldest events peers sent on streams that land on shard_id (stream
 * id modulo the shard count) as a JSON array of {"id", "payload_b64" (standard, padded),
 * "insertion_ts", "shard_id"}; [] when there are none. Never waits for events. */
VYX_API int32_t vyx_mesh_recv_shard(VyxMeshHandle* handle, uint16_t shard_id, uint32_t limit, char** out,
                                    size_t* out_len);

/* The XXH3-64 hash (seed 0) of a valid channel name; VYX_ERR_BAD_ARGUMENT for an invalid one. */
VYX_API int32_t vyx_channel_hash(const char* name, uint64_t* out_hash);
/* Registers a channel configuration, replacing one of the same name: {"name" (required),
 * "visibility" ("subnet-local", "parent-visible", "exported", "global": the default),
 * "reliable", "require_token", "token_roots" (64 hex digits each; any list, also an empty one,
 * requires tokens), "priority" (0 to 255), "max_rate_pps", "publish_caps", "subscribe_caps"
 * (capability filters, as vyx_mesh_find_nodes reads them)}. */
VYX_API int32_t vyx_mesh_register_channel(VyxMeshHandle* handle, const char* config_json);
/* Registers a channel with every setting at its default but visibility: 0 global,
 * 1 parent-visible, 2 exported, 3 subnet-local. VYX_OK or VYX_REGISTER_CHANNEL_FAILED. */
VYX_API int32_t vyx_register_channel(VyxMeshHandle* handle, const char* name, uint32_t visibility);
/* Asks the publisher to add (remove) this node to the channel's subscribers and waits for its
 * answer (at most 5 s). VYX_ERR_CHANNEL_UNAUTHORIZED when it refuses as unauthorized,
 * VYX_ERR_CHANNEL for every other failure; one with no answer (no session to the publisher,
 * none in time, this node shut down, which ends the wait at once) leaves vyx_last_error saying
 * which. */
VYX_API int32_t vyx_mesh_subscribe_channel(VyxMeshHandle* handle, uint64_t publisher_node_id, const char* channel);
VYX_API int32_t vyx_mesh_unsubscribe_channel(VyxMeshHandle* handle, uint64_t publisher_node_id,
                                             const char* channel);
/* The same, presenting a 169-byte permission token (the publisher judges it). */
VYX_API int32_t vyx_mesh_subscribe_channel_with_token(VyxMeshHandle* handle, uint64_t publisher_node_id,
                                                      const char* channel, const uint8_t* token, size_t token_len);
/* Publishes one payload to the channel's subscribers; config_json (NULL: defaults):
 * {"reliability": "fire_and_forget" | "reliable", "on_failure": "best_effort" | "fail_fast" |
 * "collect", "max_inflight" (32; 0 counts as 1)}. The report: {"attempted", "delivered",
 * "errors": [{"node_id", "message"}]}. best_effort with every recipient failing is
 * VYX_ERR_CHANNEL, and so is a payload over 8 MiB (8,388,608 bytes; past 8,104 it goes in
 * pieces), refused before anything is sent; vyx_last_error says which. A recipient short of
 * credit before anything left is waited for up to 1 s, then reported backpressured (or lost,
 * where it went silent). */
VYX_API int32_t vyx_mesh_publish(VyxMeshHandle* handle, const char* channel, const uint8_t* payload,
                                 size_t payload_len, const char* config_json, char** out, size_t* out_len);

/* The canonical name of a GPU vendor ("nvidia", "amd", "intel", "apple", "qualcomm", compared
 * in ASCII lower case), "unknown" for any other text. */
VYX_API int32_t vyx_normalize_gpu_vendor(const char* vendor, char** out, size_t* out_len);
/* Makes the document the host's part of the node's capability set and announces it to its peers
 * and its own index: {"hardware", "software", "models", "tools", "tags", "limits"}. It replaces
 * what the host announced before; tools the node publishes to the mesh stay announced beside it. */
VYX_API int32_t vyx_mesh_announce_capabilities(VyxMeshHandle* handle, const char* caps_json);
/* The indexed nodes (this one included once it announced) whose capabilities match a filter
 * {"require_tags", "require_models", "require_tools", "min_memory_gb", "require_gpu",
 * "gpu_vendor", "min_vram_gb", "min_context_length", "require_modalities"}, as a JSON array of
 * ascending node ids. Local reads: they never wait and may be called from any thread. */
VYX_API int32_t vyx_mesh_find_nodes(VyxMeshHandle* handle, const char* filter_json, char** out, size_t* out_len);
/* scope_json: {"kind": "any" | "global_only" | "same_subnet" | "tenant" | "tenants" | "region" |
 * "regions", "tenant", "tenants", "region", "regions"}. */
VYX_API int32_t vyx_mesh_find_nodes_scoped(VyxMeshHandle* handle, const char* filter_json, const char* scope_json,
                                           char** out, size_t* out_len);
/* The best match of a requirement {"filter", "prefer_more_memory", "prefer_more_vram",
 * "prefer_faster_inference", "prefer_loaded_models"} (weights clamped to 0..1; ties go to the
 * lowest id): *out_found 1 and *out_node_id, or *out_found 0 with *out_node_id untouched. */
VYX_API int32_t vyx_mesh_find_best_node(VyxMeshHandle* handle, const char* requirement_json, uint64_t* out_node_id,
                                        int32_t* out_found);
VYX_API int32_t vyx_mesh_find_best_node_scoped(VyxMeshHandle* handle, const char* requirement_json,
                                               const char* scope_json, uint64_t* out_node_id, int32_t* out_found);

/* The node's NAT class: "unknown", "open", "cone" or "symmetric". */
VYX_API int32_t vyx_mesh_nat_type(VyxMeshHandle* handle, char** out, size_t* out_len);
/* The class a peer announces; "unknown" for a peer not known. */
VYX_API int32_t vyx_mesh_peer_nat_type(VyxMeshHandle* handle, uint64_t peer_node_id, char** out, size_t* out_len);
/* The node's reflexive (public) address, "" when none is known. */
VYX_API int32_t vyx_mesh_reflex_addr(VyxMeshHandle* handle, char** out, size_t* out_len);
/* This node's address as the peer observes it; VYX_ERR_REFLEX_TIMEOUT when it does not answer. */
VYX_API int32_t vyx_mesh_probe_reflex(VyxMeshHandle* handle, uint64_t peer_node_id, char** out, size_t* out_len);
/* One classification sweep (nothing with fewer than two peers or under an override). */
VYX_API int32_t vyx_mesh_reclassify_nat(VyxMeshHandle* handle);
/* Pins the reflexive address (class open, sweeps skipped) until it is cleared; the clear sets
 * the class back to unknown. */
VYX_API int32_t vyx_mesh_set_reflex_override(VyxMeshHandle* handle, const char* external);
VYX_API int32_t vyx_mesh_clear_reflex_override(VyxMeshHandle* handle);
/* Each out pointer may be NULL. */
VYX_API int32_t vyx_mesh_traversal_stats(VyxMeshHandle* handle, uint64_t* out_attempted, uint64_t* out_succeeded,
                                         uint64_t* out_relay_fallbacks);
VYX_API int32_t vyx_mesh_traversal_stats_v2(VyxMeshHandle* handle, VyxTraversalStats* out);
/* A session with a peer named by node id and key only: a handshake to the address it
 * announces, a hole punch introduced by the coordinator, or relayed through it, by the NAT
 * classes of both nodes. The _auto form picks a coordinator itself when the pair needs one
 * (VYX_ERR_RENDEZVOUS_NO_RELAY when no node can). */
VYX_API int32_t vyx_mesh_connect_direct(VyxMeshHandle* handle, uint64_t peer_node_id, const char* peer_public_key_hex,
                                        uint64_t coordinator);
VYX_API int32_t vyx_mesh_connect_direct_auto(VyxMeshHandle* handle, uint64_t peer_node_id,
                                             const char* peer_public_key_hex);

/* ---- islands ------------------------------------------------------------------------------ */

/* An island is a group of compute units a node hosts and publishes, signed, to its own fold
 * and its direct peers. Records and reservations are published without a lifetime: every fold
 * keeps one 30 s, so a host publishes, and a holder reserves, again within that time.
 *
 * Publishes this node's island {"id" (required), "units", "capabilities", "load",
 * "p50_latency_us"} (or the array of those values), its host always this node; units are
 * sorted and kept once. *out_sent (may be NULL) is the number of peers it went to. A load that
 * is not a finite 32-bit number is VYX_ERR_ISLAND_INPUT before anything is signed; a record the
 * node's own fold refuses (the id is held by another host), or one whose signed form is longer
 * than a message in pieces carries, is kept and sent nowhere and answers VYX_ERR_ISLAND_REFUSED;
 * one kept under this node's own newer publication is no refusal. Past one packet the record goes
 * in pieces to the peers that take them; a peer that takes none is not counted. */
VYX_API int32_t vyx_mesh_publish_island_topology(VyxMeshHandle* handle, const char* record_json, uint64_t* out_sent);
/* Reserves an island for this node until until_unix_us (wall-clock microseconds), or releases
 * one it holds: *out_outcome 0 won, 1 lost. A reservation is won only after its settle window
 * (half a second) with this node still the holder in its fold; every fold applies the one
 * conflict rule to competing claims, and each node hands a reservation its fold took on to its
 * other peers, so the folds of the mesh agree; a claim on an island held unknown to this node is
 * answered inside the window by a peer whose fold holds the holder's claim (lost). Reserving
 * an island this node holds again is a renewal and is won. A release is lost, with nothing
 * sent, unless this node holds the island. A node that shuts down meanwhile (also inside the
 * settle window) answers VYX_ERR_CLOSING: a claim already sent is never renewed, and every
 * fold drops it 30 s after it arrived. */
VYX_API int32_t vyx_mesh_reserve_island(VyxMeshHandle* handle, uint64_t island_id, uint64_t until_unix_us,
                                        int32_t* out_outcome);
VYX_API int32_t vyx_mesh_release_island(VyxMeshHandle* handle, uint64_t island_id, int32_t* out_outcome);
/* The islands that meet gang criteria {"tags_all", "tags_any", "tag_groups_all", "region",
 * "min_units", "max_load", "max_p50_latency_us", "require_all", "require_any", "selection"
 * ("least_loaded" default, "pack", "load_band", "lowest_id"), "load_band_target",
 * "prefer_capability"} (or the array of those values), best first: *out_count is the number
 * of matches, of which the first min(capacity, count) go to out_ids (may be NULL). A local
 * read that never waits. */
VYX_API int32_t vyx_mesh_match_islands(VyxMeshHandle* handle, const char* criteria_json, uint64_t* out_ids,
                                       size_t capacity, size_t* out_count);
/* Reserves the matching islands best first until one is won: *out_found 1 and *out_island_id,
 * or 0 and 0 (both set to 0 first, whatever the result). Islands this node already holds with
 * an end time still to come are skipped, and the claims on one node run one at a time, so two
 * claims never both win one island. VYX_ERR_CLOSING when the node shuts down first. */
VYX_API int32_t vyx_mesh_claim_island(VyxMeshHandle* handle, const char* criteria_json, uint64_t until_unix_us,
                                      int32_t* out_found, uint64_t* out_island_id);

/* ---- discovery clients -------------------------------------------------------------------- */

/* Clients of two services of remote nodes, made from a mesh handle: the aggregator registry
 * ("aggregator.registry": list, spawn and unregister aggregator groups) and the fold query
 * ("fold.query": a node's fold summaries of one kind, through a cache of the client's own).
 * A client keeps its own reference to the node, so it works on after the mesh handle is freed;
 * a client of a freed mesh handle cannot be made (NULL).
 *
 * The remote calls block the calling thread on the library's interface runtime until the
 * answer arrives or the client's deadline passes (3 s unless set; a count too large to add to
 * the clock means no limit); called from a thread inside an asynchronous runtime of the
 * library they end the process. They write a VYX_CLIENT_* code into out_code: list and the
 * queries need it (with NULL they return NULL and send nothing), spawn and unregister take
 * NULL. A failure (codes 1 to 11) is kept as the handle's last error detail; a bad call (99)
 * and a success leave the detail as it was. Handles are opaque tokens: a freed one answers 99,
 * NULL or -1 from then on, and its free waits for short calls inside it, not for remote calls
 * under way, which finish on their own copy of the client. JSON results are compact and
 * released with vyx_free_string:
 *   group:   {"name":"g","group_seed_fingerprint_hex":"0102030405060708","replicas":[
 *             {"generation":1,"healthy":true,"diagnostic":null,"placement_node_id":7}]}
 *   summary: {"fold_kind":1,"source_subnet":"global","generation":4,"buckets":[
 *             {"name":"gpu","count":3}]} */

typedef struct VyxRegistryClientHandle VyxRegistryClientHandle;
typedef struct VyxFoldQueryClientHandle VyxFoldQueryClientHandle;

VYX_API VyxRegistryClientHandle* vyx_registry_client_new(VyxMeshHandle* mesh);
/* A second free, and a free of NULL, do nothing. */
VYX_API void vyx_registry_client_free(VyxRegistryClientHandle* client);
/* 0 restores 3 s; applies to the calls that start afterwards. */
VYX_API void vyx_registry_client_set_deadline(VyxRegistryClientHandle* client, uint64_t millis);
/* A JSON array of the groups the target runs ("[]" for none). */
VYX_API char* vyx_registry_client_list(VyxRegistryClientHandle* client, uint64_t target_node_id, int32_t* out_code);
/* The new group; the target alone judges the names and the count. */
VYX_API char* vyx_registry_client_spawn(VyxRegistryClientHandle* client, uint64_t target_node_id,
                                        const char* template_name, const char* group_name, uint8_t replica_count,
                                        int32_t* out_code);
/* 1 when the target removed a group of that name, 0 when it had none, -1 on failure. */
VYX_API int32_t vyx_registry_client_unregister(VyxRegistryClientHandle* client, uint64_t target_node_id,
                                               const char* group_name, int32_t* out_code);
/* A copy of the text of the handle's latest failure, or NULL (none yet, or a freed handle). */
VYX_API char* vyx_registry_last_error_detail(VyxRegistryClientHandle* client);

VYX_API VyxFoldQueryClientHandle* vyx_fold_query_client_new(VyxMeshHandle* mesh);
VYX_API void vyx_fold_query_client_free(VyxFoldQueryClientHandle* client);
VYX_API void vyx_fold_query_client_set_deadline(VyxFoldQueryClientHandle* client, uint64_t millis);
/* How long an answer of query_latest is served from the cache (5 s unless set); 0 switches the
 * cache off, leaving its entries in place. */
VYX_API void vyx_fold_query_client_set_ttl(VyxFoldQueryClientHandle* client, uint64_t millis);
/* A JSON array of the target's latest summaries of the kind, from the cache while the answer
 * for (target, kind) is younger than the time-to-live; a failure leaves the cache as it was. */
VYX_API char* vyx_fold_query_client_query_latest(VyxFoldQueryClientHandle* client, uint64_t target_node_id,
                                                 uint16_t kind, int32_t* out_code);
/* The target summarises the kind afresh; the cache is neither read nor written. */
VYX_API char* vyx_fold_query_client_query_summarize_now(VyxFoldQueryClientHandle* client, uint64_t target_node_id,
                                                        uint16_t kind, int32_t* out_code);
/* Empty the cache, or drop the answers of one target for every kind. */
VYX_API void vyx_fold_query_client_invalidate_cache(VyxFoldQueryClientHandle* client);
VYX_API void vyx_fold_query_client_invalidate_target(VyxFoldQueryClientHandle* client, uint64_t target_node_id);
VYX_API char* vyx_fold_query_last_error_detail(VyxFoldQueryClientHandle* client);

/* ---- logs --------------------------------------------------------------------------------- */

/* Results: the codes of every family and of the logs (above). Handles are released with their
 * _free, which waits (1 ms sleeps, at most 5 s) for calls still inside and then drops the
 * handle's reference; the shell stays allocated and answers VYX_ERR_CLOSING from then on, so a
 * free racing calls on other threads is safe. The free of a tail, watch or model first ends
 * the waits inside it (a next, a wait for a seq or token), which answer VYX_ERR_CLOSING. A
 * VYX_ERR_LOG of an open, an append, a sync or a close leaves vyx_last_error saying why. _close
 * stops a file or model for every holder and keeps the handle. In a child made by fork() the
 * log, model and blob store handles made before the fork answer VYX_ERR_CLOSING (the blob
 * store's VYX_ERR_NULL), vyx_last_error naming the fork: what is behind them stays the parent's.
 * JSON results are released with vyx_free_string. */

typedef struct VyxRezazHandle VyxRezazHandle;           /* a log manager */
typedef struct VyxRezazFileHandle VyxRezazFileHandle;   /* one channel's log file */
typedef struct VyxRezazTailHandle VyxRezazTailHandle;   /* a live tail of a file */

/* persistent_dir NULL (or not UTF-8): the manager keeps files in memory only. Never NULL. */
VYX_API VyxRezazHandle* vyx_rezaz_new(const char* persistent_dir);
VYX_API void vyx_rezaz_free(VyxRezazHandle* rezaz);
/* Gives back every log the manager opened: a log no other manager of the process has open is
 * synced and closed, and its directory is free for other processes at once (one that another
 * manager shares stays open for it). Later opens on the manager answer VYX_ERR_LOG. Idempotent;
 * VYX_ERR_LOG when a log could not be synced. Close the bundles and models on it first. */
VYX_API int32_t vyx_rezaz_close(VyxRezazHandle* rezaz);
/* config_json (may be NULL): {"persistent", "fsync_every_n", "fsync_interval_ms",
 * "retention_max_events", "retention_max_bytes", "retention_max_age_ms", "replication"}; a
 * replicated file is refused with VYX_ERR_LOG while its manager does not replicate. A second open
 * of a channel returns a new handle on the same file. */
VYX_API int32_t vyx_rezaz_open_file(VyxRezazHandle* rezaz, const char* channel, const char* config_json,
                                    VyxRezazFileHandle** out_file);
/* VYX_OK once the event is in the file (on disk as the fsync policy says). On a replicated
 * channel that is the leader's own log only: if the leader is lost before a follower holds the
 * event, it may be lost with it and another event take its seq. vyx_rezaz_wait_replicated waits
 * until a quorum holds it, after which it survives the leader's loss. */
VYX_API int32_t vyx_rezaz_file_append(VyxRezazFileHandle* file, const uint8_t* payload, size_t len,
                                      uint64_t* out_seq);
/* The number of events the file retains; 0 for a NULL or closing handle. */
VYX_API uint64_t vyx_rezaz_file_len(VyxRezazFileHandle* file);
/* A JSON array of {"seq", "payload_hex", "checksum", "is_inline"} for start <= seq < end. */
VYX_API int32_t vyx_rezaz_file_read_range(VyxRezazFileHandle* file, uint64_t start, uint64_t end, char** out_json,
                                          size_t* out_len);
VYX_API int32_t vyx_rezaz_file_sync(VyxRezazFileHandle* file);
VYX_API int32_t vyx_rezaz_file_close(VyxRezazFileHandle* file);
VYX_API void vyx_rezaz_file_free(VyxRezazFileHandle* file);
VYX_API int32_t vyx_rezaz_file_tail(VyxRezazFileHandle* file, uint64_t from_seq, VyxRezazTailHandle** out_tail);
/* Blocks (timeout_ms 0: without a limit) for the next event as one JSON object: VYX_OK,
 * VYX_TIMED_OUT, VYX_STREAM_ENDED (the file closed), or VYX_ERR_LOG once for a tail that fell
 * (or started) more than 1024 events behind, vyx_last_error "tail subscriber lagged; stream
 * disconnected"; VYX_ERR_CLOSING once the tail is freed, also for a next that
 * waits in it at the free (the free ends the wait). Must not be called from a thread of a
 * library runtime. */
VYX_API int32_t vyx_rezaz_tail_next(VyxRezazTailHandle* tail, uint32_t timeout_ms, char** out_json, size_t* out_len);
VYX_API void vyx_rezaz_tail_free(VyxRezazTailHandle* tail);
/* The mesh switches take the mesh cell they are given in every outcome (VYX_ERR_NULL and
 * VYX_ERR_CLOSING included). Replication binds the manager to the cell's node; a later call
 * keeps the first node. The greedy configuration (NULL: every default) is a JSON object with
 * scopes, proximity_max_rtt_ms, per_channel_cap_bytes, total_cap_bytes,
 * bandwidth_budget_fraction, nic_peak_bytes_per_s, observer_inflight_cap (0 taken as 1),
 * intent_match and colocation_policy; an unknown keyword or a value the cache refuses gives
 * VYX_ERR_LOG, and an installed cache is kept unchanged. The gravity configuration (enabled,
 * tick_interval_ms, emit_threshold_ratio, decay_half_life_secs, normalization_reference_rate)
 * needs the greedy cache; an invalid policy, a zero tick or no cache gives VYX_ERR_LOG, and a
 * second enable restarts the tick with fresh heat. Disabling is always VYX_OK. The reads report
 * 0 and "" while the feature is off; the texts are freed with vyx_free_string. */
VYX_API int32_t vyx_rezaz_enable_replication(VyxRezazHandle* rezaz, VyxMeshArcOwned* mesh);
VYX_API int32_t vyx_rezaz_enable_greedy_dorozivod(VyxRezazHandle* rezaz, VyxMeshArcOwned* mesh, const char* config_json);
VYX_API int32_t vyx_rezaz_disable_greedy_dorozivod(VyxRezazHandle* rezaz);
VYX_API int32_t vyx_rezaz_enable_gravity_for_greedy(VyxRezazHandle* rezaz, VyxMeshArcOwned* mesh,
                                                    const char* config_json);
VYX_API int32_t vyx_rezaz_disable_gravity_for_greedy(VyxRezazHandle* rezaz);
VYX_API uint64_t vyx_rezaz_greedy_cached_channel_count(VyxRezazHandle* rezaz);
VYX_API char* vyx_rezaz_greedy_prometheus_text(VyxRezazHandle* rezaz);
/* A channel whose log parted from its leader's adds one line at the end of the text:
 * dorozivod_replication_diverged_at_seq{channel="..."} <seq>. */
VYX_API char* vyx_rezaz_replication_prometheus_text(VyxRezazHandle* rezaz);
VYX_API uint64_t vyx_rezaz_replication_runtime_count(VyxRezazHandle* rezaz);
/* On the leader that took the append at seq of the replicated channel, blocks until a quorum of
 * the placement holds it (a majority of its pinned nodes, the leader among them; on disk for a
 * persistent file): VYX_OK, or VYX_TIMED_OUT once timeout_ms ran out first (0: answers at once).
 * On another node the wait ends once that node holds the event. VYX_ERR_LOG when the channel is
 * not replicated here or its placement names no peers. Must not be called from a thread of a
 * library runtime. */
VYX_API int32_t vyx_rezaz_wait_replicated(VyxRezazHandle* rezaz, const char* channel, uint64_t seq,
                                          uint32_t timeout_ms);
/* The replication state of a channel as one JSON object: {"role" ("leader", "follower",
 * "candidate" or "idle"; "leader" once it takes appends, a new leader reporting "candidate" for
 * its first liveness window), "next_seq" (of the local log), "replicated_through" (on the leader, the
 * seq below which a quorum holds every event; elsewhere, below which this node holds the
 * leader's log), "diverged_at" (null, or the seq where this node's log parts from its leader's:
 * the channel stopped replicating and readers are served only the events below it)}.
 * VYX_ERR_LOG when the channel is not replicated here. */
VYX_API int32_t vyx_rezaz_replication_state(VyxRezazHandle* rezaz, const char* channel, char** out_json,
                                            size_t* out_len);

/* ---- models and the database bundle ------------------------------------------------------- */

/* Opening a model, the waits and a watch's next block on the library's runtime (and end the
 * process when called from one of its threads); the other functions never block. */

typedef struct VyxTasksAdapterHandle VyxTasksAdapterHandle;
typedef struct VyxMemoriesAdapterHandle VyxMemoriesAdapterHandle;
typedef struct VyxWorkflowAdapterHandle VyxWorkflowAdapterHandle;
typedef struct VyxWatchHandle VyxWatchHandle;
typedef struct VyxDbHandle VyxDbHandle;
typedef struct VyxTriggerEngineHandle VyxTriggerEngineHandle;
typedef struct VyxShardGroupHandle VyxShardGroupHandle;

typedef struct VyxWorkflowStatusCounts {
  uint64_t submitted, running, waiting, blocked, done, failed;
} VyxWorkflowStatusCounts;

/* persistent: non-zero keeps the model's file on disk. Returns once the log as it stands has
 * been folded. A channel the manager already replicates is opened as it stands, under its own
 * replication options (as every model and bundle open does). */
VYX_API int32_t vyx_tasks_adapter_open(VyxRezazHandle* rezaz, uint64_t origin_hash, int persistent,
                                       VyxTasksAdapterHandle** out);
VYX_API int32_t vyx_memories_adapter_open(VyxRezazHandle* rezaz, uint64_t origin_hash, int persistent,
                                          VyxMemoriesAdapterHandle** out);
VYX_API int32_t vyx_workflow_adapter_open(VyxRezazHandle* rezaz, uint64_t origin_hash, int persistent,
                                          VyxWorkflowAdapterHandle** out);
VYX_API int32_t vyx_workflow_open_from_snapshot(VyxRezazHandle* rezaz, uint64_t origin_hash, int persistent,
                                                const uint8_t* state, size_t state_len, uint64_t last_seq,
                                                int has_last_seq, VyxWorkflowAdapterHandle** out);
/* Stops the model for every holder (idempotent) and returns once its fold has let go of its log,
 * so that once the last handle on the log is freed (the manager's too, without vyx_rezaz_close)
 * its directory is free for other processes as that free returns. */
VYX_API int32_t vyx_tasks_adapter_close(VyxTasksAdapterHandle* adapter);
VYX_API int32_t vyx_memories_adapter_close(VyxMemoriesAdapterHandle* adapter);
VYX_API void vyx_tasks_adapter_free(VyxTasksAdapterHandle* adapter);
VYX_API void vyx_memories_adapter_free(VyxMemoriesAdapterHandle* adapter);
VYX_API void vyx_workflow_adapter_free(VyxWorkflowAdapterHandle* adapter);

/* VYX_OK once the fold has handled `seq`; VYX_TIMED_OUT after timeout_ms (0: no limit);
 * VYX_ERR_FOLD_STOPPED when the adapter closed first; VYX_ERR_CLOSING when the handle is freed
 * first (the free ends this wait and the token waits below). */
VYX_API int32_t vyx_tasks_wait_for_seq(VyxTasksAdapterHandle* adapter, uint64_t seq, uint32_t timeout_ms);
VYX_API int32_t vyx_memories_wait_for_seq(VyxMemoriesAdapterHandle* adapter, uint64_t seq, uint32_t timeout_ms);
VYX_API int32_t vyx_workflow_wait_for_seq(VyxWorkflowAdapterHandle* adapter, uint64_t seq, uint32_t timeout_ms);
/* Read-your-writes: the write (origin_hash, seq) applied. timeout_ms 0 is a poll that never
 * waits (VYX_TIMED_OUT when not yet applied). */
VYX_API int32_t vyx_tasks_wait_for_token(VyxTasksAdapterHandle* adapter, uint64_t origin_hash, uint64_t seq,
                                         uint32_t timeout_ms);
VYX_API int32_t vyx_memories_wait_for_token(VyxMemoriesAdapterHandle* adapter, uint64_t origin_hash, uint64_t seq,
                                            uint32_t timeout_ms);

/* Writes store the log seq of their event through out_seq. */
VYX_API int32_t vyx_tasks_create(VyxTasksAdapterHandle* adapter, uint64_t id, const char* title, uint64_t now_ns,
                                 uint64_t* out_seq);
VYX_API int32_t vyx_tasks_rename(VyxTasksAdapterHandle* adapter, uint64_t id, const char* new_title, uint64_t now_ns,
                                 uint64_t* out_seq);
VYX_API int32_t vyx_tasks_complete(VyxTasksAdapterHandle* adapter, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
VYX_API int32_t vyx_tasks_delete(VyxTasksAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
/* filter_json (may be NULL): {"status", "title_contains", "created_after_ns", "created_before_ns",
 * "updated_after_ns", "updated_before_ns", "order_by", "limit"}; the result is a JSON array of
 * {"id", "title", "status", "created_ns", "updated_ns"}. */
VYX_API int32_t vyx_tasks_list(VyxTasksAdapterHandle* adapter, const char* filter_json, char** out_json,
                               size_t* out_len);
/* The current list (ordered by id unless the filter says otherwise) and a watch of later lists. */
VYX_API int32_t vyx_tasks_snapshot_and_watch(VyxTasksAdapterHandle* adapter, const char* filter_json, char** out_json,
                                             size_t* out_len, VyxWatchHandle** out_watch);
/* input_json: {"id", "content", "tags", "source", "now_ns"}. */
VYX_API int32_t vyx_memories_store(VyxMemoriesAdapterHandle* adapter, const char* input_json, uint64_t* out_seq);
/* input_json: {"id", "tags", "now_ns"}. */
VYX_API int32_t vyx_memories_retag(VyxMemoriesAdapterHandle* adapter, const char* input_json, uint64_t* out_seq);
VYX_API int32_t vyx_memories_pin(VyxMemoriesAdapterHandle* adapter, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
VYX_API int32_t vyx_memories_unpin(VyxMemoriesAdapterHandle* adapter, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
VYX_API int32_t vyx_memories_delete(VyxMemoriesAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
/* filter_json (may be NULL): {"source", "content_contains", "tag", "any_tag", "all_tags",
 * "pinned", the four time bounds, "order_by", "limit"}; the result is a JSON array of {"id",
 * "content", "tags", "source", "created_ns", "updated_ns", "pinned"}. */
VYX_API int32_t vyx_memories_list(VyxMemoriesAdapterHandle* adapter, const char* filter_json, char** out_json,
                                  size_t* out_len);
VYX_API int32_t vyx_memories_snapshot_and_watch(VyxMemoriesAdapterHandle* adapter, const char* filter_json,
                                                char** out_json, size_t* out_len, VyxWatchHandle** out_watch);
/* The next whole list of a watch: VYX_OK, VYX_TIMED_OUT, or VYX_STREAM_ENDED (also once its
 * adapter closed); VYX_ERR_CLOSING once the watch is freed, also for a next that waits in it at
 * the free (the free ends the wait). The three names are one function. */
VYX_API int32_t vyx_watch_next(VyxWatchHandle* watch, uint32_t timeout_ms, char** out_json, size_t* out_len);
VYX_API int32_t vyx_tasks_watch_next(VyxWatchHandle* watch, uint32_t timeout_ms, char** out_json, size_t* out_len);
VYX_API int32_t vyx_memories_watch_next(VyxWatchHandle* watch, uint32_t timeout_ms, char** out_json, size_t* out_len);
VYX_API void vyx_tasks_watch_free(VyxWatchHandle* watch);
VYX_API void vyx_memories_watch_free(VyxWatchHandle* watch);

/* config_json: {"origin_hash" (required), "persistent", "with_tasks", "with_memories"}. */
VYX_API int32_t vyx_vyxdb_open(VyxRezazHandle* rezaz, const char* config_json, VyxDbHandle** out);
/* bundle_len 0 (bundle may then be NULL) is no snapshot: the models open as vyx_vyxdb_open
 * opens them. */
VYX_API int32_t vyx_vyxdb_open_from_snapshot(VyxRezazHandle* rezaz, const char* config_json, const uint8_t* bundle,
                                             size_t bundle_len, VyxDbHandle** out);
/* The bundle of every included model, released with vyx_vyxdb_free_bundle. */
VYX_API int32_t vyx_vyxdb_snapshot(VyxDbHandle* db, uint8_t** out_bytes, size_t* out_len);
VYX_API void vyx_vyxdb_free_bundle(uint8_t* bytes, size_t len);
/* A new handle on the bundle's model (released with its own _free); VYX_ERR_VYXDB when the
 * bundle does not include it. */
VYX_API int32_t vyx_vyxdb_tasks(VyxDbHandle* db, VyxTasksAdapterHandle** out);
VYX_API int32_t vyx_vyxdb_memories(VyxDbHandle* db, VyxMemoriesAdapterHandle** out);
/* Closes the bundle's models (idempotent) as the adapters' close does; their logs stay with the
 * manager the bundle was opened on until vyx_rezaz_close gives them back, or the last handle on
 * them is freed. */
VYX_API int32_t vyx_vyxdb_close(VyxDbHandle* db);
VYX_API void vyx_vyxdb_free(VyxDbHandle* db);

VYX_API int32_t vyx_workflow_submit(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
VYX_API int32_t vyx_workflow_start(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
VYX_API int32_t vyx_workflow_wait(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
VYX_API int32_t vyx_workflow_block(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
VYX_API int32_t vyx_workflow_complete(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
VYX_API int32_t vyx_workflow_fail(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
VYX_API int32_t vyx_workflow_advance(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
VYX_API int32_t vyx_workflow_retry(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
VYX_API int32_t vyx_workflow_delete(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
VYX_API int32_t vyx_workflow_request_cancel(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
VYX_API int32_t vyx_workflow_link(VyxWorkflowAdapterHandle* adapter, uint64_t parent, uint64_t child,
                                  uint64_t* out_seq);
/* out_status: 0 submitted, 1 running, 2 waiting, 3 blocked, 4 done, 5 failed. */
VYX_API int32_t vyx_workflow_get(VyxWorkflowAdapterHandle* adapter, uint64_t id, int* out_found, uint32_t* out_step,
                                 int* out_status, uint32_t* out_attempts);
VYX_API int32_t vyx_workflow_is_cancel_requested(VyxWorkflowAdapterHandle* adapter, uint64_t id, int* out_flag);
/* The id and its descendants, breadth first: up to capacity into ids; out_count is their number. */
VYX_API int32_t vyx_workflow_subtree(VyxWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* ids, size_t capacity,
                                     size_t* out_count);
/* The state bytes go into `bytes` when capacity holds them all (out_len is their length either
 * way; call with NULL first to learn it), with the last folded seq when there is one. */
VYX_API int32_t vyx_workflow_snapshot(VyxWorkflowAdapterHandle* adapter, uint8_t* bytes, size_t capacity,
                                      size_t* out_len, uint64_t* out_last_seq, int* out_has_last_seq);
VYX_API int32_t vyx_workflow_status_counts(VyxWorkflowAdapterHandle* adapter, VyxWorkflowStatusCounts* out);
/* Submits every shard (linked under the parent when set). VYX_ERR_MODEL on a writer's error, with
 * vyx_last_error naming the shard it stopped at ("... (at shard 7, index 2 of 5: the shards before it
 * were submitted)"): a caller resumes from there. */
VYX_API int32_t vyx_workflow_fan_out(VyxWorkflowAdapterHandle* adapter, VyxShardGroupHandle* group, uint64_t* out_seq);
/* out_kind: 0 submitted (out_seq set), 1 already submitted, 2 pending, 3 failed (the failed ids
 * into `failed`, up to capacity; out_count their number). */
VYX_API int32_t vyx_workflow_try_join(VyxWorkflowAdapterHandle* adapter, VyxShardGroupHandle* group, int* out_kind,
                                      uint64_t* out_seq, uint64_t* failed, size_t capacity, size_t* out_count);

/* Trigger engines and shard groups are released by their free as the other handles of this
 * family are: a later call (a second free included) answers VYX_ERR_CLOSING. Action kinds:
 * 0 submit, 1 start. The fired actions go into kinds/ids up to capacity; out_count is their
 * number, always the full one: actions past the capacity (all of them when both arrays are
 * NULL) fire, are disarmed and are reported only by the count. A host that must not lose actions
 * passes a capacity of at least vyx_trigger_armed_count. A shard group of more ids than
 * PTRDIFF_MAX bytes hold is VYX_ERR_INVALID. */
VYX_API int32_t vyx_trigger_engine_new(VyxWorkflowAdapterHandle* adapter, VyxTriggerEngineHandle** out);
VYX_API void vyx_trigger_engine_free(VyxTriggerEngineHandle* engine);
VYX_API int32_t vyx_trigger_arm_after_task(VyxTriggerEngineHandle* engine, uint64_t task, uint32_t action_kind,
                                           uint64_t action_id);
VYX_API int32_t vyx_trigger_arm_after_terminal(VyxTriggerEngineHandle* engine, uint64_t task, uint32_t action_kind,
                                               uint64_t action_id);
VYX_API int32_t vyx_trigger_arm_at_tick(VyxTriggerEngineHandle* engine, uint64_t tick, uint32_t action_kind,
                                        uint64_t action_id);
VYX_API int32_t vyx_trigger_arm_if_result(VyxTriggerEngineHandle* engine, uint64_t task, const char* key,
                                          const char* value, uint32_t action_kind, uint64_t action_id);
VYX_API int32_t vyx_trigger_record_result(VyxTriggerEngineHandle* engine, uint64_t task, const char* key,
                                          const char* value);
VYX_API int32_t vyx_trigger_armed_count(VyxTriggerEngineHandle* engine, size_t* out_count);
VYX_API int32_t vyx_trigger_on_task_change(VyxTriggerEngineHandle* engine, uint64_t task, uint64_t tick,
                                           uint32_t* kinds, uint64_t* ids, size_t capacity, size_t* out_count);
VYX_API int32_t vyx_trigger_on_tick(VyxTriggerEngineHandle* engine, uint64_t now, uint32_t* kinds, uint64_t* ids,
                                    size_t capacity, size_t* out_count);
VYX_API int32_t vyx_shard_group_new(const uint64_t* shards, size_t count, uint64_t reduce, VyxShardGroupHandle** out);
VYX_API void vyx_shard_group_free(VyxShardGroupHandle* group);

/* ---- blobs and directories ---------------------------------------------------------------- */

/* Blob payloads go through the process-wide blob adapter registry (shared with the Python module
 * and every other user in the process). vyx_blob_publish stores a payload and hands back its
 * encoded BlobRef; vyx_blob_resolve turns a BlobRef back into the verified payload and gives
 * other bytes back unchanged. Byte buffers the library hands out are released with
 * vyx_blob_free_buffer (the same function as vyx_free_bytes and vyx_transport_free_buffer).
 * Blocking calls must not be made from a thread of a library runtime (a host callback included):
 * that ends the process with a "FATAL: blob FFI called from inside a" line. */

/* A blob store the host implements. Every callback gets user_data first and the Small
 * reference's URI, 32-byte hash and declared size (valid only during the call); 0 is success,
 * -110, -113 and -116 come back from publish and resolve as those codes, any other value as
 * VYX_ERR_BLOB_BACKEND. A buffer fetch or fetch_range hands out with 0 is copied and then given
 * to free_buffer at once; after a non-zero code it stays the host's. Callbacks run on library
 * threads, several at a time, and may still run after the adapter was unregistered. A callback
 * may call the functions that do not wait (unregister its own adapter, append to a log, free a
 * mesh or log handle); one that waits, of any family, ends the process with that family's
 * FATAL line ("FATAL: blob FFI ...", "FATAL: mesh FFI ...", "FATAL: zuzove FFI ..."). */
typedef struct VyxBlobCallbacks {
  int32_t (*store)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size, const uint8_t* data,
                   size_t len);
  int32_t (*fetch)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size, uint8_t** out,
                   size_t* out_len);
  int32_t (*fetch_range)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size, uint64_t start,
                         uint64_t end, uint8_t** out, size_t* out_len);
  int32_t (*exists)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size, int32_t* out_held);
  void (*free_buffer)(void* user_data, uint8_t* ptr, size_t len);
} VyxBlobCallbacks;

/* The root is neither checked nor created; the adapter takes only "file:" URIs. */
VYX_API int32_t vyx_blob_register_fs_adapter(const char* adapter_id, const char* root);
/* The table is copied; all five pointers must be set. */
VYX_API int32_t vyx_blob_register_callback_adapter(const char* adapter_id, const VyxBlobCallbacks* callbacks,
                                                   void* user_data);
/* 1 removed / registered, 0 not. */
VYX_API int32_t vyx_blob_unregister_adapter(const char* adapter_id);
VYX_API int32_t vyx_blob_adapter_registered(const char* adapter_id);
VYX_API int32_t vyx_blob_publish(const char* adapter_id, const char* uri, const uint8_t* data, size_t len,
                                 uint8_t** out, size_t* out_len);
VYX_API int32_t vyx_blob_resolve(const char* adapter_id, const uint8_t* blob_ref, size_t len, uint8_t** out,
                                 size_t* out_len);
VYX_API void vyx_blob_free_buffer(uint8_t* ptr, size_t len);
VYX_API void vyx_transport_free_buffer(uint8_t* ptr, size_t len);

/* A content-addressed store whose chunks are log files of a log manager; not entered in the
 * registry. A NULL or closing handle answers VYX_ERR_NULL (NULL for the texts). The overflow
 * document is {"enabled", "high_water_ratio", "low_water_ratio", "max_pushes_per_tick", "scope",
 * "tick_interval_ms"} (any subset; or an array in that order); the settings are held for the
 * overflow machinery and act on nothing else. _free waits (at most 5 s) for calls inside; the
 * handle record is never deallocated, so a late call answers VYX_ERR_NULL. */
typedef struct VyxMeshBlobAdapterHandle VyxMeshBlobAdapterHandle;
VYX_API VyxMeshBlobAdapterHandle* vyx_mesh_blob_adapter_new(VyxRezazHandle* rezaz, const char* adapter_id,
                                                            int persistent, const char* overflow_json);
VYX_API int32_t vyx_mesh_blob_adapter_store(VyxMeshBlobAdapterHandle* adapter, const uint8_t* blob_ref,
                                            size_t ref_len, const uint8_t* data, size_t data_len);
VYX_API int32_t vyx_mesh_blob_adapter_fetch(VyxMeshBlobAdapterHandle* adapter, const uint8_t* blob_ref,
                                            size_t ref_len, uint8_t** out, size_t* out_len);
VYX_API int32_t vyx_mesh_blob_adapter_exists(VyxMeshBlobAdapterHandle* adapter, const uint8_t* blob_ref,
                                             size_t ref_len, int32_t* out_held);
VYX_API int32_t vyx_mesh_blob_adapter_overflow_active(VyxMeshBlobAdapterHandle* adapter);
VYX_API int32_t vyx_mesh_blob_adapter_overflow_enabled(VyxMeshBlobAdapterHandle* adapter);
VYX_API int32_t vyx_mesh_blob_adapter_set_overflow_enabled(VyxMeshBlobAdapterHandle* adapter, int enabled);
VYX_API char* vyx_mesh_blob_adapter_overflow_config(VyxMeshBlobAdapterHandle* adapter);
VYX_API int32_t vyx_mesh_blob_adapter_set_overflow_config(VyxMeshBlobAdapterHandle* adapter, const char* json);
VYX_API char* vyx_mesh_blob_adapter_prometheus_text(VyxMeshBlobAdapterHandle* adapter);
VYX_API void vyx_mesh_blob_adapter_free(VyxMeshBlobAdapterHandle* adapter);

/* Transfers between nodes (codes VYX_ERR_XFER_*). A node answers peers' chunk requests, and
 * completes its own fetches, only once vyx_serve_blob_transfer has installed its engine; a later
 * call replaces it. Any peer may fetch any chunk the served adapter holds: nothing asks who is
 * fetching, so serve only an adapter whose content every peer may read. A fetch from a named
 * holder fails once the holder has sent nothing of the chunk for 30 s, or once it is declared
 * failed; the discovered one asks each connected peer in turn, moving on once one has sent
 * nothing of it for 10 s. The node's shutdown ends a fetch at once (VYX_ERR_XFER_OTHER, "blob
 * transfer: node shut down ..."), and so does a free of its handle (VYX_ERR_XFER_CLOSING). A fetch, directory store or directory fetch that fails on the way
 * (not on its arguments) leaves vyx_last_error saying why, naming the holder and the content. */
VYX_API int32_t vyx_serve_blob_transfer(VyxMeshHandle* mesh, VyxMeshBlobAdapterHandle* adapter);
VYX_API int32_t vyx_fetch_blob(VyxMeshHandle* mesh, uint64_t holder_node_id, const uint8_t* hash, uint8_t** out,
                               size_t* out_len);
VYX_API int32_t vyx_fetch_blob_discovered(VyxMeshHandle* mesh, const uint8_t* hash, uint8_t** out, size_t* out_len);
/* Stores a directory tree; *out is the encoded BlobRef of its manifest (the token). */
VYX_API int32_t vyx_store_dir(VyxMeshBlobAdapterHandle* adapter, const char* root, uint8_t** out, size_t* out_len);
/* Rebuilds the tree under dest (swapped in once complete; a dest that exists and is not a
 * directory is refused with VYX_ERR_XFER_IO and left as it is); the counts may be NULL. Like a
 * blob fetch it ends at once on the node's shutdown (VYX_ERR_XFER_OTHER, "dir transfer: node
 * shut down ...") or a free of its handle (VYX_ERR_XFER_CLOSING), its staging tree removed and
 * dest as it was; a fetch already swapping its tree in finishes the swap and reports it. */
VYX_API int32_t vyx_fetch_dir(VyxMeshHandle* mesh, uint64_t source_node_id, const uint8_t* manifest, size_t len,
                              const char* dest, uint64_t* out_files, uint64_t* out_bytes);
/* The manifest as compact JSON: {"version", "entries": [{"path", "kind": {"File": {"mode",
 * "blob"}} | {"Dir": {"mode"}} | {"Symlink": {"target"}}}]}; released with vyx_free_string. */
VYX_API int32_t vyx_dir_manifest_read(VyxMeshHandle* mesh, uint64_t source_node_id, const uint8_t* manifest,
                                      size_t len, char** out_json, size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif /* VYX_VYX_H */
