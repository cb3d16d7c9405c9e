// Protocol versions, corridors and maps.

#include "vehicle_core_test_support.hpp"

namespace {

using namespace vcore_test;

}  // namespace

// One row of the table below. The first fields set up the driver, the core and the order; the last
// holds the outcome, where an empty text stands for acceptance.
struct VersionCase {
  const char* what;
  v::ProtocolVersion version;
  bool corridors;    // the driver honours corridors
  bool corridor;     // edge 0 carries one
  bool mapIds;       // the nodes carry positions on map "hall"
  bool hallOnBoard;  // the vehicle has map "hall"
  // Written into the order's header independently of the core's own version, so a row can pair a
  // 2.1 core with a 2.0.0 or 3.0.0 message.
  std::string headerVersion;
  std::string expect;  // last error, "" accepted
};

TEST(VehicleCoreVersions, FieldsTheVersionDoesNotDefineAndMapsOfAnOrder) {
  using PV = v::ProtocolVersion;
  // Rows that differ in one setting belong together. An unhonoured corridor is refused under both
  // versions, but 2.0 refers to it by position (edges[0].corridor) and 2.1 by edgeId=AB plus the
  // feature name order.edges.corridor.
  const std::vector<VersionCase> cases = {
      {"2.0: a corridor the driver honours", PV::V2_0, true, true, false, false, "2.0.0", ""},
      {"2.0: a corridor the driver does not honour", PV::V2_0, false, true, false, false, "2.0.0",
       "orderError orderId=o1 field=edges[0].corridor"},
      {"2.1: a corridor the driver honours", PV::V2_1, true, true, false, false, "2.1.0", ""},
      {"2.1: a corridor the driver does not honour", PV::V2_1, false, true, false, false, "2.1.0",
       "orderError orderId=o1 edgeId=AB field=order.edges.corridor"},
      {"2.1 reads a 2.0 message of the same major version", PV::V2_1, true, false, false, false, "2.0.0", ""},
      {"another major version", PV::V2_1, true, false, false, false, "3.0.0",
       "validationError topic=order headerId=1 field=version"},
      {"2.1: the order's map is on the vehicle", PV::V2_1, true, false, true, true, "2.1.0", ""},
      {"2.1: the order names a map the vehicle lacks", PV::V2_1, true, false, true, false, "2.1.0",
       "orderError orderId=o1 orderUpdateId=0 nodeId=A mapId=hall"},
      {"2.0 keeps no maps: mapIds are not checked", PV::V2_0, true, false, true, false, "2.0.0", ""},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core(caps_with_corridors(c.corridors), config_for(c.version));
    // The map list has to reach the core before the order, because the order's mapIds are checked
    // against it on arrival. Without this step the core knows no map "hall", which is what the
    // refusal naming node A relies on.
    if (c.hallOnBoard)
      core.in([&](v::VehicleCore& k, v::Decisions& d) {
        k.mapsLoaded({{"hall", "1", v::MapStatus::ENABLED, {}}}, d);
      });
    v::Order o = order("o1", 0, "A B");
    // Replaces whatever version the order helper left in the header; the major version decides
    // whether the message is read at all.
    o.header.version = c.headerVersion;
    if (c.corridor) o.edges[0].corridor = v::Corridor{0.5, 0.5, std::nullopt};
    if (c.mapIds)
      for (v::Node& n : o.nodes) n.nodePosition = at_xy(0.0, 0.0);
    core.order(o);
    EXPECT_EQ(core.last_error(), c.expect);
    // An accepted order must have produced a command and a refused one none. With expect "" the
    // right side is false, so the log must not be empty.
    EXPECT_EQ(core.log.empty(), !c.expect.empty()) << core.driver_log();
  }
}

// Runs the same checks under both versions with a driver that honours corridors, so a difference
// in the factsheet comes from the version and not from the driver.
TEST(VehicleCoreVersions, FactsheetAndStateFollowTheVersion) {
  for (const auto version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1}) {
    const bool v21 = version == v::ProtocolVersion::V2_1;
    SCOPED_TRACE(v::version_string(version));
    Core core(caps_with_corridors(true), config_for(version));
    const v::Factsheet f = core.core.factsheet();
    // The features are searched as text. The quotes around downloadMap make the search match a
    // whole JSON string and not a part of a longer one.
    const std::string features = f.protocolFeatures.dump();
    EXPECT_EQ(features.find("order.edges.corridor") != std::string::npos, v21);
    EXPECT_EQ(features.find("\"downloadMap\"") != std::string::npos, v21);
    // Matches the dumped text exactly, so under 2.1 a change in spacing, key order or scope order
    // fails here. The NODE scope is what lets an order carry enableMap at a node, as a later test
    // does.
    EXPECT_EQ(
        features.find(R"({"actionScopes":["INSTANT","NODE"],"actionType":"enableMap"})") != std::string::npos,
        v21)
        << features;
    EXPECT_EQ(core.state().hasMaps, v21);
  }
}

// One script of steps run on a fresh core that starts with the maps in onBoard. The expectations
// are compared once, after the last step, so intermediate statuses are not checked.
struct MapCase {
  const char* what;
  v::ProtocolVersion version;
  std::vector<v::Map> onBoard;
  // Steps: "dl:ID:MAP:VER", "en:ID:MAP:VER", "del:ID:MAP:VER" (instant actions),
  // "RUNNING:ID" / "FINISHED:ID" / "FAILED:ID" (download steps), "at:MAP" (position).
  std::string steps;
  // Serves twice: as the argument that tells statuses_of what to look up, and as the text its
  // answer must equal.
  std::string statuses;
  // Compared under 2.1; for another version the expected text is empty whatever stands here.
  std::string maps;
  std::string log;    // commands for the shell
  std::string error;  // last error
};

TEST(VehicleCoreMaps, MapActionsChangeTheListAsTheRulesSay) {
  using PV = v::ProtocolVersion;
  // Two versions of one mapId, the first enabled. Enabling version 2 must therefore change both
  // entries: m1@1 goes to DISABLED and m1@2 to ENABLED, followed by one storeMaps.
  const v::Map m1v1{"m1", "1", v::MapStatus::ENABLED, {}};
  const v::Map m1v2{"m1", "2", v::MapStatus::DISABLED, {}};
  // A refused action shows in three places: its status is FAILED, the map list stays as it was,
  // and no command for it reaches the log. In the row with two downloads the log therefore holds
  // the one from d1.
  const std::vector<MapCase> cases = {
      {"a download: INITIALIZING, RUNNING, FINISHED with the map DISABLED",
       PV::V2_1,
       {},
       "dl:d1:m1:1 RUNNING:d1 FINISHED:d1",
       "d1=FINISHED",
       "m1@1=DISABLED",
       "download m1@1",
       ""},
      {"a download under way", PV::V2_1, {}, "dl:d1:m1:1", "d1=INITIALIZING", "", "download m1@1", ""},
      {"a download that fails changes nothing",
       PV::V2_1,
       {},
       "dl:d1:m1:1 RUNNING:d1 FAILED:d1",
       "d1=FAILED",
       "",
       "download m1@1",
       "mapDownloadError actionId=d1 mapId=m1 mapVersion=1"},
      {"downloading a map already present is refused",
       PV::V2_1,
       {m1v1},
       "dl:d1:m1:1",
       "d1=FAILED",
       "m1@1=ENABLED",
       "",
       "mapDownloadError actionId=d1 mapId=m1 mapVersion=1"},
      {"downloading a map being downloaded is refused",
       PV::V2_1,
       {},
       "dl:d1:m1:1 dl:d2:m1:1",
       "d1=INITIALIZING d2=FAILED",
       "",
       "download m1@1",
       "mapDownloadError actionId=d2 mapId=m1 mapVersion=1"},
      {"enabling one version disables the others of its mapId",
       PV::V2_1,
       {m1v1, m1v2},
       "en:e1:m1:2",
       "e1=FINISHED",
       "m1@1=DISABLED m1@2=ENABLED",
       "storeMaps",
       ""},
      {"enabling a map not on the vehicle",
       PV::V2_1,
       {m1v1},
       "en:e1:m1:3",
       "e1=FAILED",
       "m1@1=ENABLED",
       "",
       "mapEnableError actionId=e1 mapId=m1 mapVersion=3"},
      {"deleting a map",
       PV::V2_1,
       {m1v1, m1v2},
       "del:x1:m1:2",
       "x1=FINISHED",
       "m1@1=ENABLED",
       "deleteMap m1@2",
       ""},
      {"deleting the enabled map the robot is on is refused",
       PV::V2_1,
       {m1v1},
       "at:m1 del:x1:m1:1",
       "x1=FAILED",
       "m1@1=ENABLED",
       "",
       "mapDeleteError actionId=x1 mapId=m1 mapVersion=1"},
      {"2.0 has no map actions",
       PV::V2_0,
       {},
       "dl:d1:m1:1",
       "d1=FAILED",
       "",
       "",
       "instantActionError actionId=d1 actionType=downloadMap"},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core(v::SimulatedDriver::default_capabilities(), config_for(c.version));
    core.in([&](v::VehicleCore& k, v::Decisions& d) { k.mapsLoaded(c.onBoard, d); });
    std::istringstream in(c.steps);
    // Each step is finished before the next is read, so order matters: in "dl:d1:m1:1 dl:d2:m1:1"
    // the second request meets the first download still under way.
    for (std::string step; in >> step;) {
      std::vector<std::string> f;
      std::istringstream parts(step);
      // "dl:d1:m1:1" becomes {dl, d1, m1, 1} and "at:m1" becomes {at, m1}. Map actions need all
      // four parts, the other steps two; the count is not checked.
      for (std::string part; std::getline(parts, part, ':');) f.push_back(part);
      // A first part that is neither one of these keys nor "at" is taken as the status of a
      // download step.
      const std::map<std::string, std::string> types = {
          {"dl", "downloadMap"}, {"en", "enableMap"}, {"del", "deleteMap"}};
      if (types.count(f[0]) != 0) {
        v::InstantActions m;
        m.header = header();
        m.actions.push_back(map_action(types.at(f[0]), f[1], f[2], f[3]));
        core.in([&](v::VehicleCore& k, v::Decisions& d) { k.instantActions(m, d); });
      } else if (f[0] == "at") {
        // Tells the core which map the robot is on. The refusal to delete m1@1 depends on this
        // having come before the delete.
        v::AgvPosition p;
        p.mapId = f[1];
        p.positionInitialized = true;
        core.in([&](v::VehicleCore& k, v::Decisions& d) { k.position(p, std::nullopt, d); });
      } else {
        v::MapDecision step_;
        // Turns the text into the status and ends the test on an unknown word, so a mistyped step
        // is not passed on as some default status.
        ASSERT_TRUE(v::parse(f[0], step_.status)) << f[0];
        // The reporter of a failed download supplies the error itself. Its references are fixed to
        // m1 and version 1, so a row with a FAILED step has to download that map for the expected
        // error to fit.
        if (step_.status == ActionStatus::FAILED) {
          step_.resultDescription = "download failed: 404";
          step_.error =
              v::detail::make_error(v::kMapDownloadError,
                                    {v::detail::ref("actionId", f[1]), v::detail::ref("mapId", "m1"),
                                     v::detail::ref("mapVersion", "1")},
                                    "download failed: 404");
        }
        // The report is tied to its download by the action id, here the second part of the step.
        core.in([&](v::VehicleCore& k, v::Decisions& d) { k.mapDownload(f[1], step_, d); });
      }
    }
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
    EXPECT_EQ(maps_text(core.state()), c.version == PV::V2_1 ? c.maps : "");
    EXPECT_EQ(core.driver_log(), c.log);
    EXPECT_EQ(core.last_error(), c.error);
  }
}

// Two separate cases on one core: a map action carried by an order's node, then a download command
// that the shell cannot take.
TEST(VehicleCoreMaps, EnableMapAtANodeIsTheVehiclesOwnAndADownloadWithoutTheShellFails) {
  Core core(v::SimulatedDriver::default_capabilities(), config_for(v::ProtocolVersion::V2_1));
  core.in([&](v::VehicleCore& k, v::Decisions& d) {
    // Version 2 must be on board, though disabled, before the order comes, or enableMap at B would
    // have nothing to enable.
    k.mapsLoaded({{"m1", "1", v::MapStatus::ENABLED, {}}, {"m1", "2", v::MapStatus::DISABLED, {}}}, d);
  });
  v::Order o = order("o1", 0, "A B");
  o.nodes[1].actions.push_back(map_action("enableMap", "n1", "m1", "2"));
  // HARD permits neither driving nor another action while this one runs.
  o.nodes[1].actions.back().blockingType = v::BlockingType::HARD;
  core.order(o);
  ASSERT_EQ(core.last_error(), "");
  // The action belongs to node B, so it runs on arrival there; storeMaps accordingly follows the
  // drive in the log.
  core.script("moving arrive");
  EXPECT_EQ(core.driver_log(), "drive A-B; storeMaps");  // no startAction for the driver
  EXPECT_EQ(core.statuses("n1"), "n1=FINISHED");
  EXPECT_EQ(maps_text(core.state()), "m1@1=DISABLED m1@2=ENABLED");

  // Makes the command fail when it is handed over. Map m2 is neither on board nor being
  // downloaded, so the failure expected below cannot come from the check for duplicates.
  core.throws.insert(Command::Kind::downloadMap);  // the shell has no downloader
  v::InstantActions m;
  m.header = header();
  m.actions.push_back(map_action("downloadMap", "d1", "m2", "1"));
  core.in([&](v::VehicleCore& k, v::Decisions& d) { k.instantActions(m, d); });
  EXPECT_EQ(core.statuses("d1"), "d1=FAILED");
  EXPECT_EQ(core.last_error(), "mapDownloadError actionId=d1 mapId=m2 mapVersion=1");
}

// Sends instant actions first and an order afterwards, then looks at which of their states are
// still listed next to the order's own.
TEST(VehicleCoreVersions, ANewOrderKeepsOnlyInstantActionsUnderWay) {
  for (const auto version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1}) {
    const bool v21 = version == v::ProtocolVersion::V2_1;
    SCOPED_TRACE(v::version_string(version));
    Core core(v::SimulatedDriver::default_capabilities(), config_for(version));
    core.instant("stateRequest", "s1");
    core.instant("startCharging", "c1");  // handed to the driver, under way
    // 2.0 has no map actions, so d1 is not sent there and the same query finds nothing for it.
    if (v21) {
      v::InstantActions m;
      m.header = header();
      m.actions.push_back(map_action("downloadMap", "d1", "m2", "1"));
      core.in([&](v::VehicleCore& k, v::Decisions& d) { k.instantActions(m, d); });
    }
    core.order(order("o1", 0, "A B+pick:p1 | C+drop:p2"));
    ASSERT_EQ(core.last_error(), "");
    // "-" marks an id the state does not list. s1 was already done when the order came and is
    // dropped, while c1 and d1 are still under way and stay. p2 sits on the horizon node C and is
    // listed as WAITING like p1.
    EXPECT_EQ(core.statuses("s1 c1 d1 p1 p2"), v21 ? "s1=- c1=RUNNING d1=INITIALIZING p1=WAITING p2=WAITING"
                                                   : "s1=- c1=RUNNING d1=- p1=WAITING p2=WAITING");
  }
}

// The state by version: 3.0 lists instant actions' states apart from the order's,
// takes the battery current, and shows an AUTOACK stop (a value 3.0 lacks) as MANUAL.
TEST(VehicleCoreVersions, TheStateSplitsInstantActionsAndHasNoAutoAckUnder3_0) {
  for (const auto version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1, v::ProtocolVersion::V3_0}) {
    const bool v30 = version == v::ProtocolVersion::V3_0;
    SCOPED_TRACE(v::version_string(version));
    Core core(v::SimulatedDriver::default_capabilities(), config_for(version));
    v::InstantActions charge;
    charge.header = header();
    // The header must carry the core's major version, or the message would be refused before its
    // actions are looked at.
    charge.header.version = v::version_string(version);
    charge.actions.push_back(action("startCharging", "c1"));  // handed to the driver, under way
    core.in([&](v::VehicleCore& k, v::Decisions& d) { k.instantActions(charge, d); });
    v::Order o = order("o1", 0, "A B+pick:p1");
    o.header.version = v::version_string(version);
    core.order(o);
    ASSERT_EQ(core.last_error(), "");
    // Puts a space after every id, hence the trailing space in the expected texts. The order of
    // the ids counts too: c1 was sent before the order and comes ahead of p1.
    const auto ids = [](const std::vector<v::ActionState>& states) {
      std::string out;
      for (const v::ActionState& a : states) out += a.actionId + " ";
      return out;
    };
    const v::State s = core.state();
    EXPECT_EQ(ids(s.actionStates), v30 ? "p1 " : "c1 p1 ");
    EXPECT_EQ(ids(s.instantActionStates), v30 ? "c1 " : "");
    v::BatteryState b;
    b.batteryCharge = 100.0;  // as before: only the current changes
    b.batteryCurrent = -2.5;
    core.in([&](v::VehicleCore& k, v::Decisions& d) {
      k.batteryState(b, d);
      // Checked before safetyState is called, so the stop cannot be what asked for a new state.
      EXPECT_TRUE(d.state);
      v::SafetyState stop;
      stop.eStop = v::EStop::AUTOACK;
      k.safetyState(stop, d);
    });
    const v::State after = core.state();
    EXPECT_EQ(after.batteryState.batteryCurrent, -2.5);
    EXPECT_EQ(after.safetyState.eStop, v30 ? v::EStop::MANUAL : v::EStop::AUTOACK);
    // The state must also be expressible in the version's own message form, the stop included.
    EXPECT_NO_THROW(v::write(after, version));
  }
}

// The pose instant action under each version's name (3.0: initializePosition); the
// driver is told initPosition in every version. The other name is not supported.
TEST(VehicleCoreVersions, ThePoseActionGoesByTheVersionsName) {
  // lastNodeId is part of the pose so that the test can see in the state whether the action took
  // effect.
  const v::Json pose = {{"x", 3.0}, {"y", 4.0}, {"theta", 1.5}, {"mapId", "hall"}, {"lastNodeId", "N7"}};
  for (const auto version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1, v::ProtocolVersion::V3_0}) {
    const bool v30 = version == v::ProtocolVersion::V3_0;
    for (const char* type : {"initPosition", "initializePosition"}) {
      // True when name and version belong together. For 2.1 with initPosition both sides are
      // false, giving true; for 3.0 with initPosition it is true against false, giving false.
      const bool own = v30 == (std::string(type) == "initializePosition");
      SCOPED_TRACE(std::string(type) + " under " + v::version_string(version));
      Core core(v::SimulatedDriver::default_capabilities(), config_for(version));
      v::InstantActions m;
      m.header = header();
      m.header.version = v::version_string(version);
      m.actions.push_back(with_params(type, "i1", pose));
      // Keeps a copy of the decisions, which the callback receives by reference, so the commands
      // can be examined after it returns.
      v::Decisions decided;
      core.in([&](v::VehicleCore& k, v::Decisions& d) {
        k.instantActions(m, d);
        decided = d;
      });
      const v::State s = core.state();
      std::string status;
      // 3.0 lists instant actions apart from the order's, so both lists are searched. If i1 is in
      // neither, status stays empty and matches neither expected value.
      for (const auto* list : {&s.actionStates, &s.instantActionStates})
        for (const v::ActionState& a : *list)
          if (a.actionId == "i1") status = v::to_string(a.actionStatus);
      EXPECT_EQ(status, own ? "FINISHED" : "FAILED");
      // A refused action must leave the last node untouched, here still empty.
      EXPECT_EQ(s.lastNodeId, own ? "N7" : "");
      const auto handed =
          std::find_if(decided.commands.begin(), decided.commands.end(),
                       [](const v::Command& c) { return c.kind == v::Command::Kind::instantAction; });
      // An ASSERT because handed is dereferenced below; going on with the end iterator would be
      // undefined behaviour. It also demands that a name of the other version hands the driver no
      // instant action.
      ASSERT_EQ(handed != decided.commands.end(), own);
      if (own) {
        EXPECT_EQ(handed->action.action.actionType, "initPosition");
      }
    }
  }
}
