// vda5050_codec_samples MESSAGES_DIR OUT_DIR
//
// Writes OUT_DIR/<topic>/<name>.json: the codec's output for a set of records built
// here (every optional field set in one of them; the records with the 2.1 fields
// written once for 2.1 and once for 2.0; records with the 3.0 fields, every
// connection state and a visualization written for 3.0, and a factsheet built for
// 3.0), and each MESSAGES_DIR/<topic>/*.json read and written again for its own version. The schema check
// validates them. Exit 0, 1 when a message does not read or a file cannot be written, 2 on bad usage.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/factsheet_builder.hpp"

namespace {

namespace v = mission_adapters::vda5050;
namespace fs = std::filesystem;
using v::Json;

// The version argument picks the timestamp's form and nothing else: h.version keeps its default,
// and the writers are told their version separately. A record meant for 3.0 therefore needs a new
// header from here, which is why the 3.0 builders replace the one they inherit.
v::Header header(std::uint32_t id, v::ProtocolVersion version = v::ProtocolVersion::V2_0) {
  v::Header h;
  h.headerId = id;
  h.timestamp = v::iso8601_utc_now(version);
  h.manufacturer = "acme";
  h.serialNumber = "ci-1";
  return h;
}

// Leaves actionParameters empty and hasActionParameters at its default. A caller that adds
// parameters sets the flag itself.
v::Action action(const std::string& id, const std::string& type, v::BlockingType blocking) {
  v::Action a;
  a.actionId = id;
  a.actionType = type;
  a.blockingType = blocking;
  return a;
}

// Three nodes joined by two edges. N0, E0 and N1 are released while E1 and N2 are not, so the
// released part ends on a node. The 2.1 and 3.0 orders are built on this one and index its nodes,
// edges and first action directly; shortening it would break them.
v::Order full_order() {
  v::Order o;
  o.header = header(11);
  o.orderId = "sample-order";
  o.orderUpdateId = 2;
  o.zoneSetId = "zones-1";
  for (int i = 0; i < 3; ++i) {
    v::Node n;
    n.nodeId = "N" + std::to_string(i);
    // Nodes take the even numbers 0, 2 and 4, which leaves 1 and 3 for the edges between them.
    n.sequenceId = static_cast<std::uint32_t>(2 * i);
    n.released = i < 2;
    n.nodeDescription = "node " + std::to_string(i);
    v::NodePosition p;
    p.x = 1.5 * i;
    p.y = -0.5 * i;
    p.theta = 0.25;
    p.allowedDeviationXY = 0.1;
    p.allowedDeviationTheta = 0.2;
    p.mapId = "floor-1";
    p.mapDescription = "ground floor";
    n.nodePosition = p;
    v::Action a = action("node-action-" + std::to_string(i), "pick", v::BlockingType::HARD);
    a.actionDescription = "pick it";
    // One value of each JSON shape a parameter may carry: string, number, array, boolean and
    // object.
    a.actionParameters = {{"loadId", "p-1"},
                          {"height", 0.4},
                          {"flags", Json::array({"a", "b"})},
                          {"check", true},
                          {"offset", Json{{"x", 0.1}}}};
    // Set together with the parameters, here and wherever else this program fills them, so the
    // record states that the list is present.
    a.hasActionParameters = true;
    n.actions.push_back(a);
    o.nodes.push_back(n);
  }
  for (int i = 0; i < 2; ++i) {
    v::Edge e;
    e.edgeId = "E" + std::to_string(i);
    // E0 gets 1, between N0 (0) and N1 (2); E1 gets 3, between N1 (2) and N2 (4).
    e.sequenceId = static_cast<std::uint32_t>(2 * i + 1);
    e.released = i < 1;
    // The end points are copied from the nodes, so the node loop has to run first. The highest
    // index used is 1 + 1 = 2, the last of the three nodes.
    e.startNodeId = o.nodes[static_cast<std::size_t>(i)].nodeId;
    e.endNodeId = o.nodes[static_cast<std::size_t>(i) + 1].nodeId;
    e.edgeDescription = "edge";
    e.maxSpeed = 1.0;
    e.maxHeight = 2.0;
    e.minHeight = 0.1;
    e.orientation = 0.0;
    e.orientationType = v::OrientationType::GLOBAL;
    e.direction = "straight";
    e.rotationAllowed = true;
    e.maxRotationSpeed = 0.6;
    e.length = 1.6;
    // A degree 1 curve with two control points needs 2 + 1 + 1 = 4 knots, as given. Its end points
    // are the positions of N0 (0, 0) and N1 (1.5, -0.5).
    e.trajectory = Json::parse(
        R"({"degree":1,"knotVector":[0,0,1,1],"controlPoints":[{"x":0,"y":0},{"x":1.5,"y":-0.5,"weight":1}]})");
    e.actions.push_back(action("edge-action-" + std::to_string(i), "beep", v::BlockingType::NONE));
    o.edges.push_back(e);
  }
  return o;
}

// Nothing but the header is set, so this shows what the writer makes of a default state. main also
// derives the 3.0 idle and startup records from it.
v::State idle_state() {
  v::State s;
  s.header = header(1);
  return s;
}

// A vehicle that has left N0 of the sample order and is driving along E0. The node and edge states
// are what remains of that order, with the same ids and sequence numbers: E0 (1), N1 (2), E1 (3),
// N2 (4).
v::State full_state() {
  v::State s;
  s.header = header(2);
  s.orderId = "sample-order";
  s.orderUpdateId = 2;
  s.zoneSetId = "zones-1";
  s.lastNodeId = "N0";
  s.lastNodeSequenceId = 0;
  s.driving = true;
  s.paused = false;
  s.newBaseRequest = false;
  s.distanceSinceLastNode = 0.7;
  s.operatingMode = v::OperatingMode::SERVICE;
  v::NodePosition p;
  p.x = 1.5;
  p.y = -0.5;
  p.theta = 0.25;
  p.mapId = "floor-1";
  // Filled by position, so the values must follow the member order of the struct. N1 carries its
  // description and position, N2 neither, which gives the writer both forms.
  s.nodeStates.push_back({"N1", 2, std::string("node 1"), p, true});
  s.nodeStates.push_back({"N2", 4, std::nullopt, std::nullopt, false});
  s.edgeStates.push_back(
      {"E0", 1, std::string("edge"), true,
       Json::parse(R"({"degree":1,"knotVector":[0,0,1,1],"controlPoints":[{"x":0,"y":0},{"x":1,"y":1}]})")});
  s.edgeStates.push_back({"E1", 3, std::nullopt, false, std::nullopt});
  v::AgvPosition pos;
  pos.x = 0.5;
  pos.y = -0.1;
  pos.theta = 0.2;
  pos.mapId = "floor-1";
  pos.mapDescription = "ground floor";
  pos.positionInitialized = true;
  pos.localizationScore = 0.8;
  pos.deviationRange = 0.05;
  s.agvPosition = pos;
  s.velocity = v::Velocity{0.5, 0.0, 0.1};
  s.loads = Json::parse(R"([{"loadId":"p-1","loadType":"EPAL","weight":120}])");
  // One action state per listed status. The id is built from the status text, so the ids stay
  // distinct within the list.
  for (v::ActionStatus status :
       {v::ActionStatus::WAITING, v::ActionStatus::INITIALIZING, v::ActionStatus::RUNNING,
        v::ActionStatus::PAUSED, v::ActionStatus::FINISHED, v::ActionStatus::FAILED}) {
    s.actionStates.push_back({std::string("a-") + v::to_string(status), std::string("pick"), std::string("d"),
                              status, std::string("r")});
  }
  // Also by position: batteryCharge comes first and reach last. batteryHealth and batteryCurrent
  // are not given here; the 2.1 and 3.0 builders set them by name.
  s.batteryState = {64.5, 24.2, 90, true, 1200.0};
  // The first error has references and a description, the second has neither, so both the filled
  // and the bare form are written. full_state_2_1 later adds its hint to the first one.
  s.errors.push_back({"orderUpdateError",
                      {{"orderId", "sample-order"}, {"orderUpdateId", "1"}},
                      std::string("lower orderUpdateId"),
                      v::ErrorLevel::WARNING});
  s.errors.push_back({"validationError", {}, std::nullopt, v::ErrorLevel::FATAL});
  s.information.push_back({"note", {{"k", "v"}}, std::string("d"), v::InfoLevel::DEBUG});
  s.hasInformation = true;
  s.safetyState = {v::EStop::MANUAL, true};
  return s;
}

// The full records with every 2.1 field set as well.
v::Order full_order_2_1() {
  v::Order o = full_order();
  // E0's corridor names a reference point and E1's does not, so the optional member is written
  // once and left out once.
  o.edges[0].corridor = v::Corridor{0.5, 0.25, v::CorridorRefPoint::CONTOUR, Json::object()};
  o.edges[1].corridor = v::Corridor{1.0, 1.0, std::nullopt, Json::object()};
  return o;
}

v::State full_state_2_1() {
  v::State s = full_state();
  s.batteryState.batteryHealth = 87.5;
  s.errors[0].errorHint = "send the next orderUpdateId";
  // Two entries share the id floor-1 and differ in version, 3 enabled and 4 disabled. The id alone
  // does not identify an entry.
  s.maps.push_back({"floor-1", "3", v::MapStatus::ENABLED, std::string("ground floor")});
  s.maps.push_back({"floor-1", "4", v::MapStatus::DISABLED, std::nullopt});
  s.hasMaps = true;
  return s;
}

// The sections are held as JSON trees, not typed records. A typing mistake in one of these
// literals compiles, then throws from Json::parse at run time, which main reports with exit code
// 1.
v::Factsheet factsheet() {
  v::Factsheet f;
  f.header = header(1);
  f.typeSpecification =
      Json::parse(R"({"seriesName":"sample","agvKinematic":"DIFF","agvClass":"CARRIER","maxLoadMass":100,)"
                  R"("localizationTypes":["NATURAL"],"navigationTypes":["AUTONOMOUS"]})");
  f.physicalParameters = Json::parse(
      R"({"speedMin":0.01,"speedMax":1.5,"accelerationMax":0.5,"decelerationMax":0.5,"heightMin":0.3,)"
      R"("heightMax":0.5,"width":0.6,"length":0.9})");
  f.protocolLimits =
      Json::parse(R"({"maxStringLens":{"idLen":64},"maxArrayLens":{"order.nodes":1000},)"
                  R"("timing":{"minOrderInterval":0.1,"minStateInterval":0.1,"defaultStateInterval":30}})");
  f.protocolFeatures =
      Json::parse(R"({"optionalParameters":[{"parameter":"order.nodes.nodePosition","support":"SUPPORTED"}],)"
                  R"("agvActions":[{"actionType":"startPause","actionScopes":["INSTANT"]},)"
                  R"({"actionType":"cancelOrder","actionScopes":["INSTANT"]}]})");
  f.agvGeometry = Json::object();
  f.loadSpecification = Json::object();
  f.localizationParameters = Json::object();
  return f;
}

v::Factsheet factsheet_2_1() {
  v::Factsheet f = factsheet();
  // Every name of the two lists, which the 2.1.0 schema enumerates.
  Json localization = Json::array();
  // The names come from the codec's own enum tables, so a value added there reaches the schema
  // check without a change here.
  for (const char* name : v::detail::EnumNames<v::LocalizationType>::names) localization.push_back(name);
  Json navigation = Json::array();
  for (const char* name : v::detail::EnumNames<v::NavigationType>::names) navigation.push_back(name);
  f.typeSpecification["localizationTypes"] = localization;
  f.typeSpecification["navigationTypes"] = navigation;
  // The addresses belong to a block reserved for documentation, so the sample points at no real
  // host.
  f.vehicleConfig = Json::parse(
      R"({"versions":[{"key":"softwareVersion","value":"1.0.0"}],)"
      R"("network":{"dnsServers":["192.0.2.53"],"ntpServers":["192.0.2.123"],"localIpAddress":"192.0.2.10",)"
      R"("netmask":"255.255.255.0","defaultGateway":"192.0.2.1"}})");
  return f;
}

// The full records with every 3.0 field set as well.
v::Order full_order_3_0() {
  v::Order o = full_order_2_1();
  // The inherited header carries a timestamp made for 2.0; this one is made for 3.0 and keeps the
  // id 11.
  o.header = header(11, v::ProtocolVersion::V3_0);
  o.orderDescription = "the sample order";
  // Using -> on an empty optional is undefined behaviour. This line relies on full_order having
  // set nodePosition, and the corridor lines below rely on full_order_2_1 having set the corridor.
  o.nodes[0].nodePosition->allowedDeviationEllipse = v::DeviationEllipse{0.3, 0.1, -0.5};
  o.nodes[0].actions[0].retriable = true;
  o.edges[0].reachOrientationBeforeEntering = true;
  // Replaces the CONTOUR inherited from the 2.1 order. E1's corridor is left as it was, so a
  // corridor without the 3.0 members is written too.
  o.edges[0].corridor->corridorRefPoint = v::CorridorRefPoint::KINEMATICCENTER;
  o.edges[0].corridor->releaseRequired = true;
  o.edges[0].corridor->releaseLossBehavior = v::ReleaseLossBehavior::RETURN;
  // A trajectory of control points alone, without degree or knots, running from N1 (1.5, -0.5) to
  // N2 (3, -1). E0 keeps the full form, so the order shows both.
  o.edges[1].trajectory = Json::parse(R"({"controlPoints":[{"x":1.5,"y":-0.5},{"x":3,"y":-1}]})");
  return o;
}

v::State full_state_3_0() {
  v::State s = full_state_2_1();
  s.header = header(2, v::ProtocolVersion::V3_0);
  s.operatingMode = v::OperatingMode::TEACHIN;
  s.batteryState.batteryCurrent = -3.5;
  s.nodeStates[0].nodePosition->allowedDeviationEllipse = v::DeviationEllipse{0.2, 0.2, 0.0};
  // The instant action goes in its own list, apart from the order's actionStates. 2.x has no such
  // member, and this state is written for 3.0 alone.
  s.instantActionStates.push_back(
      {"i-1", std::string("startPause"), std::nullopt, v::ActionStatus::FINISHED, std::nullopt});
  s.safetyState = {v::EStop::REMOTE, false};
  return s;
}

v::Factsheet factsheet_3_0() {
  v::Factsheet f = factsheet_2_1();
  f.header = header(1, v::ProtocolVersion::V3_0);
  // 3.0 does not define this section, so the empty object inherited from the base factsheet is
  // removed.
  f.localizationParameters.reset();
  // Assigning replaces the whole maxStringLens object, which is why idLen is stated again beside
  // the new members.
  f.protocolLimits["maxStringLens"] = Json::parse(R"({"msgLen":1000,"idLen":64,"idNumericalOnly":false})");
  // The loop variable must be a reference: with a copy, the two flags would never reach the
  // factsheet.
  for (Json& a : f.protocolFeatures["agvActions"]) {
    a["pauseAllowed"] = false;
    a["cancelAllowed"] = true;
  }
  f.loadSpecification = Json::parse(R"({"loadSets":[{"setName":"EPAL","loadType":"EPAL","maxWeight":800}]})");
  return f;
}

// The factsheet a 3.0 vehicle states without a site file.
v::Factsheet built_factsheet_3_0() {
  v::FactsheetInputs in;
  in.manufacturer = "acme";
  in.serialNumber = "ci-1";
  in.protocol = v::ProtocolVersion::V3_0;
  in.maxErrors = 16;
  in.maxInstantActionStates = 32;
  in.maxMessageLength = 65536;
  in.visualizationInterval = std::chrono::milliseconds(500);
  in.mapActions = {"downloadMap", "enableMap", "deleteMap"};
  v::DriverCapabilities caps;
  // The lists differ on purpose of coverage: pick can be paused and cancelled, drop can be
  // cancelled but not paused.
  caps.actionTypes = {"pick", "drop"};
  caps.pausableActionTypes = {"pick"};
  caps.cancellableActionTypes = {"pick", "drop"};
  caps.optionalParameters = {"order.nodes.nodePosition", "order.edges.maxSpeed", "order.edges.corridor"};
  caps.maxSpeed = 1.5;
  v::Factsheet f = v::build_factsheet(in, caps);
  // The header is assigned after the build and replaces whatever header the builder left, giving
  // this message the id 4.
  f.header = header(4, v::ProtocolVersion::V3_0);
  return f;
}

// The version a message's header names, 3.0 included (which the command line does
// not offer yet); nullopt for another.
std::optional<v::ProtocolVersion> version_named(const std::string& version) {
  // The dot after the name makes the match stop at a whole number: with the name 2.1, the text
  // 2.1.0 matches while 2.10.0 and a bare 2.1 do not. An empty text matches nothing and gives
  // nullopt.
  for (const v::VersionInfo& info : v::kVersions) {
    const std::string name = info.name;
    if (version.compare(0, name.size() + 1, name + ".") == 0) return info.version;
  }
  return std::nullopt;
}

bool save(const fs::path& dir, const std::string& topic, const std::string& name, const std::string& text) {
  // Does nothing when the directory exists and throws when it cannot be made. The callers' catch
  // blocks turn that into a failed run.
  fs::create_directories(dir / topic);
  std::ofstream out(dir / topic / (name + ".json"));
  out << text << '\n';
  // Flushed before the test so that a failure to write buffered text shows in the stream's state.
  // A file that could not be opened is caught by the same test.
  out.flush();
  if (!out) {
    std::cerr << "vda5050_codec_samples: cannot write " << (dir / topic / (name + ".json")).string() << '\n';
    return false;
  }
  return true;
}

// A file that cannot be opened gives an empty string, not an error. The caller then parses that
// text, which throws, so the file is still reported.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vda5050_codec_samples MESSAGES_DIR OUT_DIR\n";
    return 2;
  }
  const fs::path messages = argv[1];
  const fs::path out = argv[2];
  bool ok = true;
  int count = 0;
  const auto put = [&](const std::string& topic, const std::string& name, const std::string& text) {
    // save stands before ok so that it runs even after an earlier failure; the other way round, &&
    // would skip the remaining files.
    ok = save(out, topic, name, text) && ok;
    ++count;
  };
  // An exception while building or writing a record ends the run here, before any message is read.
  // The loop over the message files below is more lenient and goes on to the next file.
  try {
    put("order", "record_full", v::write(full_order()));
    v::InstantActions ia;
    ia.header = header(5);
    ia.actions = {action("p", "startPause", v::BlockingType::HARD),
                  action("s", "stateRequest", v::BlockingType::NONE)};
    put("instantActions", "record", v::write(ia));
    put("state", "record_idle", v::write(idle_state()));
    put("state", "record_full", v::write(full_state()));
    for (v::ConnectionState c :
         {v::ConnectionState::ONLINE, v::ConnectionState::OFFLINE, v::ConnectionState::CONNECTIONBROKEN}) {
      v::Connection m;
      m.header = header(3);
      m.connectionState = c;
      put("connection", std::string("record_") + v::to_string(c), v::write(m));
    }
    put("factsheet", "record", v::write(factsheet()));
    // The same records go through both versions. The 2.0 output must lack what 2.0 does not
    // define, such as corridor, maps, errorHint and vehicleConfig, although the records have them
    // set.
    for (v::ProtocolVersion version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1}) {
      const std::string suffix = version == v::ProtocolVersion::V2_1 ? "_for_2_1" : "_for_2_0";
      put("order", "record_2_1_fields" + suffix, v::write(full_order_2_1(), version));
      put("state", "record_2_1_fields" + suffix, v::write(full_state_2_1(), version));
      put("state", "record_idle" + suffix, v::write(idle_state(), version));
      put("factsheet", "record_2_1_fields" + suffix, v::write(factsheet_2_1(), version));
      v::InstantActions maps;
      maps.header = header(6);
      v::Action download = action("d", "downloadMap", v::BlockingType::NONE);
      download.actionParameters = {{"mapId", "floor-1"},
                                   {"mapVersion", "4"},
                                   {"mapDownloadLink", "http://127.0.0.1:8080/floor-1-4.map"},
                                   {"mapHash", std::string(64, 'a')}};
      download.hasActionParameters = true;
      v::Action enable = action("e", "enableMap", v::BlockingType::NONE);
      enable.actionParameters = {{"mapId", "floor-1"}, {"mapVersion", "4"}};
      enable.hasActionParameters = true;
      v::Action remove = action("r", "deleteMap", v::BlockingType::NONE);
      // Copied from enable, so both actions name version 4 of floor-1; this has to follow the
      // lines that fill enable.
      remove.actionParameters = enable.actionParameters;
      remove.hasActionParameters = true;
      maps.actions = {download, enable, remove};
      put("instantActions", "record_maps" + suffix, v::write(maps, version));
    }
    const v::ProtocolVersion three = v::ProtocolVersion::V3_0;
    put("order", "record_3_0_fields_for_3_0", v::write(full_order_3_0(), three));
    put("state", "record_3_0_fields_for_3_0", v::write(full_state_3_0(), three));
    v::State idle = idle_state();
    idle.header = header(1, three);
    put("state", "record_idle_for_3_0", v::write(idle, three));
    // Copied after idle received its 3.0 header, so the startup state shares it and differs in
    // operatingMode alone.
    v::State starting = idle;
    starting.operatingMode = v::OperatingMode::STARTUP;
    put("state", "record_startup_for_3_0", v::write(starting, three));
    put("factsheet", "record_3_0_fields_for_3_0", v::write(factsheet_3_0(), three));
    put("factsheet", "built_for_3_0", v::write(built_factsheet_3_0(), three));
    v::InstantActions pause;
    pause.header = header(7, three);
    pause.actions = {action("p", "startPause", v::BlockingType::NONE),
                     action("s", "stateRequest", v::BlockingType::NONE)};
    pause.actions[0].actionDescription = "hold";
    put("instantActions", "record_for_3_0", v::write(pause, three));
    for (v::ConnectionState c : {v::ConnectionState::ONLINE, v::ConnectionState::OFFLINE,
                                 v::ConnectionState::CONNECTIONBROKEN, v::ConnectionState::HIBERNATING}) {
      v::Connection m;
      m.header = header(3, three);
      m.connectionState = c;
      put("connection", std::string("record_") + v::to_string(c) + "_for_3_0", v::write(m, three));
    }
    v::Header vh = header(8, three);
    // visualization_text takes a bare header and not a record, and header() does not fill in the
    // version, so it is set here.
    vh.version = v::version_string(three);
    const v::State shown = full_state_3_0();
    // Position and velocity are taken from the full state, along with that state's header id. The
    // message has its own id 8 and refers to state 2.
    put("visualization", "record_for_3_0",
        v::visualization_text(vh, shown.agvPosition, shown.velocity, three, shown.header.headerId));
  } catch (const std::exception& e) {
    std::cerr << "vda5050_codec_samples: " << e.what() << '\n';
    return 1;
  }
  for (const char* topic : {"order", "instantActions"}) {
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception; ec is tested after the loop. It is declared per topic, so one topic's error does
    // not carry over to the next.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(messages / topic, ec)) {
      if (entry.path().extension() != ".json") continue;
      try {
        // The text is parsed once just to find its version, then again by the codec's reader. A
        // missing version counts as an empty one.
        const std::string text = read_file(entry.path());
        // Read and written again for the message's own version when it is 2.0, 2.1 or 3.0.
        const auto version = version_named(Json::parse(text).value("version", ""));
        std::string written;
        if (std::string(topic) == "order") {
          // A version that is not recognised, say 1.1.0, is read by the 2.0 rules and written
          // through the overload that takes no version.
          const v::Order o = v::read_order(text, version.value_or(v::ProtocolVersion::V2_0));
          written = version ? v::write(o, *version) : v::write(o);
        } else {
          const v::InstantActions m =
              v::read_instant_actions(text, version.value_or(v::ProtocolVersion::V2_0));
          written = version ? v::write(m, *version) : v::write(m);
        }
        // The prefix keeps these files apart from the record_ files written to the same topic
        // directory.
        put(topic, "roundtrip_" + entry.path().stem().string(), written);
      } catch (const std::exception& e) {
        std::cerr << "vda5050_codec_samples: " << entry.path().string() << ": " << e.what() << '\n';
        ok = false;
      }
    }
    if (ec) {
      std::cerr << "vda5050_codec_samples: cannot list " << (messages / topic).string() << '\n';
      ok = false;
    }
  }
  std::cout << count << " messages written to " << out.string() << '\n';
  return ok ? 0 : 1;
}
