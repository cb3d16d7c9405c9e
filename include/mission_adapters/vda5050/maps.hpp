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
// a path outside it; a name must fit in 255 bytes, so mapId and mapVersion together
// may have at most 125 bytes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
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

// 0-9 and a-f from hex_of; false for anything else.
inline bool unhex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// The longest file name the usual file systems (ext4, xfs, btrfs, tmpfs) allow.
inline constexpr std::size_t kMaxFileName = 255;

inline std::string map_file_name(const std::string& mapId, const std::string& mapVersion) {
  return "map-" + hex_of(mapId) + "-" + hex_of(mapVersion);
}

// Why the store cannot keep (mapId, mapVersion) under its file name; "" when it can.
inline std::string map_name_refusal(const std::string& mapId, const std::string& mapVersion) {
  if (map_file_name(mapId, mapVersion).size() <= kMaxFileName) return {};
  return "mapId and mapVersion have " + std::to_string(mapId.size() + mapVersion.size()) +
         " bytes together; this vehicle keeps maps whose mapId and mapVersion have at most " +
         std::to_string((kMaxFileName - 5) / 2) + " bytes together (its map file names are limited to " +
         std::to_string(kMaxFileName) + " bytes)";
}

inline std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Writes `text` to `file` (made or replaced) and flushes it to the disk before
// closing. "" on success, else why not.
inline std::string write_synced(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_text();
  std::string why;
  std::size_t done = 0;
  while (why.empty() && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      why = n == 0 ? std::string("nothing written") : errno_text();
    }
  }
  if (why.empty() && ::fsync(fd) != 0) why = errno_text();
  if (::close(fd) != 0 && why.empty()) why = errno_text();
  return why;
}

// Flushes a directory's entries (a rename in it) to the disk. "" on success, or on
// a file system that cannot sync a directory (EINVAL); else why not.
inline std::string sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_text();
  std::string why;
  if (::fsync(fd) != 0 && errno != EINVAL) why = errno_text();
  ::close(fd);
  return why;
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
  // Why it failed, for the vehicle to give the error its version's type (2.x: the
  // types above; 3.0: DUPLICATE_MAP, MAP_DOWNLOAD_FAILED, ...).
  enum class Failure { none, parameters, duplicate, download, enable, remove };
  ActionStatus status = ActionStatus::FAILED;
  std::optional<Error> error;
  Failure failure = Failure::none;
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

// downloadMap: refused (FAILED) when the parameters are missing, the ids too long
// for a file name or the map already on the vehicle; else INITIALIZING, and the
// vehicle downloads. Pure.
inline MapDecision decide_download_map(const Action& a, const std::vector<Map>& maps) {
  MapDecision d;
  if (auto e = read_map_parameters(a, true, d.parameters)) {
    d.error = std::move(e);
    d.failure = MapDecision::Failure::parameters;
    return d;
  }
  const MapActionParameters& p = d.parameters;
  if (std::string why = detail::map_name_refusal(p.mapId, p.mapVersion); !why.empty()) {
    d.failure = MapDecision::Failure::download;
    d.error = detail::map_error(kMapDownloadError, a, p.mapId, p.mapVersion, why);
    d.resultDescription = std::move(why);
    return d;
  }
  if (has_map(maps, p.mapId, p.mapVersion)) {
    d.failure = MapDecision::Failure::duplicate;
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
    d.failure = MapDecision::Failure::download;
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
    d.failure = MapDecision::Failure::parameters;
    return d;
  }
  const MapActionParameters& p = d.parameters;
  if (!has_map(maps, p.mapId, p.mapVersion)) {
    d.failure = MapDecision::Failure::enable;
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
    d.failure = MapDecision::Failure::parameters;
    return d;
  }
  const MapActionParameters& p = d.parameters;
  const auto it = std::find_if(maps.begin(), maps.end(), [&](const Map& m) {
    return m.mapId == p.mapId && m.mapVersion == p.mapVersion;
  });
  if (it == maps.end()) {
    d.failure = MapDecision::Failure::remove;
    d.error = detail::map_error(kMapDeleteError, a, p.mapId, p.mapVersion,
                                "map '" + p.mapId + "' version '" + p.mapVersion + "' is not on the vehicle");
    return d;
  }
  if (it->mapStatus == MapStatus::ENABLED &&
      std::find(mapIdsInUse.begin(), mapIdsInUse.end(), p.mapId) != mapIdsInUse.end()) {
    d.failure = MapDecision::Failure::remove;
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
// with the same directory finds the same maps, with their status. The index is
// written to a new file, flushed to the disk and renamed over the old one, the
// directory flushed after.
//
// Opening the store removes what a process killed mid-way left: partial downloads
// (staging files) and an index never renamed into place. A map file the index does
// not name (a store killed between taking the file and writing the index) is listed,
// DISABLED. An index the store cannot read is never fatal: it is set aside
// (maps.json.broken-N, kept for an operator), the maps whose files are in the
// directory are listed (those the index still names with their status, the others
// DISABLED), and problems() says what was done.
// mutex_ guards maps_, unavailable_ and every file in the directory.
class MapStore {
 public:
  // Makes the directory when missing and reads its index. Throws MapStoreError only
  // when the directory cannot be made or read, or the index exists but cannot be
  // opened; a broken index is set aside instead (see above). Index entries whose
  // file is gone are not listed, but stay in the index (listed again once the file
  // is back, at the next start). Not thread-safe (construction).
  explicit MapStore(std::filesystem::path directory) : dir_(std::move(directory)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec || !std::filesystem::is_directory(dir_))
      throw MapStoreError("map directory " + dir_.string() + ": cannot be made (" + ec.message() + ")");
    load();
  }

  const std::filesystem::path& directory() const noexcept { return dir_; }

  // What opening the store found wrong and did about it (an index set aside, an
  // index it could not rewrite), one sentence each, for the operator's log; empty
  // when nothing. Thread-safe (set at construction only).
  const std::vector<std::string>& problems() const noexcept { return problems_; }

  // The list for the state's maps[]. Thread-safe; does not block beyond the lock.
  std::vector<Map> maps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maps_;
  }

  // The bytes the listed maps' files hold together. Thread-safe; file I/O.
  std::uint64_t bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t total = 0;
    for (const Map& m : maps_) {
      std::error_code ec;
      const auto n = std::filesystem::file_size(file_of(m.mapId, m.mapVersion), ec);
      if (!ec) total += n;
    }
    return total;
  }

  // Where a map's file is kept (whether or not it is there). Thread-safe.
  std::filesystem::path file_of(const std::string& mapId, const std::string& mapVersion) const {
    return file_of_in(dir_, mapId, mapVersion);
  }
  static std::filesystem::path file_of_in(const std::filesystem::path& directory, const std::string& mapId,
                                          const std::string& mapVersion) {
    return directory / detail::map_file_name(mapId, mapVersion);
  }

  // A file name in the directory for a download in progress, from the action's id
  // (any length: a long id is cut and its hash added). Removed when the store next
  // opens, if still there. Thread-safe.
  std::filesystem::path staging_file(const std::string& actionId) const {
    constexpr std::size_t kKept = 100;
    if (actionId.size() <= kKept) return dir_ / (std::string(kStagingPrefix) + detail::hex_of(actionId));
    const std::size_t h = std::hash<std::string>{}(actionId);
    return dir_ / (std::string(kStagingPrefix) + detail::hex_of(actionId.substr(0, kKept)) + "-" +
                   detail::hex_of(std::string(reinterpret_cast<const char*>(&h), sizeof h)));
  }

  // Takes the downloaded `file` (renamed, so it must be in this directory, e.g. the
  // staging_file) as the map (mapId, mapVersion), DISABLED. False with `error` when
  // the map is already there, its ids are too long for a file name or the file
  // cannot be taken. Thread-safe; file I/O.
  bool add(const std::string& mapId, const std::string& mapVersion, const std::filesystem::path& file,
           std::string& error) {
    if (std::string why = detail::map_name_refusal(mapId, mapVersion); !why.empty()) {
      error = std::move(why);
      return false;
    }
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
  static constexpr const char* kIndex = "maps.json";
  static constexpr const char* kIndexNew = "maps.json.new";
  static constexpr const char* kStagingPrefix = ".download-";

  std::filesystem::path index() const { return dir_ / kIndex; }

  // The entries of an index text. Entries it cannot read are left out and `why`
  // names the first; `why` is "" for an index this store wrote.
  static std::vector<Map> read_index(const std::string& text, std::string& why) {
    std::vector<Map> entries;
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      why = "not JSON";
      return entries;
    }
    if (!j.is_object() || !j.contains("maps") || !j["maps"].is_array()) {
      why = "no array 'maps'";
      return entries;
    }
    std::size_t i = 0;
    for (const Json& m : j["maps"]) {
      const std::string at = "maps[" + std::to_string(i++) + "]";
      const auto text_of = [&](const char* key) -> const std::string* {
        if (!m.is_object()) return nullptr;
        const auto it = m.find(key);
        return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
      };
      const std::string* id = text_of("mapId");
      const std::string* version = text_of("mapVersion");
      const std::string* status = text_of("mapStatus");
      Map map;
      std::string problem;
      if (id == nullptr || version == nullptr) {
        problem = at + ": mapId and mapVersion must be strings";
      } else if (status == nullptr || !parse(*status, map.mapStatus)) {
        problem = at + R"(: mapStatus must be "ENABLED" or "DISABLED")";
      } else if (has_map(entries, *id, *version)) {
        problem = at + ": map '" + *id + "' version '" + *version + "' is listed twice";
      }
      if (!problem.empty()) {
        if (why.empty()) why = std::move(problem);
        continue;
      }
      map.mapId = *id;
      map.mapVersion = *version;
      if (const std::string* description = text_of("mapDescription")) map.mapDescription = *description;
      entries.push_back(std::move(map));
    }
    return entries;
  }

  // Not thread-safe (construction only).
  void load() {
    std::error_code ec;
    std::vector<std::filesystem::path> mapFiles;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(kStagingPrefix, 0) == 0 || name == kIndexNew) {
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);  // left by a process killed mid-way
      } else if (name.rfind("map-", 0) == 0) {
        mapFiles.push_back(it->path());
      }
    }
    if (ec) throw MapStoreError("map directory " + dir_.string() + ": cannot be read (" + ec.message() + ")");

    std::vector<Map> entries;
    std::string broken;
    const bool indexed = std::filesystem::exists(index(), ec);
    if (indexed) {
      std::ifstream in(index(), std::ios::binary);
      if (!in) throw MapStoreError(index().string() + ": cannot be read");
      std::stringstream text;
      text << in.rdbuf();  // an empty index sets failbit here and reads as "not JSON"
      entries = read_index(text.str(), broken);
    }
    std::sort(mapFiles.begin(), mapFiles.end());  // adopted in the order of their ids' bytes
    std::vector<Map> adopted;
    for (const std::filesystem::path& file : mapFiles) {
      const std::string name = file.filename().string();
      const std::size_t dash = name.find('-', 4);
      Map map;
      if (dash == std::string::npos ||
          !detail::unhex(std::string_view(name).substr(4, dash - 4), map.mapId) ||
          !detail::unhex(std::string_view(name).substr(dash + 1), map.mapVersion) ||
          !std::filesystem::is_regular_file(file, ec) || has_map(entries, map.mapId, map.mapVersion))
        continue;
      map.mapStatus = MapStatus::DISABLED;
      adopted.push_back(std::move(map));
    }
    for (Map& map : entries) {
      if (std::filesystem::is_regular_file(file_of(map.mapId, map.mapVersion), ec)) {
        maps_.push_back(std::move(map));
      } else {
        unavailable_.push_back(std::move(map));
      }
    }
    if (!broken.empty()) {
      set_aside_index(broken, adopted.size());
    } else if (!adopted.empty()) {
      problems_.push_back(std::to_string(adopted.size()) + " map files in " + dir_.string() +
                          " were not in its index; they are listed DISABLED");
    } else {
      return;
    }
    std::vector<Map> next = maps_;
    next.insert(next.end(), adopted.begin(), adopted.end());
    std::string error;
    if (!commit_locked(next, error)) {
      problems_.push_back(error + "; the maps are listed but the index is not rewritten");
      maps_ = std::move(next);
    }
  }

  // Moves the broken index to the first free maps.json.broken-N. Construction only.
  void set_aside_index(const std::string& why, std::size_t adopted) {
    std::string said = index().string() + " is not a map index this store wrote (" + why + ")";
    for (int n = 1; n <= 1000; ++n) {
      const std::filesystem::path aside = dir_ / (std::string(kIndex) + ".broken-" + std::to_string(n));
      std::error_code ec;
      if (std::filesystem::exists(aside, ec) || ec) continue;
      std::filesystem::rename(index(), aside, ec);
      if (ec) break;
      problems_.push_back(said + "; set aside as " + aside.filename().string() + "; " +
                          std::to_string(maps_.size()) + " maps kept from it, " + std::to_string(adopted) +
                          " more found in the directory and listed DISABLED");
      return;
    }
    problems_.push_back(said + "; it could not be set aside, and the next index written replaces it");
  }

  // Writes the index for `next` (a new file, flushed, renamed over the old one, the
  // directory flushed) and keeps it.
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
    const std::filesystem::path tmp = dir_ / kIndexNew;
    const std::string why = detail::write_synced(
        tmp, Json{{"maps", list}}.dump(2, ' ', false, Json::error_handler_t::replace) + '\n');
    if (!why.empty()) {
      error = "cannot write " + tmp.string() + ": " + why;
      return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, index(), ec);
    if (ec) {
      error = "cannot write " + index().string() + ": " + ec.message();
      return false;
    }
    maps_ = std::move(next);
    if (const std::string dir = detail::sync_directory(dir_); !dir.empty()) {
      error = "cannot flush the map directory " + dir_.string() + ": " + dir;
      return false;
    }
    return true;
  }

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::vector<Map> maps_;
  std::vector<Map> unavailable_;       // in the index, their files missing at the start
  std::vector<std::string> problems_;  // set at construction only
};

}  // namespace mission_adapters::vda5050
