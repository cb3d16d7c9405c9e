// The action states: the order's and the instant actions', and the instant bound.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace mission_adapters::vda5050 {

bool VehicleCore::set_action(const std::string& id, ActionStatus status, std::optional<std::string> result) {
  const auto it = action_index_.find(id);
  if (it == action_index_.end()) return false;
  ActionState& a = actionStates_[it->second];
  if (detail::terminal(a.actionStatus)) return false;
  a.actionStatus = status;
  if (result) a.resultDescription = std::move(result);
  if (detail::terminal(status)) {
    drop_awaits([&](const Await& w) { return !w.actionId.empty() && w.actionId == id; });
    if (order_actions_.count(id) == 0) instant_ended(id);
  }
  return true;
}

void VehicleCore::add_action_state(const Action& a, ActionStatus status) {
  ActionState s;
  s.actionId = a.actionId;
  s.actionType = a.actionType;
  s.actionDescription = a.actionDescription;
  s.actionStatus = status;
  action_index_[a.actionId] = actionStates_.size();
  actionStates_.push_back(std::move(s));
}

void VehicleCore::add_order_action(const Action& a, std::uint32_t seq, bool on_edge,
                                   const std::string& where) {
  add_action_state(a, ActionStatus::WAITING);
  order_actions_[a.actionId] = OrderAction{a, seq, on_edge, false, 0, where};
}

void VehicleCore::instant_ended(const std::string& id) {
  ended_instants_.push_back(id);
  if (ended_instants_.size() <= config_.maxInstantActionStates) return;
  std::unordered_set<std::string> drop;
  while (ended_instants_.size() > config_.maxInstantActionStates) {
    drop.insert(ended_instants_.front());
    ended_instants_.pop_front();
  }
  actionStates_.erase(std::remove_if(actionStates_.begin(), actionStates_.end(),
                                     [&](const ActionState& a) { return drop.count(a.actionId) != 0; }),
                      actionStates_.end());
  action_index_.clear();
  for (std::size_t i = 0; i < actionStates_.size(); ++i) action_index_[actionStates_[i].actionId] = i;
}

}  // namespace mission_adapters::vda5050
