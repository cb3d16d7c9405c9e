#pragma once
// Order progress: the order's ids, where the robot is along it (the last node), the
// decision point, the node and edge states, and the order's base cut into drive
// segments for the library's manager.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mission_adapters/mission.hpp"
#include "mission_adapters/vda5050/core/action_table.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050::detail {

inline std::size_t released_prefix(const Order& o) {
  std::size_t n = 0;
  while (n < o.nodes.size() && o.nodes[n].released) ++n;
  return n;
}

// SOFT and HARD hold the robot; NONE and SINGLE let it drive.
inline bool holds(const Action& a) noexcept {
  return a.blockingType == BlockingType::SOFT || a.blockingType == BlockingType::HARD;
}

// One segment of the base as the library cut it, with what the driver needs.
struct PlanEntry {
  MissionPtr mission;
  DriveSegment segment;  // run filled in at dispatch
  bool dispatched = false;
  std::uint64_t run = 0;
};

// Cuts nodes [0, base) of `o` into drive segments with VDA5050Adapter, which cuts at
// every node carrying actions: it is given only the SOFT and HARD actions (and, for
// a new order, every action of node 0, so they run before the robot leaves), so
// NONE actions and edge actions travel with the segment. A node whose next edge has
// SOFT or HARD actions is cut too: they run before that segment is driven. With
// strip_first, node 0's actions are left out (they belong to the stretch before). Pure.
std::vector<PlanEntry> cut_base(const Order& o, std::size_t base, bool strip_first);

// What the vehicle keeps of the order it runs. The core decides; this records.
struct OrderProgress {
  static constexpr std::size_t kRecent = 16;  // driven segments remembered for a re-dispatch

  bool has_order = false;
  std::string orderId;
  std::uint32_t orderUpdateId = 0;
  std::optional<std::string> zoneSetId;
  std::string lastNodeId;
  std::uint32_t lastNodeSequenceId = 0;
  std::string baseEndId;  // the decision point: last released node of the order
  std::uint32_t baseEndSeq = 0;
  std::vector<NodeState> nodeStates;
  std::vector<EdgeState> edgeStates;
  std::deque<PlanEntry> plan;  // segments not yet driven to their end
  std::deque<MissionPtr> recent;
  // The last order or update accepted, without its header (order_content), where the
  // version compares a resend with it; else empty.
  std::string acceptedContent;

  // Passing a node: its state and those before it go, the edges before it go, and
  // it becomes the last node. False if it is not among the released node states (a
  // horizon node is never the last node).
  bool pass_node(std::uint32_t seq);

  // Node and edge states of o from node `first` on (all its edges: an update's edge 0
  // leaves the stitching node); every action gets its state in `actions`, horizon
  // actions too (WAITING from now on).
  void append_states(const Order& o, std::size_t first, ActionTable& actions);

  // The horizon of the order so far (its states, its actions in `actions`) is
  // replaced by the update's.
  void drop_horizon(ActionTable& actions);

  // The base of `o` ends at its last released node: the decision point. The number
  // of released nodes.
  std::size_t set_base(const Order& o);

  // Node states released and not passed yet.
  std::size_t released_left() const;

  // A segment driven to its end is remembered (the newest kRecent), so a re-dispatch
  // of it is known.
  void driven(MissionPtr m);
  bool driven_before(const Mission* m) const;
};

}  // namespace mission_adapters::vda5050::detail
