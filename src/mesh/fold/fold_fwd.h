#pragma once

// The folds and their handles declared ahead, for headers that hold or pass them by pointer or
// reference only; fold.h and the fold kinds' headers define them.
namespace vyx::mesh::fold {

template <class K>
class Fold;
struct CapabilityFold;
struct ReservationFold;
struct IslandTopologyFold;
using CapabilityFoldHandle = Fold<CapabilityFold>;
using ReservationFoldHandle = Fold<ReservationFold>;
using IslandFoldHandle = Fold<IslandTopologyFold>;
struct ProximityNode;
class ProximityGraph;

}  // namespace vyx::mesh::fold
