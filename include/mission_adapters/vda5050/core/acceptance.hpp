#pragma once
// Acceptance of orders and updates as a pure verdict: an order, a read-only view of
// the vehicle and the protocol version in, whether to take it as a new order, as an
// update, to ignore it (a resend) or to refuse it with its error out. It reads
// nothing else and changes nothing; VehicleCore acts on the verdict.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mission_adapters/vda5050/core/actions.hpp"
#include "mission_adapters/vda5050/core/config.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050::detail {

// What acceptance reads of the vehicle. The pointers stay owned by the caller and
// must outlive the call; a null container reads as empty.
struct VehicleView {
  const VehicleConfig* config = nullptr;     // manufacturer, serialNumber, defaultDeviationXY
  const DriverCapabilities* caps = nullptr;  // action types, optional parameters, corridors
  bool hasOrder = false;
  std::string orderId;
  std::uint32_t orderUpdateId = 0;
  bool executing = false;      // the order's work is not over (a new order is refused)
  bool stopping = false;       // a cancel, e-stop or failure waits for its end
  bool ended = false;          // the order was ended before its end
  bool endedByCancel = false;  // ... by a cancelOrder
  std::string endedWhy;
  std::size_t releasedLeft = 0;  // released node states left
  std::string baseEndId;         // the decision point
  std::uint32_t baseEndSeq = 0;
  std::string lastNodeId;
  std::uint32_t lastNodeSequenceId = 0;
  const std::optional<AgvPosition>* position = nullptr;
  OperatingMode mode = OperatingMode::AUTOMATIC;
  EStop eStop = EStop::NONE;
  const std::vector<Map>* maps = nullptr;
  // The action states listed and, of those, the order's.
  const std::vector<ActionState>* actionStates = nullptr;
  const std::unordered_map<std::string, std::size_t>* actionIndex = nullptr;
  const std::unordered_map<std::string, OrderAction>* orderActions = nullptr;
  // The content (order_content) of the last order or update accepted; null: none kept.
  const std::string* acceptedContent = nullptr;
};

// The steps of the acceptance figure a version adds to 2.0's; one row per version.
struct AcceptanceSteps {
  bool newOrderAtZero;    // a new orderId must come with orderUpdateId 0
  bool resendByContent;   // the current ids again: ignored when the content is the same, else refused
  bool cancelNamesOrder;  // cancelOrder's optional orderId must name the vehicle's order
};

inline constexpr std::array<AcceptanceSteps, kVersionCount> kAcceptanceSteps{{
    {false, false, false},  // 2.0
    {false, false, false},  // 2.1
    {true, true, true},     // 3.0
}};

inline const AcceptanceSteps& acceptance_steps(ProtocolVersion v) { return kAcceptanceSteps[column(v)]; }

// What an order says without its header, to compare a resend with the order kept:
// its text as written for `version`, header left out. Pure.
std::string order_content(const Order& o, ProtocolVersion version);

// Why a cancelOrder does not cancel the order `orderId` the vehicle holds: it names
// another order in its orderId parameter (where the version gives cancelOrder one),
// else nullopt.
std::optional<std::string> cancel_names_other(const Action& a, const std::string& orderId,
                                              ProtocolVersion version);

struct Verdict {
  enum class Kind { newOrder, update, resend, refuse };
  Kind kind = Kind::refuse;
  std::optional<Error> error;  // refuse: what the state shows
};

// The verdict on `o`. The order rules (check_order_rules) and finite numbers are
// checked first: a breach is refused as unreadable.
Verdict judge(const Order& o, const VehicleView& v, ProtocolVersion version);

// The error a header of another vehicle or major version gets, or nullopt.
std::optional<Error> header_refusal(const Header& h, const char* topic, const VehicleConfig& config,
                                    ProtocolVersion version);

// Why an instant action is refused at the door under `version` (a blocking type the
// version does not give instant actions, a rule not performed yet), or nullopt.
std::optional<std::string> instant_refusal(const Action& a, ProtocolVersion version);

// Whether the driver declares it honours this optional order field.
bool honours(const DriverCapabilities& caps, const char* parameter);

}  // namespace mission_adapters::vda5050::detail
