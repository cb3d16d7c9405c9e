// The action table's bookkeeping (core/action_table.hpp).

#include "mission_adapters/vda5050/core/action_table.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace mission_adapters::vda5050::detail {

// Keeps the listed action states in a vector, with a map from action id to row position and a
// second map for the order's own actions. An id missing from that second map counts as an instant
// action, and this split decides which rows a new order, a dropped horizon or the instant limit
// takes away. Removing rows shifts the others, so each removal ends by rebuilding the positions. A
// reference or pointer to a row holds only until rows are next added or removed.
ActionState& ActionTable::add(const Action& a, ActionStatus status) {
  ActionState s;
  s.actionId = a.actionId;
  s.actionType = a.actionType;
  s.actionDescription = a.actionDescription;
  s.actionStatus = status;
  index_[a.actionId] = states_.size();
  states_.push_back(std::move(s));
  return states_.back();
}

void ActionTable::add_order(const Action& a, std::uint32_t seq, bool on_edge, const std::string& where) {
  add(a, ActionStatus::WAITING);
  order_[a.actionId] = OrderAction{a, seq, on_edge, false, 0, where};
}

bool ActionTable::set(const std::string& id, ActionStatus status, std::optional<std::string> result) {
  const auto it = index_.find(id);
  if (it == index_.end()) return false;
  ActionState& a = states_[it->second];
  // An ended action is final: a later status for it is refused, and its result stays as it was.
  if (terminal(a.actionStatus)) return false;
  a.actionStatus = status;
  if (result) a.resultDescription = std::move(result);
  // Must come last, since it may erase rows and leave the reference a dangling.
  if (terminal(status) && order_.count(id) == 0) instant_ended(id);
  return true;
}

void ActionTable::instant_ended(const std::string& id) {
  if (keep_instants_) return;  // listed until clearInstantActions
  ended_instants_.push_back(id);
  if (ended_instants_.size() <= max_ended_) return;
  std::unordered_set<std::string> drop;
  // Ids leave in the order they ended. With a limit of 2 and A, B, C ended in turn, A's row goes.
  while (ended_instants_.size() > max_ended_) {
    drop.insert(ended_instants_.front());
    ended_instants_.pop_front();
  }
  states_.erase(std::remove_if(states_.begin(), states_.end(),
                               [&](const ActionState& a) { return drop.count(a.actionId) != 0; }),
                states_.end());
  reindex();
}

ActionState* ActionTable::find(const std::string& id) {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : &states_[it->second];
}

const ActionState* ActionTable::find(const std::string& id) const {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : &states_[it->second];
}

OrderAction* ActionTable::order_action(const std::string& id) {
  const auto it = order_.find(id);
  return it == order_.end() ? nullptr : &it->second;
}

const OrderAction* ActionTable::order_action(const std::string& id) const {
  const auto it = order_.find(id);
  return it == order_.end() ? nullptr : &it->second;
}

bool ActionTable::order_open() const {
  return std::any_of(order_.begin(), order_.end(),
                     [&](const auto& kv) { return !terminal(status(kv.first)); });
}

// True for an empty table as well.
bool ActionTable::all_ended() const {
  return std::all_of(states_.begin(), states_.end(),
                     [](const ActionState& a) { return terminal(a.actionStatus); });
}

// An empty string means the id is known but its listed row has no type; nullopt means the id is
// neither listed nor remembered.
std::optional<std::string> ActionTable::earlier_type(const std::string& id) const {
  if (const ActionState* listed = find(id)) return listed->actionType.value_or("");
  const auto seen = seen_types_.find(id);
  if (seen != seen_types_.end()) return seen->second;
  return std::nullopt;
}

void ActionTable::remember(const std::string& id, const std::string& type) {
  seen_.push_back(id);
  seen_types_.emplace(id, type);
  // One id is added per call, so dropping one from the front is enough to hold the limit.
  if (seen_.size() > remembered_) {
    seen_types_.erase(seen_.front());
    seen_.pop_front();
  }
}

void ActionTable::drop_horizon(std::uint32_t seq) {
  std::unordered_set<std::string> gone;
  for (auto it = order_.begin(); it != order_.end();) {
    // The bound itself stays: with seq 4, an unstarted action at 4 is kept and one at 6 goes,
    // while a started one at 6 is kept.
    if (!it->second.started && it->second.sequenceId > seq) {
      gone.insert(it->first);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  if (gone.empty()) return;
  states_.erase(std::remove_if(states_.begin(), states_.end(),
                               [&](const ActionState& a) { return gone.count(a.actionId) != 0; }),
                states_.end());
  reindex();
}

void ActionTable::new_order() {
  states_.erase(std::remove_if(states_.begin(), states_.end(),
                               [&](const ActionState& a) {
                                 return order_.count(a.actionId) != 0 ||
                                        (!keep_instants_ && terminal(a.actionStatus));
                               }),
                states_.end());
  ended_instants_.clear();
  reindex();
  // Cleared only now, because the removal above looks in order_ to tell which rows were the old
  // order's.
  order_.clear();
}

std::size_t ActionTable::clear_instants() {
  const std::size_t before = states_.size();
  states_.erase(std::remove_if(states_.begin(), states_.end(),
                               [&](const ActionState& a) {
                                 // Instant actions still under way stay listed, as do the order's
                                 // actions, ended or not.
                                 return order_.count(a.actionId) == 0 && terminal(a.actionStatus);
                               }),
                states_.end());
  ended_instants_.clear();
  reindex();
  return before - states_.size();
}

void ActionTable::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < states_.size(); ++i) index_[states_[i].actionId] = i;
}

}  // namespace mission_adapters::vda5050::detail
