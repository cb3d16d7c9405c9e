// The map rules (downloadMap, enableMap, deleteMap, an order's mapIds) as decisions,
// and the map store in a directory: what a restart keeps, what it never deletes.
#include "mission_adapters/vda5050/maps.hpp"
#include "vehicle_support.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Every fsync of this test program is recorded (the path of its descriptor at that
// moment) and then done, so a test can see what was flushed, and in which order.
namespace {
std::mutex synced_mutex;
std::vector<std::string> synced;  // guarded by synced_mutex
}  // namespace

// Defining fsync with C linkage in the program takes precedence over the C library's, so calls
// made by the store's code land here as well. The return value is that of the real call.
extern "C" int fsync(int fd) {
  std::array<char, 4096> path{};
  // The link under /proc/self/fd names the file as it is called right now. A file flushed before
  // its rename is thus recorded under the old name, which is what the flush test depends on.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink does not add a terminating zero, so the string below is built from the returned
  // length. A failed call is recorded as "?".
  const ssize_t n = readlink(link.c_str(), path.data(), path.size() - 1);
  {
    std::lock_guard<std::mutex> lock(synced_mutex);
    synced.emplace_back(n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string("?"));
  }
  // Goes to the kernel directly, since calling fsync by name would enter this function again. The
  // lock is already released, so a slow flush does not hold up other threads.
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

namespace v = mission_adapters::vda5050;
namespace fs = std::filesystem;
using v::ActionStatus;
using v::Json;
using v::MapStatus;

// Builds an action whose id follows from its type, for example "downloadMap-1". Values are Json
// rather than strings so that a case can pass the wrong type, such as a number for mapVersion.
v::Action map_action(const std::string& type, std::vector<std::pair<std::string, Json>> params) {
  v::Action a;
  a.actionId = type + "-1";
  a.actionType = type;
  for (auto& [key, value] : params) a.actionParameters.push_back({key, value});
  a.hasActionParameters = true;
  return a;
}

// The shared starting point: two versions of floor-1 with only the first enabled, and one enabled
// floor-2. The expected strings below are written against exactly this list and order.
const std::vector<v::Map> kMaps = {
    {"floor-1", "1", MapStatus::ENABLED, std::string("ground")},
    {"floor-1", "2", MapStatus::DISABLED, std::nullopt},
    {"floor-2", "1", MapStatus::ENABLED, std::nullopt},
};

// Flattens a list into one comparable string such as "floor-1/1=ENABLED floor-1/2=DISABLED ". The
// order counts, and every entry is followed by a space, including the last. Descriptions are not
// included.
std::string statuses(const std::vector<v::Map>& maps) {
  std::string out;
  for (const v::Map& m : maps) out += m.mapId + "/" + m.mapVersion + "=" + v::to_string(m.mapStatus) + " ";
  return out;
}

// The decisions are functions of the action and the list given: they return a new list and leave
// kMaps alone, so the rows do not influence each other.
TEST(MapRules, DecisionsForEachMapAction) {
  struct Case {
    const char* name;
    // A function rather than a finished decision, so that it runs inside the loop under its row's
    // trace.
    std::function<v::MapDecision()> decide;
    ActionStatus status;
    std::string errorType;  // "" when none
    std::string maps;       // statuses() of the list after a FINISHED decision
  };
  const auto dl = [](std::vector<std::pair<std::string, Json>> p) {
    // The inner function runs long after dl has returned, so it keeps its own copy of the
    // parameters.
    return [p] { return v::decide_download_map(map_action("downloadMap", p), kMaps); };
  };
  const auto enable = [](const std::string& id, const std::string& version) {
    return [=] {
      return v::decide_enable_map(map_action("enableMap", {{"mapId", id}, {"mapVersion", version}}), kMaps);
    };
  };
  // in_use holds map ids without versions. With floor-1 in use, its disabled version 2 can still
  // be deleted but its enabled version 1 cannot; the enabled floor-2 can, as it is not in use.
  const auto remove = [](const std::string& id, const std::string& version, std::vector<std::string> in_use) {
    return [=] {
      return v::decide_delete_map(map_action("deleteMap", {{"mapId", id}, {"mapVersion", version}}), kMaps,
                                  in_use);
    };
  };
  const std::string link = "http://127.0.0.1:1/m";
  const std::string all = statuses(kMaps);
  // An accepted download leaves the list as it was, because the map is listed only when the
  // transfer has ended. On the name limit: 125 bytes of ids give 4 + 1 + 2 * 125 = 255 characters,
  // which just fits, while 126 give 257.
  const std::vector<Case> cases = {
      {"download a new version", dl({{"mapId", "floor-1"}, {"mapVersion", "3"}, {"mapDownloadLink", link}}),
       ActionStatus::INITIALIZING, "", all},
      {"download a map already present",
       dl({{"mapId", "floor-1"}, {"mapVersion", "2"}, {"mapDownloadLink", link}}), ActionStatus::FAILED,
       "mapDownloadError", ""},
      {"download without a link", dl({{"mapId", "floor-1"}, {"mapVersion", "3"}}), ActionStatus::FAILED,
       "validationError", ""},
      {"download with a numeric mapVersion",
       dl({{"mapId", "floor-1"}, {"mapVersion", 3}, {"mapDownloadLink", link}}), ActionStatus::FAILED,
       "validationError", ""},
      {"download with an empty mapId", dl({{"mapId", ""}, {"mapVersion", "3"}, {"mapDownloadLink", link}}),
       ActionStatus::FAILED, "validationError", ""},
      // Its file name, "map-" + hex(mapId) + "-" + hex(mapVersion), must fit in 255 bytes.
      {"download with mapId and mapVersion of 125 bytes together",
       dl({{"mapId", std::string(124, 'm')}, {"mapVersion", "3"}, {"mapDownloadLink", link}}),
       ActionStatus::INITIALIZING, "", all},
      {"download with mapId and mapVersion of 126 bytes together: refused before any transfer",
       dl({{"mapId", std::string(124, 'm')}, {"mapVersion", "30"}, {"mapDownloadLink", link}}),
       ActionStatus::FAILED, "mapDownloadError", ""},
      {"enable a disabled version: the enabled one of that mapId is disabled", enable("floor-1", "2"),
       ActionStatus::FINISHED, "", "floor-1/1=DISABLED floor-1/2=ENABLED floor-2/1=ENABLED "},
      {"enable the enabled version again", enable("floor-1", "1"), ActionStatus::FINISHED, "", all},
      {"enable a map not on the vehicle", enable("floor-3", "1"), ActionStatus::FAILED, "mapEnableError", ""},
      {"enable without mapVersion",
       [] {
         // Written out because the enable helper always supplies both parameters.
         return v::decide_enable_map(map_action("enableMap", {{"mapId", "floor-1"}}), kMaps);
       },
       ActionStatus::FAILED, "validationError", ""},
      {"delete a disabled version", remove("floor-1", "2", {"floor-1"}), ActionStatus::FINISHED, "",
       "floor-1/1=ENABLED floor-2/1=ENABLED "},
      {"delete an enabled map not in use", remove("floor-2", "1", {"floor-1"}), ActionStatus::FINISHED, "",
       "floor-1/1=ENABLED floor-1/2=DISABLED "},
      {"delete the enabled map in use", remove("floor-1", "1", {"floor-1"}), ActionStatus::FAILED,
       "mapDeleteError", ""},
      {"delete a map already deleted", remove("floor-1", "9", {}), ActionStatus::FAILED, "mapDeleteError",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const v::MapDecision d = c.decide();
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.error ? d.error->errorType : std::string(), c.errorType);
    if (d.error) {
      // Must be fatal, since the next line reads the first reference.
      ASSERT_FALSE(d.error->errorReferences.empty());
      EXPECT_EQ(d.error->errorReferences[0].referenceKey, "actionId");
    }
    // A failed decision's list is not compared, which is why those rows leave maps empty.
    if (c.status != ActionStatus::FAILED) {
      EXPECT_EQ(statuses(d.maps), c.maps);
    }
  }
  // 201 bytes of ids, to check that the message tells the operator the limit itself and not just
  // that the name is too long.
  const v::MapDecision long_id = v::decide_download_map(
      map_action("downloadMap",
                 {{"mapId", std::string(200, 'm')}, {"mapVersion", "1"}, {"mapDownloadLink", link}}),
      kMaps);
  ASSERT_TRUE(long_id.error.has_value());
  EXPECT_NE(long_id.error->errorDescription->find("at most 125 bytes"), std::string::npos)
      << *long_id.error->errorDescription;
}

TEST(MapRules, DownloadEndsFinishedWithTheMapDisabledOrFailed) {
  // "x" is no usable link, yet the decision accepts it: only the presence of the text is judged
  // here, and whether it can be fetched shows in the transfer.
  const v::Action a =
      map_action("downloadMap", {{"mapId", "floor-3"}, {"mapVersion", "1"}, {"mapDownloadLink", "x"}});
  const v::MapDecision start = v::decide_download_map(a, kMaps);
  ASSERT_EQ(start.status, ActionStatus::INITIALIZING);
  const v::MapDecision done = v::finish_download_map(a, start.parameters, kMaps, "");
  EXPECT_EQ(done.status, ActionStatus::FINISHED);
  // The new map is appended behind the existing ones, disabled, and no other entry changes.
  EXPECT_EQ(statuses(done.maps), statuses(kMaps) + "floor-3/1=DISABLED ");
  // The same parameters are finished a second time, now with a failure text, which must appear
  // both in the error and in the action's result.
  const v::MapDecision failed = v::finish_download_map(a, start.parameters, kMaps, "HTTP 404");
  EXPECT_EQ(failed.status, ActionStatus::FAILED);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->errorDescription, "HTTP 404");
  EXPECT_EQ(failed.resultDescription, "HTTP 404");
}

TEST(MapRules, AnOrderNamingAMapTheVehicleLacksIsRejected) {
  v::Order o;
  o.orderId = "o-1";
  for (const char* map : {"floor-1", "floor-2", "floor-9"}) {
    v::Node n;
    n.nodeId = std::string("on-") + map;
    n.nodePosition = v::NodePosition{};
    n.nodePosition->mapId = map;
    o.nodes.push_back(n);
  }
  o.nodes.push_back(v::Node{});  // no position: no map needed
  // The first two nodes name maps on the vehicle and the last has no position, so the third node
  // is the one reported.
  const auto e = v::missing_map(o, kMaps);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->errorType, "orderError");
  // The references have a fixed order, with the node id at index 2 and the map id at index 3. at()
  // throws rather than reading past the end if there are fewer.
  EXPECT_EQ(e->errorReferences.at(2).referenceValue, "on-floor-9");
  EXPECT_EQ(e->errorReferences.at(3).referenceValue, "floor-9");
  o.nodes[2].nodePosition->mapId = "floor-2";
  EXPECT_FALSE(v::missing_map(o, kMaps).has_value());
}

// Provides an empty directory. The tests open their store in a subdirectory "maps" that does not
// exist yet, so opening a store has to create it.
class MapStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "map-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Puts a file where a finished download would leave it and returns its path for add(). Not
  // calling add() afterwards imitates a download that was cut off. The store must be open already,
  // since the file is written into its directory.
  fs::path staged(const v::MapStore& store, const std::string& id, const std::string& text) {
    const fs::path p = store.staging_file(id);
    std::ofstream(p) << text;
    return p;
  }

  fs::path root_;
};

TEST_F(MapStoreTest, ARestartKeepsTheMapsAndTheirStatus) {
  const fs::path dir = root_ / "maps";
  {
    v::MapStore store(dir);
    EXPECT_TRUE(store.maps().empty());
    std::string error;
    ASSERT_TRUE(store.add("floor-1", "1", staged(store, "a", "one"), error)) << error;
    ASSERT_TRUE(store.add("floor-1", "2", staged(store, "b", "two"), error)) << error;
    // Ids that would lead out of the directory if they were used as paths. They must be stored and
    // listed unchanged while their file stays inside.
    ASSERT_TRUE(store.add("../escape", "/etc", staged(store, "c", "three"), error)) << error;
    // The same id and version are refused even with different content, and the check of the text
    // "two" below shows that the earlier file was not overwritten.
    EXPECT_FALSE(store.add("floor-1", "2", staged(store, "d", "again"), error));
    EXPECT_NE(error.find("already"), std::string::npos);
    // Enabling takes two steps: the decision works out the new list, and set_statuses stores it.
    const auto enabled = v::decide_enable_map(
        map_action("enableMap", {{"mapId", "floor-1"}, {"mapVersion", "2"}}), store.maps());
    ASSERT_EQ(enabled.status, ActionStatus::FINISHED);
    ASSERT_TRUE(store.set_statuses(enabled.maps, error)) << error;
  }
  // The first store is closed by now, so this list comes from the directory alone.
  v::MapStore again(dir);
  EXPECT_EQ(statuses(again.maps()), "floor-1/1=DISABLED floor-1/2=ENABLED ../escape//etc=DISABLED ");
  std::ifstream in(again.file_of("floor-1", "2"));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "two");
  // Every file stays inside the directory, whatever the ids.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_TRUE(entry.path() == dir || entry.path().parent_path() == dir) << entry.path();
  }
  std::string error;
  ASSERT_TRUE(again.remove("floor-1", "1", error)) << error;
  EXPECT_FALSE(fs::exists(again.file_of("floor-1", "1")));
  // With the entry gone, a second removal is an error and not a silent success.
  EXPECT_FALSE(again.remove("floor-1", "1", error));
  EXPECT_EQ(statuses(v::MapStore(dir).maps()), "floor-1/2=ENABLED ../escape//etc=DISABLED ");
}

TEST_F(MapStoreTest, NeverDeletesAMapByItself) {
  const fs::path dir = root_ / "maps";
  std::string error;
  {
    v::MapStore store(dir);
    ASSERT_TRUE(store.add("floor-1", "1", staged(store, "a", "one"), error)) << error;
    ASSERT_TRUE(store.add("floor-1", "2", staged(store, "b", "two"), error)) << error;
  }
  // A map file gone: not listed, but its entry stays through later changes, and the
  // map is listed again once the file is back.
  const fs::path one = v::MapStore::file_of_in(dir, "floor-1", "1");
  // Moved out of the store's directory while no store is open, as if the file had been lost.
  fs::rename(one, root_ / "aside");
  {
    v::MapStore store(dir);
    EXPECT_EQ(statuses(store.maps()), "floor-1/2=DISABLED ");
    // Adding a map rewrites the index, the moment at which the entry of the missing file could be
    // lost.
    ASSERT_TRUE(store.add("floor-2", "1", staged(store, "c", "three"), error)) << error;
  }
  fs::rename(root_ / "aside", one);
  // The returned map comes last, behind floor-2, which was added while it was missing.
  EXPECT_EQ(statuses(v::MapStore(dir).maps()), "floor-1/2=DISABLED floor-2/1=DISABLED floor-1/1=DISABLED ");
  // An index it cannot read: set aside, no map file removed.
  std::ofstream(dir / "maps.json") << "{not json";
  EXPECT_NO_THROW(v::MapStore{dir});
  EXPECT_TRUE(fs::exists(dir / "maps.json.broken-1"));
  EXPECT_TRUE(fs::exists(v::MapStore::file_of_in(dir, "floor-1", "2")));
}

// Reads the whole file unchanged. A file that cannot be opened gives an empty string.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process killed mid-way leaves a partial download, an index never renamed into
// place, or a map file taken before its index entry was written.
TEST_F(MapStoreTest, OpeningCleansWhatAKilledProcessLeft) {
  const fs::path dir = root_ / "maps";
  std::string error;
  {
    v::MapStore store(dir);
    ASSERT_TRUE(store.add("floor-1", "1", staged(store, "a", "one"), error)) << error;
    const auto enabled = v::decide_enable_map(
        map_action("enableMap", {{"mapId", "floor-1"}, {"mapVersion", "1"}}), store.maps());
    ASSERT_TRUE(store.set_statuses(enabled.maps, error)) << error;
    staged(store, "dl-7", "half a ma");
    ASSERT_TRUE(fs::exists(store.staging_file("dl-7")));
    // An action id of any length has a staging file.
    const fs::path long_staging = staged(store, std::string(300, 'x'), "part");
    ASSERT_TRUE(fs::exists(long_staging)) << long_staging;
    // The two ids have the same length and differ only in their last character, so cutting long
    // ids short would make two downloads share one file.
    EXPECT_NE(long_staging, store.staging_file(std::string(299, 'x') + "y"));
  }
  std::ofstream(dir / "maps.json.new") << "{\"maps\": [";
  // The name alone carries the map's id and version, which is how opening the store can list it
  // without an index entry.
  std::ofstream(v::MapStore::file_of_in(dir, "floor-2", "7")) << "taken, index not written";
  const std::string index_before = text_of(dir / "maps.json");

  v::MapStore store(dir);
  // The map found without an entry is adopted as disabled, while floor-1 keeps the enabled status
  // recorded in the index.
  EXPECT_EQ(statuses(store.maps()), "floor-1/1=ENABLED floor-2/7=DISABLED ");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory iterator returns entries in no particular order.
  std::sort(names.begin(), names.end());
  // The ids are written as hex bytes: "floor-1" becomes 666c6f6f722d31 and version "1" becomes 31;
  // version "7" of floor-2 ends in 37. Both staging files and maps.json.new are gone.
  EXPECT_EQ(names, (std::vector<std::string>{"map-666c6f6f722d31-31", "map-666c6f6f722d32-37", "maps.json"}));
  EXPECT_NE(text_of(dir / "maps.json"), index_before);  // the adopted map is in the index now
  EXPECT_EQ(statuses(v::MapStore(dir).maps()), "floor-1/1=ENABLED floor-2/7=DISABLED ");
  ASSERT_EQ(store.problems().size(), 1u);
  EXPECT_NE(store.problems()[0].find("were not in its index"), std::string::npos) << store.problems()[0];
  // The adoption is reported once; the next opening finds a complete index and has nothing to say.
  EXPECT_TRUE(v::MapStore(dir).problems().empty());
}

// A torn or foreign index never stops the store: it is set aside unchanged, the
// entries it still holds keep their status, every map file in the directory is
// listed, and a restart finds the rewritten index.
TEST_F(MapStoreTest, ABrokenIndexIsSetAsideAndTheMapsKept) {
  const std::string good = R"({"mapId": "floor-1", "mapVersion": "1", "mapStatus": "ENABLED"})";
  struct Case {
    const char* name;
    std::string index;
    std::string listed;
    std::string problem;  // text the report contains
  };
  // How much survives depends on where the damage is. Text that is not JSON yields no entries, so
  // even the intact first one loses its ENABLED. If the JSON parses and one entry is bad, the good
  // entry keeps its status and the other map is found by its file, as disabled.
  const std::vector<Case> cases = {
      {"torn mid-way", R"({"maps": [)" + good + ", {\"mapId\": \"flo",
       "floor-1/1=DISABLED floor-1/2=DISABLED ", "not JSON"},
      {"empty", "", "floor-1/1=DISABLED floor-1/2=DISABLED ", "not JSON"},
      {"an array", "[]", "floor-1/1=DISABLED floor-1/2=DISABLED ", "no array 'maps'"},
      {"maps not an array", R"({"maps": 5})", "floor-1/1=DISABLED floor-1/2=DISABLED ", "no array 'maps'"},
      {"a numeric mapStatus",
       R"({"maps": [)" + good + R"(, {"mapId": "floor-1", "mapVersion": "2", "mapStatus": 5}]})",
       "floor-1/1=ENABLED floor-1/2=DISABLED ", "maps[1]: mapStatus"},
      {"an unknown mapStatus",
       R"({"maps": [{"mapId": "floor-1", "mapVersion": "2", "mapStatus": "ON"}, )" + good + "]}",
       "floor-1/1=ENABLED floor-1/2=DISABLED ", "maps[0]: mapStatus"},
      {"a numeric mapVersion",
       R"({"maps": [)" + good + R"(, {"mapId": "floor-1", "mapVersion": 2, "mapStatus": "ENABLED"}]})",
       "floor-1/1=ENABLED floor-1/2=DISABLED ", "maps[1]: mapId and mapVersion"},
      {"an entry twice", R"({"maps": [)" + good + ", " + good + "]}", "floor-1/1=ENABLED floor-1/2=DISABLED ",
       "listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "maps";
    // Starts from nothing, so that the index set aside is numbered 1 in each row.
    fs::remove_all(dir);
    {
      v::MapStore store(dir);
      std::string error;
      ASSERT_TRUE(store.add("floor-1", "1", staged(store, "a", "one"), error)) << error;
      ASSERT_TRUE(store.add("floor-1", "2", staged(store, "b", "two"), error)) << error;
    }
    std::ofstream(dir / "maps.json", std::ios::trunc) << c.index;
    // An optional lets the construction happen inside the assertion while the store stays usable
    // after it.
    std::optional<v::MapStore> store;
    ASSERT_NO_THROW(store.emplace(dir));
    EXPECT_EQ(statuses(store->maps()), c.listed);
    ASSERT_EQ(store->problems().size(), 1u);
    const std::string& said = store->problems()[0];
    EXPECT_NE(said.find("maps.json is not a map index"), std::string::npos) << said;
    EXPECT_NE(said.find(c.problem), std::string::npos) << said;
    EXPECT_NE(said.find("set aside as maps.json.broken-1"), std::string::npos) << said;
    EXPECT_EQ(text_of(dir / "maps.json.broken-1"), c.index);
    // Reopening without a problem and with the same list shows that a valid index was written in
    // place of the broken one.
    const v::MapStore again(dir);
    EXPECT_TRUE(again.problems().empty());
    EXPECT_EQ(statuses(again.maps()), c.listed);
  }
  // A second broken index does not replace the first one set aside.
  const fs::path dir = root_ / "maps";
  std::ofstream(dir / "maps.json", std::ios::trunc) << "{";
  const v::MapStore store(dir);
  // The loop clears the directory only at the start of a row, so the last row's broken index is
  // still here as number 1 and the new one has to take number 2.
  EXPECT_EQ(text_of(dir / "maps.json.broken-1"), cases.back().index);
  EXPECT_EQ(text_of(dir / "maps.json.broken-2"), "{");
}

// The agent must start on a torn index: the vehicle lists the maps it still has.
TEST_F(MapStoreTest, AVehicleStartsOnATornIndex) {
  v::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "t-1";
  config.protocol = v::ProtocolVersion::V2_1;
  config.mapDir = (root_ / "maps").string();
  {
    v::MapStore store(config.mapDir);
    std::string error;
    ASSERT_TRUE(store.add("floor-1", "1", staged(store, "a", "one"), error)) << error;
  }
  // Cut in the middle of a key, so no entry can be read; the vehicle has to find floor-1 by its
  // file and lists it as disabled.
  std::ofstream(root_ / "maps" / "maps.json", std::ios::trunc) << R"({"maps": [{"mapId": "floor-1", "mapVe)";
  v::SimulatedDriver driver;
  vtest::Recorder sent;
  std::optional<v::Vehicle> vehicle;
  ASSERT_NO_THROW(vehicle.emplace(config, driver, sent.sink()));
  EXPECT_EQ(statuses(vehicle->state().maps), "floor-1/1=DISABLED ");
}

// The index reaches the disk before it replaces the old one: the new file is
// flushed under its temporary name, then the directory after the rename.
TEST_F(MapStoreTest, TheIndexIsFlushedBeforeAndAfterItsRename) {
  // The recorded paths come from /proc with symbolic links resolved, so the expected ones must be
  // resolved too. Only root_ exists at this point, hence "maps" is appended afterwards.
  const fs::path dir = fs::canonical(root_) / "maps";
  v::MapStore store(dir);
  const fs::path file = staged(store, "a", "one");
  {
    std::lock_guard<std::mutex> lock(synced_mutex);
    // Forgets any flushes made while the store was opened, so that only those of add() are
    // compared.
    synced.clear();
  }
  std::string error;
  ASSERT_TRUE(store.add("floor-1", "1", file, error)) << error;
  std::lock_guard<std::mutex> lock(synced_mutex);
  // The temporary name shows that the content was flushed before the rename. Flushing the
  // directory afterwards makes the rename itself last through a power failure. The comparison is
  // exact, so an additional or reordered flush fails it.
  EXPECT_EQ(synced, (std::vector<std::string>{(dir / "maps.json.new").string(), dir.string()}));
}

}  // namespace
