#pragma once

// Payload dispatch: an event payload is either content (inline) or the frame of a BlobRef that
// points at content kept by an adapter. Publishing stores content and yields the frame;
// resolving yields content, fetched and checked against the reference's digests when the
// payload is a reference.

#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/rt/join_handle.h"
#include "storage/blob/adapter.h"
#include "storage/blob/blob_ref.h"
#include "storage/blob/error.h"

namespace vyx::blob {

// Stores `content` through `adapter` under a Small reference and returns its frame. Content
// above 16 GiB is refused before anything is stored: no Small reference that large decodes.
// `content` must stay valid until the operation completes.
rt::awaitable<BlobResult<Bytes>> publish_blob(std::shared_ptr<BlobAdapter> adapter, std::string uri,
                                              ByteView content);

// The content of `payload`: a copy of it when it is no reference; otherwise the fetched bytes
// after verification. Tree references are refused before any fetch (they need a tree walk).
rt::awaitable<BlobResult<Bytes>> resolve_payload(std::shared_ptr<BlobAdapter> adapter,
                                                 Bytes payload);

// The two operations above in steps, for a caller that runs the adapter's store or fetch
// itself. The reference publish_blob stores `content` under, once its checks pass:
BlobResult<BlobRef> publish_ref(const BlobAdapter& adapter, std::string uri, ByteView content);
// The reference resolve_payload fetches, once its checks pass; nullopt for an inline payload:
BlobResult<std::optional<BlobRef>> resolve_ref(const BlobAdapter& adapter, ByteView payload);
// The check of the bytes fetched for `ref` that resolve_payload makes before it returns them:
BlobResult<void> verify_resolved(const BlobRef& ref, ByteView fetched);

// Checks fetched bytes against a Manifest's chunk digests (Small: nothing to check here; Tree:
// refused, as a flat buffer cannot be verified per chunk).
BlobResult<void> verify_manifest_chunks(const BlobRef& ref, ByteView fetched);

// The scheme of `uri` (its text before the first ':', empty without one) must be one the adapter
// accepts; an adapter that lists none accepts every uri.
BlobResult<void> check_scheme(const BlobAdapter& adapter, const std::string& uri);

}  // namespace vyx::blob
