#pragma once
// The operating modes' rules: a row per mode, a column per version. What a mode
// takes from the master control (orders, instant actions), what entering it does
// to the order and to lastNodeId, and whether its report waits until the order's
// actions are over. Pure: no state.
//
// 2.0 and 2.1 as the vehicle behaves there: orders in AUTOMATIC and SEMIAUTOMATIC
// only; entering any other mode ends the order at once and is reported at once;
// lastNodeId stays; instant actions are taken in every mode. STARTUP and INTERVENED
// have no 2.x spelling, but a driver may report them: they behave as MANUAL does.
//
// 3.0 as its table of operating modes reads: INTERVENED takes orders (to run once
// back in AUTOMATIC or SEMIAUTOMATIC) and of the instant actions only cancelOrder,
// and keeps the order; MANUAL, STARTUP, SERVICE and TEACH_IN take neither and clear
// the order; STARTUP, SERVICE and TEACH_IN set lastNodeId to "", MANUAL only once
// the robot is where lastNodeId cannot start an order; MANUAL, SERVICE and TEACH_IN
// are not reported while an order's action is neither FINISHED nor FAILED.

#include <array>
#include <cstddef>
#include <string_view>

#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050::detail {

// Which instant actions a mode takes.
enum class InstantsTaken { all, cancelOrderOnly, none };

// What entering a mode does to lastNodeId.
enum class LastNodeOnEntry {
  kept,
  cleared,             // set to ""
  clearedIfMisplaced,  // set to "" once the robot is where lastNodeId cannot start an order
};

struct ModeRule {
  bool takesOrders;
  InstantsTaken instants;
  bool clearsOrder;  // entering it ends the order
  LastNodeOnEntry lastNode;
  bool reportAfterOrderActions;  // shown only once no order action is open
};

inline constexpr std::size_t kModes = static_cast<std::size_t>(OperatingMode::INTERVENED) + 1;

struct ModeRow {
  OperatingMode mode;
  std::array<ModeRule, kVersionCount> byVersion;  // 2.0, 2.1, 3.0
};

// The table, in OperatingMode's order.
inline const std::array<ModeRow, kModes>& mode_table() {
  using M = OperatingMode;
  constexpr InstantsTaken all = InstantsTaken::all;
  constexpr InstantsTaken cancel = InstantsTaken::cancelOrderOnly;
  constexpr InstantsTaken none = InstantsTaken::none;
  constexpr LastNodeOnEntry kept = LastNodeOnEntry::kept;
  constexpr LastNodeOnEntry empty = LastNodeOnEntry::cleared;
  constexpr LastNodeOnEntry misplaced = LastNodeOnEntry::clearedIfMisplaced;
  // 2.x: the same in 2.0 and 2.1.
  constexpr ModeRule in_control = {true, all, false, kept, false};
  constexpr ModeRule out_of_control = {false, all, true, kept, false};
  //                      takesOrders instants clearsOrder lastNode reportAfterOrderActions
  static constexpr std::array<ModeRow, kModes> rows = {{
      {M::AUTOMATIC, {{in_control, in_control, {true, all, false, kept, false}}}},
      {M::SEMIAUTOMATIC, {{in_control, in_control, {true, all, false, kept, false}}}},
      {M::MANUAL, {{out_of_control, out_of_control, {false, none, true, misplaced, true}}}},
      {M::SERVICE, {{out_of_control, out_of_control, {false, none, true, empty, true}}}},
      {M::TEACHIN, {{out_of_control, out_of_control, {false, none, true, empty, true}}}},
      {M::STARTUP, {{out_of_control, out_of_control, {false, none, true, empty, false}}}},
      {M::INTERVENED, {{out_of_control, out_of_control, {true, cancel, false, kept, false}}}},
  }};
  return rows;
}

inline const ModeRule& mode_rule(OperatingMode m, ProtocolVersion v) {
  static_assert(kVersionCount == column(ProtocolVersion::V3_0) + 1, "one column per version");
  return mode_table()[static_cast<std::size_t>(m)].byVersion[column(v)];
}

// Whether mode `m` takes an instant action of `type` under `v` (its name in `v`).
inline bool takes_instant(OperatingMode m, ProtocolVersion v, std::string_view type) {
  switch (mode_rule(m, v).instants) {
    case InstantsTaken::all: return true;
    case InstantsTaken::cancelOrderOnly: return type == "cancelOrder";
    case InstantsTaken::none: break;
  }
  return false;
}

// What entering `m` does, given whether an order has work left, whether one of its
// actions is still open (neither FINISHED nor FAILED; also those of an order already
// ended that run to their end) and whether the robot is where lastNodeId cannot
// start an order.
struct ModeEntry {
  bool endOrder;       // the order is cleared as a cancel clears it
  bool clearLastNode;  // lastNodeId becomes ""
  bool reportLater;    // states go on showing the mode shown before until no order action is open
};

inline ModeEntry enter_mode(OperatingMode m, ProtocolVersion v, bool order_work_left, bool order_actions_open,
                            bool misplaced) {
  const ModeRule& r = mode_rule(m, v);
  return {r.clearsOrder && order_work_left,
          r.lastNode == LastNodeOnEntry::cleared ||
              (r.lastNode == LastNodeOnEntry::clearedIfMisplaced && misplaced),
          r.reportAfterOrderActions && order_actions_open};
}

// The mode a state shows: `entered`, or `shown_before` while entered's report waits
// for an order action still open.
inline OperatingMode reported_mode(OperatingMode entered, OperatingMode shown_before, ProtocolVersion v,
                                   bool order_actions_open) {
  return mode_rule(entered, v).reportAfterOrderActions && order_actions_open ? shown_before : entered;
}

}  // namespace mission_adapters::vda5050::detail
