#pragma once
// The vehicle's maps (2.1): a store persisted in a directory, and the rules of the
// instant actions downloadMap, enableMap and deleteMap and of an order's mapIds as
// pure functions returning decisions. The download itself (libcurl) is in
// map_download.hpp, target mission_adapters::vda5050_maps; nothing here does network
// I/O.
//
// A map is one (mapId, mapVersion). The store never deletes a map by itself: only
// remove() does, which the vehicle calls for a deleteMap the rules accepted. File
// names in the directory are derived from the ids by hex encoding, so no id can name
// a path outside it.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050 {

// Error types the map rules report (the text names none for 2.1; these follow 2.x's style).
inline constexpr const char* kMapDownloadError = "mapDownloadError";
inline constexpr const char* kMapEnableError = "mapEnableError";
inline constexpr const char* kMapDeleteError = "mapDeleteError";

// Thrown by MapStore when its directory cannot be made, read or written.
class MapStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

inline std::string hex_of(const std::string& s) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4U];
    out += digits[b & 0xFU];
  }
  return out;
}

inline ErrorReference map_ref(const char* key, const std::string& value) { return {key, value}; }

inline Error map_error(const char* type, const Action& a, const std::string& mapId,
                       const std::string& mapVersion, std::string description) {
  Error e;
  e.errorType = type;
  e.errorReferences = {map_ref("actionId", a.actionId)};
  if (!mapId.empty()) e.errorReferences.push_back(map_ref("mapId", mapId));
  if (!mapVersion.empty()) e.errorReferences.push_back(map_ref("mapVersion", mapVersion));
  e.errorDescription = std::move(description);
  e.errorLevel = ErrorLevel::WARNING;
  return e;
}

inline const Json* parameter(const Action& a, const char* key) {
  for (const ActionParameter& p : a.actionParameters) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}

}  // namespace detail

// The parameters of downloadMap, enableMap and deleteMap.
struct MapActionParameters {
  std::string mapId;
  std::string mapVersion;
  std::string mapDownloadLink;         // downloadMap only
  std::optional<std::string> mapHash;  // downloadMap only, optional
};

// What the vehicle does with a map action. status is the action's next status:
// INITIALIZING (downloadMap: start the download), FINISHED (enableMap, deleteMap:
// apply `maps`) or FAILED (report `error`, change nothing).
struct MapDecision {
  ActionStatus status = ActionStatus::FAILED;
  std::optional<Error> error;
  MapActionParameters parameters;
  std::vector<Map> maps;  // the list after the action, for FINISHED
  std::string resultDescription;
};

inline bool has_map(const std::vector<Map>& maps, const std::string& mapId, const std::string& mapVersion) {
  return std::any_of(maps.begin(), maps.end(),
                     [&](const Map& m) { return m.mapId == mapId && m.mapVersion == mapVersion; });
}

// Reads a map action's parameters (mapId, mapVersion; for a download also
// mapDownloadLink and the optional mapHash): the error names the first missing or
// malformed one.
inline std::optional<Error> read_map_parameters(const Action& a, bool download, MapActionParameters& out) {
  const auto text = [&](const char* key, bool required, std::string& into) -> std::optional<Error> {
    const Json* v = detail::parameter(a, key);
    if (v == nullptr) {
      if (!required) return std::nullopt;
      return detail::map_error("validationError", a, out.mapId, out.mapVersion,
                               a.actionType + ": parameter '" + key + "' is missing");
    }
    if (!v->is_string() || (required && v->get_ref<const std::string&>().empty())) {
      return detail::map_error("validationError", a, out.mapId, out.mapVersion,
                               a.actionType + ": parameter '" + key + "' must be a non-empty string");
    }
    into = v->get<std::string>();
    return std::nullopt;
  };
  if (auto e = text("mapId", true, out.mapId)) return e;
  if (auto e = text("mapVersion", true, out.mapVersion)) return e;
  if (!download) return std::nullopt;
  if (auto e = text("mapDownloadLink", true, out.mapDownloadLink)) return e;
  std::string hash;
  if (auto e = text("mapHash", false, hash)) return e;
  if (detail::parameter(a, "mapHash") != nullptr) out.mapHash = hash;
  return std::nullopt;
}

// downloadMap: refused (FAILED) when the parameters are missing or the map is
// already on the vehicle; else INITIALIZING, and the vehicle downloads. Pure.
inline MapDecision decide_download_map(const Action& a, const std::vector<Map>& maps) {
  MapDecision d;
  if (auto e = read_map_parameters(a, true, d.parameters)) {
    d.error = std::move(e);
    return d;
  }
  const MapActionParameters& p = d.parameters;
  if (has_map(maps, p.mapId, p.mapVersion)) {
    d.error = detail::map_error(kMapDownloadError, a, p.mapId, p.mapVersion,
                                "map '" + p.mapId + "' version '" + p.mapVersion +
                                    "' is already on the vehicle; delete it before downloading it again");
    d.resultDescription = "map already present";
    return d;
  }
  d.status = ActionStatus::INITIALIZING;
  d.maps = maps;
  return d;
}

// The end of a download: FINISHED with the map added DISABLED when `failure` is
// empty (the store holds the file), else FAILED with `failure` as the error. Pure.
inline MapDecision finish_download_map(const Action& a, const MapActionParameters& p,
                                       const std::vector<Map>& maps, const std::string& failure) {
  MapDecision d;
  d.parameters = p;
  if (!failure.empty()) {
    d.error = detail::map_error(kMapDownloadError, a, p.mapId, p.mapVersion, failure);
    d.resultDescription = failure;
    return d;
  }
  d.status = ActionStatus::FINISHED;
  d.maps = maps;
  if (!has_map(d.maps, p.mapId, p.mapVersion))
    d.maps.push_back({p.mapId, p.mapVersion, MapStatus::DISABLED, {}});
  return d;
}

// enableMap: FINISHED with that version ENABLED and every other version of its
// mapId DISABLED; FAILED when the map is not on the vehicle. Pure.
inline MapDecision decide_enable_map(const Action& a, const std::vector<Map>& maps) {
  MapDecision d;
  if (auto e = read_map_parameters(a, false, d.parameters)) {
    d.error = std::move(e);
    return d;
  }
  const MapActionParameters& p = d.parameters;
  if (!has_map(maps, p.mapId, p.mapVersion)) {
    d.error = detail::map_error(kMapEnableError, a, p.mapId, p.mapVersion,
                                "map '" + p.mapId + "' version '" + p.mapVersion + "' is not on the vehicle");
    return d;
  }
  d.status = ActionStatus::FINISHED;
  d.maps = maps;
  for (Map& m : d.maps) {
    if (m.mapId == p.mapId)
      m.mapStatus = m.mapVersion == p.mapVersion ? MapStatus::ENABLED : MapStatus::DISABLED;
  }
  return d;
}

// deleteMap: FINISHED with the map gone from the list; FAILED when it is not on the
// vehicle, or when it is ENABLED and its mapId is in `mapIdsInUse` (the vehicle's
// position and its current order). Pure.
inline MapDecision decide_delete_map(const Action& a, const std::vector<Map>& maps,
                                     const std::vector<std::string>& mapIdsInUse) {
  MapDecision d;
  if (auto e = read_map_parameters(a, false, d.parameters)) {
    d.error = std::move(e);
    return d;
  }
  const MapActionParameters& p = d.parameters;
  const auto it = std::find_if(maps.begin(), maps.end(), [&](const Map& m) {
    return m.mapId == p.mapId && m.mapVersion == p.mapVersion;
  });
  if (it == maps.end()) {
    d.error = detail::map_error(kMapDeleteError, a, p.mapId, p.mapVersion,
                                "map '" + p.mapId + "' version '" + p.mapVersion + "' is not on the vehicle");
    return d;
  }
  if (it->mapStatus == MapStatus::ENABLED &&
      std::find(mapIdsInUse.begin(), mapIdsInUse.end(), p.mapId) != mapIdsInUse.end()) {
    d.error = detail::map_error(kMapDeleteError, a, p.mapId, p.mapVersion,
                                "map '" + p.mapId + "' version '" + p.mapVersion + "' is in use");
    return d;
  }
  d.status = ActionStatus::FINISHED;
  d.maps = maps;
  d.maps.erase(d.maps.begin() + (it - maps.begin()));
  return d;
}

// Before accepting an order: every mapId of its nodes' positions must be on the
// vehicle (any version; enabling the right one is the master control's job). The
// orderError names the first node whose map is missing; nullopt when all are there.
inline std::optional<Error> missing_map(const Order& o, const std::vector<Map>& maps) {
  for (const Node& n : o.nodes) {
    if (!n.nodePosition) continue;
    const std::string& id = n.nodePosition->mapId;
    if (std::any_of(maps.begin(), maps.end(), [&](const Map& m) { return m.mapId == id; })) continue;
    Error e;
    e.errorType = "orderError";
    e.errorReferences = {{"orderId", o.orderId},
                         {"orderUpdateId", std::to_string(o.orderUpdateId)},
                         {"nodeId", n.nodeId},
                         {"mapId", id}};
    e.errorDescription = "map '" + id + "' is not on the vehicle";
    e.errorLevel = ErrorLevel::WARNING;
    return e;
  }
  return std::nullopt;
}

// The maps in a directory: an index (maps.json) and one file per map. A restart
// with the same directory finds the same maps, with their status.
// mutex_ guards maps_, unavailable_ and every file in the directory.
class MapStore {
 public:
  // Makes the directory when missing and reads its index. Throws MapStoreError when
  // either fails or the index is not one this store wrote. Index entries whose file
  // is gone are not listed, but stay in the index (listed again once the file is
  // back, at the next start). Not thread-safe (construction).
  explicit MapStore(std::filesystem::path directory) : dir_(std::move(directory)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec || !std::filesystem::is_directory(dir_))
      throw MapStoreError("map directory " + dir_.string() + ": cannot be made (" + ec.message() + ")");
    load();
  }

  const std::filesystem::path& directory() const noexcept { return dir_; }

  // The list for the state's maps[]. Thread-safe; does not block beyond the lock.
  std::vector<Map> maps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maps_;
  }

  // Where a map's file is kept (whether or not it is there). Thread-safe.
  std::filesystem::path file_of(const std::string& mapId, const std::string& mapVersion) const {
    return file_of_in(dir_, mapId, mapVersion);
  }
  static std::filesystem::path file_of_in(const std::filesystem::path& directory, const std::string& mapId,
                                          const std::string& mapVersion) {
    return directory / ("map-" + detail::hex_of(mapId) + "-" + detail::hex_of(mapVersion));
  }

  // A file name in the directory for a download in progress, from the action's id.
  // Thread-safe.
  std::filesystem::path staging_file(const std::string& actionId) const {
    return dir_ / (".download-" + detail::hex_of(actionId));
  }

  // Takes the downloaded `file` (renamed, so it must be in this directory, e.g. the
  // staging_file) as the map (mapId, mapVersion), DISABLED. False with `error` when
  // the map is already there or the file cannot be taken. Thread-safe; file I/O.
  bool add(const std::string& mapId, const std::string& mapVersion, const std::filesystem::path& file,
           std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (has_map(maps_, mapId, mapVersion)) {
      error = "map '" + mapId + "' version '" + mapVersion + "' is already on the vehicle";
      return false;
    }
    std::error_code ec;
    std::filesystem::rename(file, file_of(mapId, mapVersion), ec);
    if (ec) {
      error = "cannot store the map file: " + ec.message();
      return false;
    }
    std::vector<Map> next = maps_;
    next.push_back({mapId, mapVersion, MapStatus::DISABLED, {}});
    return commit_locked(std::move(next), error);
  }

  // Sets the list to `maps` (from a FINISHED enableMap decision): only statuses may
  // differ from the stored list. Thread-safe; file I/O.
  bool set_statuses(const std::vector<Map>& maps, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Map> next = maps_;
    for (Map& m : next) {
      for (const Map& n : maps) {
        if (n.mapId == m.mapId && n.mapVersion == m.mapVersion) m.mapStatus = n.mapStatus;
      }
    }
    return commit_locked(std::move(next), error);
  }

  // Deletes the map and its file (for a FINISHED deleteMap decision). False with
  // `error` when it is not there. Thread-safe; file I/O.
  bool remove(const std::string& mapId, const std::string& mapVersion, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Map> next;
    for (const Map& m : maps_) {
      if (m.mapId != mapId || m.mapVersion != mapVersion) next.push_back(m);
    }
    if (next.size() == maps_.size()) {
      error = "map '" + mapId + "' version '" + mapVersion + "' is not on the vehicle";
      return false;
    }
    if (!commit_locked(std::move(next), error)) return false;
    std::error_code ec;
    std::filesystem::remove(file_of(mapId, mapVersion), ec);
    return true;
  }

 private:
  std::filesystem::path index() const { return dir_ / "maps.json"; }

  void load() {
    std::ifstream in(index());
    if (!in) return;  // a new directory
    std::stringstream text;
    text << in.rdbuf();
    const Json j = Json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("maps") || !j["maps"].is_array())
      throw MapStoreError(index().string() + ": not a map index");
    for (const Json& m : j["maps"]) {
      Map map;
      if (!m.is_object() || !m.value("mapId", Json()).is_string() ||
          !m.value("mapVersion", Json()).is_string() ||
          !parse(m.value("mapStatus", std::string()), map.mapStatus))
        throw MapStoreError(index().string() + ": not a map index");
      map.mapId = m["mapId"].get<std::string>();
      map.mapVersion = m["mapVersion"].get<std::string>();
      if (m.contains("mapDescription") && m["mapDescription"].is_string())
        map.mapDescription = m["mapDescription"].get<std::string>();
      if (std::filesystem::is_regular_file(file_of(map.mapId, map.mapVersion))) {
        maps_.push_back(std::move(map));
      } else {
        unavailable_.push_back(std::move(map));
      }
    }
  }

  // Writes the index for `next` (a new file renamed over the old one) and keeps it.
  bool commit_locked(std::vector<Map> next, std::string& error) {
    Json list = Json::array();
    std::vector<Map> entries = next;
    for (const Map& m : unavailable_) {
      if (!has_map(next, m.mapId, m.mapVersion)) entries.push_back(m);
    }
    for (const Map& m : entries) {
      Json e = {{"mapId", m.mapId}, {"mapVersion", m.mapVersion}, {"mapStatus", to_string(m.mapStatus)}};
      if (m.mapDescription) e["mapDescription"] = *m.mapDescription;
      list.push_back(std::move(e));
    }
    const std::filesystem::path tmp = dir_ / "maps.json.new";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << Json{{"maps", list}}.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
      out.flush();
      if (!out) {
        error = "cannot write " + tmp.string();
        return false;
      }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, index(), ec);
    if (ec) {
      error = "cannot write " + index().string() + ": " + ec.message();
      return false;
    }
    maps_ = std::move(next);
    return true;
  }

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::vector<Map> maps_;
  std::vector<Map> unavailable_;  // in the index, their files missing at the start
};

}  // namespace mission_adapters::vda5050
