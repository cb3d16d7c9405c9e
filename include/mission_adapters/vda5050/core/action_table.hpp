#pragma once
// The action table: the state of every action listed (the order's and the instant
// actions'), what the core keeps of an order's action, the bound on the ended instant
// actions listed, and the memory of the instant actionIds taken. No rule of when an
// action starts or ends lives here; the core decides, the table records.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mission_adapters/vda5050/core/actions.hpp"
#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050::detail {

class ActionTable {
 public:
  // max_ended: the finished or failed instant actions kept listed (the oldest leave);
  // remembered: the instant actionIds remembered for their type once no longer listed.
  // keep_instants (3.0's list of their own): instant actions stay listed, across
  // orders too, until clear_instants(); max_ended then bounds the whole list, and
  // full() says a new one has no room (nothing leaves by itself).
  ActionTable(std::size_t max_ended, std::size_t remembered, bool keep_instants = false)
      : max_ended_(max_ended), remembered_(remembered), keep_instants_(keep_instants) {}

  // Lists the action with this status; the entry, to complete at once.
  ActionState& add(const Action& a, ActionStatus status);

  // Lists an order's action (WAITING) and keeps where it is.
  void add_order(const Action& a, std::uint32_t seq, bool on_edge, const std::string& where);

  // A listed action not ended yet takes the status (and the result, if given); true
  // if it did. An instant action that ends counts toward the bound.
  bool set(const std::string& id, ActionStatus status, std::optional<std::string> result = {});

  // A finished or failed instant action: the oldest beyond the bound leave the list.
  void instant_ended(const std::string& id);

  // nullptr if not listed.
  ActionState* find(const std::string& id);
  const ActionState* find(const std::string& id) const;

  // The status of a listed action (throws std::out_of_range otherwise).
  ActionStatus status(const std::string& id) const { return states_[index_.at(id)].actionStatus; }

  // An action of the order: nullptr if the id names none.
  OrderAction* order_action(const std::string& id);
  const OrderAction* order_action(const std::string& id) const;
  bool is_order_action(const std::string& id) const { return order_.count(id) != 0; }

  // Some action of the order has not ended.
  bool order_open() const;
  // Every action listed has ended.
  bool all_ended() const;

  // The ids of the order's actions, in list order, for which pred(info) holds.
  template <typename Pred>
  std::vector<std::string> order_ids(Pred pred) const {
    std::vector<std::string> ids;
    for (const ActionState& a : states_) {
      const auto it = order_.find(a.actionId);
      if (it != order_.end() && pred(it->second, a)) ids.push_back(a.actionId);
    }
    return ids;
  }

  // The type of an earlier instant action with this id, listed or remembered.
  std::optional<std::string> earlier_type(const std::string& id) const;

  // An instant action taken: its id and type are remembered, the oldest beyond the
  // bound forgotten.
  void remember(const std::string& id, const std::string& type);

  // The order's actions not started beyond node or edge `seq` (an update replaces
  // the horizon) leave the table.
  void drop_horizon(std::uint32_t seq);

  // A new order: the actions of the last and the ended instant actions leave; the
  // instant actions still under way stay. With keep_instants every instant action stays.
  void new_order();

  // The instant actions listed.
  std::size_t instants() const { return states_.size() - order_.size(); }
  // keep_instants: the list holds max_ended instant actions, a new one has no room.
  bool full() const { return keep_instants_ && instants() >= max_ended_; }
  // clearInstantActions: the finished and failed instant actions leave; how many did.
  std::size_t clear_instants();

  const std::vector<ActionState>& states() const noexcept { return states_; }
  const std::unordered_map<std::string, std::size_t>& index() const noexcept { return index_; }
  const std::unordered_map<std::string, OrderAction>& order_actions() const noexcept { return order_; }

 private:
  void reindex();

  std::size_t max_ended_;
  std::size_t remembered_;
  bool keep_instants_;
  std::vector<ActionState> states_;
  std::unordered_map<std::string, std::size_t> index_;  // actionId -> states_ index
  std::unordered_map<std::string, OrderAction> order_;
  std::deque<std::string> ended_instants_;  // finished or failed instant actions, oldest first
  std::deque<std::string> seen_;            // instant actionIds taken, oldest first
  std::unordered_map<std::string, std::string> seen_types_;  // those actionIds -> their actionType
};

}  // namespace mission_adapters::vda5050::detail
