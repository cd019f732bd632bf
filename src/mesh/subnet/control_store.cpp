/*
 * Keeps the newest fact per key in three tables, one for each kind of fact. The apply overloads
 * share one compare-and-replace step, and the getters share one copying read.
 */
#include "mesh/subnet/control_store.h"

namespace vyx::mesh::subnet {

namespace {

template <class Table, class Fact>
bool apply_newer(Table& table, const SubnetFactKey& key, const Fact& fact) {
  return table.write(key, [&](auto& map) {
    // An existing record is left untouched by try_emplace, so the held seq can still be compared:
    // over a stored 5, a 6 replaces the record, while another 5 is dropped even if its content
    // differs.
    auto [it, inserted] = map.try_emplace(key, fact);
    if (inserted) return true;
    if (it->second.seq < fact.seq) {
      it->second = fact;  // the whole record, an export policy's entry list included
      return true;
    }
    return false;
  });
}

template <class Table>
auto copy_of(const Table& table, const SubnetFactKey& key) {
  // The copy is made inside the callback, so no pointer into the table leaves it; a null pointer
  // becomes nullopt.
  return table.read(key, [](const auto* v) { return v ? std::optional(*v) : std::nullopt; });
}

}  // namespace

bool SubnetControlStore::apply_monotonic(const SubnetFactKey& key, const SubnetDescriptor& fact) {
  return apply_newer(descriptors_, key, fact);
}
bool SubnetControlStore::apply_monotonic(const SubnetFactKey& key, const GatewayAdvertisement& fact) {
  return apply_newer(gateway_ads_, key, fact);
}
bool SubnetControlStore::apply_monotonic(const SubnetFactKey& key, const SubnetExportPolicy& fact) {
  return apply_newer(export_policies_, key, fact);
}

std::optional<SubnetDescriptor> SubnetControlStore::descriptor(const SubnetFactKey& key) const {
  return copy_of(descriptors_, key);
}
std::optional<GatewayAdvertisement> SubnetControlStore::gateway_ad(const SubnetFactKey& key) const {
  return copy_of(gateway_ads_, key);
}
std::optional<SubnetExportPolicy> SubnetControlStore::export_policy(const SubnetFactKey& key) const {
  return copy_of(export_policies_, key);
}

}  // namespace vyx::mesh::subnet
