/*
 * Walks a fixed ladder of tag checks that stops at the first refusal, so the verdict names one
 * reason even when several apply. The node's own tags settle every step up to its greedy scope,
 * and the publisher's tags are parsed only when that scope leaves the answer open. Nothing is kept
 * between calls.
 */
#include "storage/greedy/admission.h"

#include "mesh/capability/storage.h"

namespace vyx::greedy {

using mesh::capability::Tag;
using mesh::capability::TagSet;
using mesh::capability::TaxonomyAxis;
using mesh::capability::TopologyScope;

namespace {

bool has_flag(const TagSet& tags, std::string_view key) {
  for (const Tag& t : tags) {
    if (t.kind() == Tag::Kind::Flag && t.axis() == TaxonomyAxis::Dorozivod && t.key() == key) return true;
  }
  return false;
}

// The prefix is compared with its colon and apart from the rest, so a caller passes the two pieces
// separately.
bool has_reserved(const TagSet& tags, std::string_view prefix, std::string_view rest) {
  for (const Tag& t : tags) {
    if (t.kind() == Tag::Kind::Reserved && t.prefix() == prefix && t.rest() == rest) return true;
  }
  return false;
}

// The publisher's gravity scope: mesh unless a valid one is named.
TopologyScope gravity_scope(const TagSet& tags) {
  // A value that does not parse leaves the scope found so far, and of several valid ones the last
  // in iteration order wins.
  TopologyScope scope = TopologyScope::Veva;
  for (const Tag& t : tags) {
    if (t.kind() == Tag::Kind::KeyValue && t.axis() == TaxonomyAxis::Dorozivod && t.key() == "gravity.scope") {
      if (auto s = mesh::capability::parse_topology_scope(t.value())) scope = *s;
    }
  }
  return scope;
}

}  // namespace

std::string_view label(BlobPullVerdict v) noexcept {
  switch (v) {
    case BlobPullVerdict::NoStorage:
      return "no_storage";
    case BlobPullVerdict::GreedyDisabled:
      return "greedy_disabled";
    case BlobPullVerdict::ProximityZero:
      return "proximity_zero";
    case BlobPullVerdict::StorageUnhealthy:
      return "unhealthy";
    case BlobPullVerdict::ScopeMismatch:
      return "scope_mismatch";
    case BlobPullVerdict::Admit:
      return "admit";
  }
  // Reached only by a value that is none of the enumerators.
  return "admit";
}

BlobPullVerdict should_pull_blob(const TagSet& local, const TagSet& publisher) {
  if (local.empty() || !has_flag(local, "blob.storage")) return BlobPullVerdict::NoStorage;
  const auto mine = mesh::capability::GreedyCapability::from_capability_set(local);
  if (!mine.enabled) return BlobPullVerdict::GreedyDisabled;
  if (mine.proximity == 0) return BlobPullVerdict::ProximityZero;
  if (has_reserved(local, "dorozivod:", "blob-storage-unhealthy")) return BlobPullVerdict::StorageUnhealthy;
  if (mine.scope == TopologyScope::Veva || mine.scope == TopologyScope::Node) return BlobPullVerdict::Admit;
  const TopologyScope p = mesh::capability::GreedyCapability::from_capability_set(publisher).scope;
  const TopologyScope g = gravity_scope(publisher);
  // Both of the publisher's scopes narrower than this node's reach: not this node's to pull.
  const bool narrower = p < mine.scope && g < mine.scope;
  // Relies on scopes comparing from narrow to wide. For a local scope of region, a publisher with
  // zone and zone gives ScopeMismatch, while zone and region gives Admit, since one scope that
  // reaches far enough is sufficient.
  return narrower ? BlobPullVerdict::ScopeMismatch : BlobPullVerdict::Admit;
}

}  // namespace vyx::greedy
