// Maps (2.1): downloads, enableMap, deleteMap.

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

namespace {

// The error of a failed map decision with its type and level under `version`.
Error typed(const MapDecision& md, ProtocolVersion version) {
  using F = MapDecision::Failure;
  using R = detail::Refusal;
  // A failure kind missing from this table falls through to the last return, which hands back the
  // error with the type and level it already has. Both returns dereference md.error, so callers
  // check that it is set first.
  static constexpr std::array<std::pair<F, R>, 5> kReasons{{{F::parameters, R::mapParameters},
                                                            {F::duplicate, R::mapDuplicate},
                                                            {F::download, R::mapDownloadFailed},
                                                            {F::enable, R::mapEnableFailed},
                                                            {F::remove, R::mapDeleteFailed}}};
  for (const auto& [failure, reason] : kReasons)
    if (md.failure == failure) return detail::retyped(*md.error, reason, version);
  return *md.error;
}

}  // namespace

// The loaded list replaces maps_ as a whole and is not merged, so a map that only the old list had
// is gone afterwards.
void VehicleCore::mapsLoaded(std::vector<Map> maps, Decisions& d) {
  maps_ = std::move(maps);
  d.state = true;
}

// Reports are matched by action id against downloads_, where map_instant_action enters each
// download it starts. FINISHED and FAILED erase the entry, so a later report for the same id finds
// nothing and changes nothing.
void VehicleCore::mapDownload(const std::string& actionId, const MapDecision& step, Decisions& d) {
  const auto it = downloads_.find(actionId);
  if (it == downloads_.end()) return;
  const MapActionParameters p = it->second;
  if (step.status == ActionStatus::RUNNING) {
    set_action(actionId, ActionStatus::RUNNING);
  } else if (step.status == ActionStatus::FINISHED) {
    // The pair is looked up again because mapsLoaded may have replaced maps_ while the download
    // ran. A map already listed keeps its status; a new one enters as DISABLED.
    if (!has_map(maps_, p.mapId, p.mapVersion))
      maps_.push_back({p.mapId, p.mapVersion, MapStatus::DISABLED, {}});
    set_action(actionId, ActionStatus::FINISHED);
    downloads_.erase(it);
  } else if (step.status == ActionStatus::FAILED) {
    set_action(actionId, ActionStatus::FAILED, step.resultDescription);
    if (step.error) add_error(typed(step, config_.protocol));
    downloads_.erase(it);
  } else {
    // Any other status leaves the action as it is and makes no state due.
    return;
  }
  d.state = true;
}

void VehicleCore::enable_map(const Action& a, Decisions& d) {
  MapDecision md = decide_enable_map(a, maps_);
  apply_map_decision(a, md, Command::Kind::storeMaps, d);
}

// Applies a decision whole or not at all: maps_ changes only on FINISHED. The action is FINISHED
// before the store command is carried out; if that command fails, commandFailed adds an error and
// leaves maps_ and the action's status alone.
void VehicleCore::apply_map_decision(const Action& a, MapDecision& md, Command::Kind store, Decisions& d) {
  d.state = true;
  if (md.status != ActionStatus::FINISHED) {
    // The decision's own description wins over the error's; with neither, the action fails without
    // a description.
    std::optional<std::string> why;
    if (!md.resultDescription.empty())
      why = md.resultDescription;
    else if (md.error)
      why = md.error->errorDescription;
    set_action(a.actionId, ActionStatus::FAILED, why);
    if (md.error) add_error(typed(md, config_.protocol));
    return;
  }
  maps_ = md.maps;
  set_action(a.actionId, ActionStatus::FINISHED);
  Command c;
  c.kind = store;
  c.actionId = a.actionId;
  c.mapParameters = md.parameters;
  c.maps = maps_;
  d.commands.push_back(std::move(c));
}

// Collects the map the robot stands on and those of the nodes still ahead, horizon included, since
// nodeStates is not filtered by released. Ids may repeat: a position on A with nodes on A and B
// gives A, A, B.
std::vector<std::string> VehicleCore::map_ids_in_use() const {
  std::vector<std::string> ids;
  if (readings_.position && !readings_.position->mapId.empty()) ids.push_back(readings_.position->mapId);
  for (const NodeState& n : progress_.nodeStates)
    if (n.nodePosition && !n.nodePosition->mapId.empty()) ids.push_back(n.nodePosition->mapId);
  return ids;
}

// Whatever is neither downloadMap nor enableMap is handled as a deletion, so callers must pass map
// actions only.
void VehicleCore::map_instant_action(const Action& a, Decisions& d) {
  if (a.actionType == "downloadMap") {
    MapDecision md = decide_download_map(a, maps_);
    // A download still running is not yet in maps_, so decide_download_map cannot see it;
    // downloads_ is searched for the same id and version. With version 2 of a map under way, a
    // second request for version 2 fails, while one for version 3 starts its own download.
    const bool busy = std::any_of(downloads_.begin(), downloads_.end(), [&](const auto& kv) {
      return kv.second.mapId == md.parameters.mapId && kv.second.mapVersion == md.parameters.mapVersion;
    });
    if (md.status == ActionStatus::INITIALIZING && busy) {
      md.status = ActionStatus::FAILED;
      md.resultDescription =
          "map '" + md.parameters.mapId + "' version '" + md.parameters.mapVersion + "' is being downloaded";
      md.error = because(R::mapDownloadFailed,
                         {detail::ref("actionId", a.actionId), detail::ref("mapId", md.parameters.mapId),
                          detail::ref("mapVersion", md.parameters.mapVersion)},
                         md.resultDescription);
    }
    if (md.status != ActionStatus::INITIALIZING) {
      add_action_state(a, ActionStatus::WAITING);
      apply_map_decision(a, md, Command::Kind::storeMaps, d);
      return;
    }
    add_action_state(a, ActionStatus::INITIALIZING);
    // Recorded under the action id because mapDownload ignores ids it does not find here, and
    // commandFailed reports a failed download through it too.
    downloads_[a.actionId] = md.parameters;
    Command c;
    c.kind = Command::Kind::downloadMap;
    c.actionId = a.actionId;
    c.action.action = a;
    c.mapParameters = md.parameters;
    d.commands.push_back(std::move(c));
    return;
  }
  add_action_state(a, ActionStatus::WAITING);
  if (a.actionType == "enableMap") {
    enable_map(a, d);
  } else {
    MapDecision md = decide_delete_map(a, maps_, map_ids_in_use());
    apply_map_decision(a, md, Command::Kind::deleteMap, d);
  }
}

}  // namespace mission_adapters::vda5050
