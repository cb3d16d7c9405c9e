// The codec under 3.0: every record round-trips with 3.0's names and spellings, the
// header's major decides which reader takes a message, a 3.0 edge joins its nodes by
// place, and a value 3.0 lacks is refused rather than written in 2.x spelling.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/factsheet_builder.hpp"
#include "mission_adapters/vda5050/transport.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;
using V = v::ProtocolVersion;

v::Header header(V version) {
  v::Header h;
  h.headerId = 4;
  h.timestamp = "2025-01-15T08:00:00.000Z";
  h.version = v::version_string(version);
  h.manufacturer = "acme";
  h.serialNumber = "ci-1";
  return h;
}

v::Order order_3_0() {
  v::Order o;
  o.header = header(V::V3_0);
  o.orderId = "o";
  o.orderDescription = "round";
  for (int i = 0; i < 2; ++i) {
    v::Node n;
    n.nodeId = i == 0 ? "A" : "B";
    n.sequenceId = static_cast<std::uint32_t>(2 * i);
    n.nodeDescription = "n";
    v::NodePosition p;
    p.x = i;
    p.mapId = "m";
    p.allowedDeviationEllipse = v::DeviationEllipse{0.5, 0.25, 1.0};
    n.nodePosition = p;
    v::Action a;
    a.actionType = "pick";
    a.actionId = "a" + std::to_string(i);
    a.actionDescription = "d";
    a.retriable = false;
    n.actions.push_back(a);
    o.nodes.push_back(n);
  }
  v::Edge e;
  e.edgeId = "A-B";
  e.sequenceId = 1;
  e.startNodeId = "A";
  e.endNodeId = "B";
  e.edgeDescription = "e";
  e.maxSpeed = 1.0;
  e.maxHeight = 2.0;
  e.minHeight = 0.2;
  e.reachOrientationBeforeEntering = true;
  e.corridor = v::Corridor{
      0.5, 0.5, v::CorridorRefPoint::KINEMATICCENTER, Json::object(), true, v::ReleaseLossBehavior::RETURN};
  e.trajectory = Json::parse(R"({"controlPoints":[{"x":0.0,"y":0.0},{"x":1.0,"y":0.0}]})");
  o.edges.push_back(e);
  return o;
}

v::State state_3_0() {
  v::State s;
  s.header = header(V::V3_0);
  s.operatingMode = v::OperatingMode::INTERVENED;
  s.agvPosition = v::AgvPosition{1.0, 2.0, 0.5, "m", std::nullopt, true, 0.9, std::nullopt};
  s.actionStates.push_back(
      {"a", std::string("pick"), std::string("d"), v::ActionStatus::FINISHED, std::string("done")});
  s.instantActionStates.push_back(
      {"i", std::string("startPause"), std::nullopt, v::ActionStatus::RUNNING, std::nullopt});
  s.batteryState = {55.0, 24.0, 90.5, false, 300.0, -1.5};
  s.safetyState = {v::EStop::MANUAL, true};
  s.information.push_back({"note", {}, std::string("i"), v::InfoLevel::INFO});
  s.maps.push_back({"m", "1", v::MapStatus::ENABLED, std::string("floor")});
  return s;
}

// Each record written for 3.0, read back under 3.0 and written again gives the same
// text; the text carries 3.0's names and spellings, not 2.x's.
TEST(Vda5050Codec3, RecordsRoundTripWithThreeZerosNamesAndSpellings) {
  struct Case {
    const char* name;
    std::string text;
    std::string again;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const std::string order = v::write(order_3_0(), V::V3_0);
  const std::string state = v::write(state_3_0(), V::V3_0);
  v::InstantActions ia;
  ia.header = header(V::V3_0);
  ia.actions.push_back(
      {"startPause", "p", std::string("hold"), v::BlockingType::NONE, {}, false, Json::object(), true});
  const std::string actions = v::write(ia, V::V3_0);
  v::Connection hibernating;
  hibernating.header = header(V::V3_0);
  hibernating.connectionState = v::ConnectionState::HIBERNATING;
  const std::string connection = v::write(hibernating, V::V3_0);
  v::Factsheet f;
  f.header = header(V::V3_0);
  f.typeSpecification = Json::parse(R"({"agvKinematic":"DIFF","agvClass":"CARRIER","maxLoadMass":1})");
  f.physicalParameters = Json::parse(R"({"speedMax":2,"heightMin":0.1})");
  f.protocolLimits =
      Json::parse(R"({"maxStringLens":{"msgLen":9,"idLen":3},"timing":{"minOrderInterval":1}})");
  f.protocolFeatures = Json::parse(R"({"agvActions":[{"actionType":"pick","pauseAllowed":true}]})");
  f.vehicleConfig = Json::parse(R"({"versions":[{"key":"k","value":"1"}]})");
  f.loadSpecification = Json::parse(R"({"loadSets":[{"setName":"s","maxWeight":5}]})");
  const std::string factsheet = v::write(f, V::V3_0);
  const std::vector<Case> cases = {
      {"order",
       order,
       v::write(v::read_order(order, V::V3_0), V::V3_0),
       {R"("orderDescription":"round")", R"("allowedDeviationXY":{"a":0.5,"b":0.25,"theta":1.0})",
        R"("retriable":false)", R"("actionDescriptor":"d")", R"("nodeDescriptor":"n")",
        R"("edgeDescriptor":"e")", R"("maximumSpeed":1.0)", R"("maximumMobileRobotHeight":2.0)",
        R"("minimumLoadHandlingDeviceHeight":0.2)", R"("reachOrientationBeforeEntering":true)",
        R"("corridorReferencePoint":"KINEMATIC_CENTER")", R"("releaseRequired":true)",
        R"("releaseLossBehavior":"RETURN")"},
       {"startNodeId", "endNodeId", "maxSpeed", "KINEMATICCENTER", "nodeDescription", "edgeDescription",
        "actionDescription"}},
      {"state",
       state,
       v::write(v::read_state(state, V::V3_0), V::V3_0),
       {R"("operatingMode":"INTERVENED")", R"("localized":true)", R"("batteryCurrent":-1.5)",
        R"("stateOfCharge":55.0)", R"("range":300.0)", R"("activeEmergencyStop":"MANUAL")",
        R"("actionResult":"done")", R"("instantActionStates":[{"actionId":"i")", R"("infoDescriptor":"i")",
        R"("mapDescriptor":"floor")"},
       {"agvPosition", "batteryState", "eStop", "positionInitialized", "resultDescription"}},
      {"instantActions",
       actions,
       v::write(v::read_instant_actions(actions, V::V3_0), V::V3_0),
       {R"("actionDescriptor":"hold")", R"("retriable":true)"},
       {"actionDescription"}},
      {"connection",
       connection,
       v::write(v::read_connection(connection, V::V3_0), V::V3_0),
       {R"("connectionState":"HIBERNATING")", R"("version":"3.0.0")"},
       {}},
      {"factsheet",
       factsheet,
       v::write(v::read_factsheet(factsheet, V::V3_0), V::V3_0),
       {R"("mobileRobotKinematics":"DIFF")", R"("mobileRobotClass":"CARRIER")", R"("maximumLoadMass":1)",
        R"("maximumSpeed":2)", R"("minimumHeight":0.1)",
        R"("maximumStringLengths":{"maximumIdLength":3,"maximumMessageLength":9})",
        R"("minimumOrderInterval":1)", R"("mobileRobotActions":[{"actionType":"pick")",
        R"("mobileRobotConfiguration":{"versions")", R"("mobileRobotGeometry":{})", R"("maximumWeight":5)"},
       {"agvKinematic", "speedMax", "maxStringLens", "msgLen", "agvActions", "vehicleConfig", "agvGeometry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.again, c.text);
    for (const char* p : c.present) EXPECT_NE(c.text.find(p), std::string::npos) << p << " in " << c.text;
    for (const char* a : c.absent) EXPECT_EQ(c.text.find(a), std::string::npos) << a << " in " << c.text;
  }
}

// The state's direct text writer and its tree give the same text for 3.0 too.
TEST(Vda5050Codec3, StateTextIsTheTreesDump) {
  const v::State s = state_3_0();
  EXPECT_EQ(v::write(s, V::V3_0), v::to_json(s, V::V3_0).dump());
  v::State empty;
  empty.header = header(V::V3_0);
  const Json j = Json::parse(v::write(empty, V::V3_0));
  EXPECT_EQ(j["instantActionStates"], Json::array());  // required: written though empty
  EXPECT_FALSE(Json::parse(v::write(empty, V::V2_1)).contains("instantActionStates"));
}

// A reader takes its own major only: 2.x readers refuse 3.x, the 3.0 reader refuses 2.x.
TEST(Vda5050Codec3, HeaderMajorPicksTheReader) {
  struct Case {
    const char* version;
    V reader;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"3.0.0", V::V3_0, true},  {"3.0.2", V::V3_0, true},   {"3.1.0", V::V3_0, true},
      {"2.1.0", V::V3_0, false}, {"3.0.0", V::V2_0, false},  {"3.0.0", V::V2_1, false},
      {"2.0.0", V::V2_1, true},  {"30.0.0", V::V3_0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " read as " + v::version_string(c.reader));
    v::Connection m;
    m.header = header(V::V2_0);
    m.header.version = c.version;
    const std::string text = v::write(m);
    if (c.reads) {
      EXPECT_EQ(v::read_connection(text, c.reader).header.version, c.version);
    } else {
      try {
        v::read_connection(text, c.reader);
        ADD_FAILURE() << "read";
      } catch (const v::MessageError& e) {
        EXPECT_EQ(e.path(), "version");
        EXPECT_NE(std::string(e.what()).find(c.reader == V::V3_0 ? "3.x" : "2.x"), std::string::npos)
            << e.what();
      }
    }
  }
}

// A 3.0 edge names no nodes: the reader joins edge i to nodes i and i + 1; a 2.x
// edge's node ids are still required and checked. 3.0's optional degree and
// knotVector are still required by 2.x.
TEST(Vda5050Codec3, EdgesJoinTheirNodesByPlace) {
  const v::Order read = v::read_order(v::write(order_3_0(), V::V3_0), V::V3_0);
  EXPECT_EQ(read.edges[0].startNodeId, "A");
  EXPECT_EQ(read.edges[0].endNodeId, "B");
  Json two = v::to_json(order_3_0(), V::V2_1);
  two["edges"][0].erase("startNodeId");
  try {
    v::order_from_json(two, V::V2_1);
    ADD_FAILURE() << "a 2.1 edge without startNodeId read";
  } catch (const v::MessageError& e) {
    EXPECT_EQ(e.path(), "edges[0].startNodeId");
  }
  Json shapeless = v::to_json(order_3_0(), V::V2_1);  // the trajectory has no degree
  try {
    v::order_from_json(shapeless, V::V2_1);
    ADD_FAILURE() << "a 2.1 trajectory without degree read";
  } catch (const v::MessageError& e) {
    EXPECT_EQ(e.path(), "edges[0].trajectory.degree");
  }
}

// The deviation: a 2.x radius is written for 3.0 as a circle; 3.0's ellipse is read as
// an object {a, b, theta} (axes not negative; theta any angle, as the text has it, where
// the schema bounds it to +-pi/2), and a 2.x number is refused there.
TEST(Vda5050Codec3, DeviationIsAnEllipseInThreeZero) {
  v::Order o = order_3_0();
  o.nodes[0].nodePosition->allowedDeviationEllipse.reset();
  o.nodes[0].nodePosition->allowedDeviationXY = 0.4;
  const Json three = v::to_json(o, V::V3_0);
  EXPECT_EQ(three["nodes"][0]["nodePosition"]["allowedDeviationXY"],
            Json::parse(R"({"a":0.4,"b":0.4,"theta":0.0})"));
  EXPECT_EQ(v::to_json(o, V::V2_1)["nodes"][0]["nodePosition"]["allowedDeviationXY"], 0.4);
  // An ellipse alone has no 2.x form.
  EXPECT_FALSE(v::to_json(order_3_0(), V::V2_1)["nodes"][0]["nodePosition"].contains("allowedDeviationXY"));
  Json wide = three;
  wide["nodes"][0]["nodePosition"]["allowedDeviationXY"]["theta"] = 2.0;
  EXPECT_EQ(v::order_from_json(wide, V::V3_0).nodes[0].nodePosition->allowedDeviationEllipse->theta, 2.0);
  struct Bad {
    Json deviation;
    const char* path;
  };
  const std::vector<Bad> bad = {
      {0.4, "nodes[0].nodePosition.allowedDeviationXY"},
      {Json::parse(R"({"a":-1,"b":0,"theta":0})"), "nodes[0].nodePosition.allowedDeviationXY.a"},
      {Json::parse(R"({"a":1,"b":0,"theta":"0"})"), "nodes[0].nodePosition.allowedDeviationXY.theta"},
      {Json::parse(R"({"a":1,"theta":0})"), "nodes[0].nodePosition.allowedDeviationXY.b"},
  };
  for (const Bad& b : bad) {
    Json j = three;
    j["nodes"][0]["nodePosition"]["allowedDeviationXY"] = b.deviation;
    try {
      v::order_from_json(j, V::V3_0);
      ADD_FAILURE() << b.deviation.dump() << " read";
    } catch (const v::MessageError& e) {
      EXPECT_EQ(e.path(), b.path);
    }
  }
}

// Enum values per version: 2.x keeps its spellings and refuses 3.0's new values on
// reading and on writing; 3.0 refuses the values it dropped.
TEST(Vda5050Codec3, EnumValuesAreSpelledPerVersion) {
  struct Case {
    v::OperatingMode mode;
    V version;
    const char* written;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {v::OperatingMode::TEACHIN, V::V2_1, "TEACHIN"},  {v::OperatingMode::TEACHIN, V::V3_0, "TEACH_IN"},
      {v::OperatingMode::STARTUP, V::V3_0, "STARTUP"},  {v::OperatingMode::STARTUP, V::V2_0, nullptr},
      {v::OperatingMode::INTERVENED, V::V2_1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(v::to_string(c.mode)) + " for " + v::version_string(c.version));
    v::State s;
    s.header = header(c.version);
    s.operatingMode = c.mode;
    if (c.written == nullptr) {
      EXPECT_THROW(v::write(s, c.version), v::WriteError);
      EXPECT_THROW(v::to_json(s, c.version), v::WriteError);
      continue;
    }
    const std::string text = v::write(s, c.version);
    EXPECT_EQ(Json::parse(text)["operatingMode"], c.written);
    EXPECT_EQ(v::read_state(text, c.version).operatingMode, c.mode);
  }
  // Reading: the other version's spelling is not a value.
  v::State s;
  s.header = header(V::V3_0);
  Json j = v::to_json(s, V::V3_0);
  j["safetyState"]["activeEmergencyStop"] = "AUTOACK";
  EXPECT_THROW(v::state_from_json(j, V::V3_0), v::MessageError);
  v::Connection c;
  c.header = header(V::V2_1);
  c.connectionState = v::ConnectionState::CONNECTIONBROKEN;
  EXPECT_EQ(Json::parse(v::write(c, V::V2_1))["connectionState"], "CONNECTIONBROKEN");
  c.header = header(V::V3_0);
  EXPECT_EQ(Json::parse(v::write(c, V::V3_0))["connectionState"], "CONNECTION_BROKEN");
  Json broken = v::to_json(c, V::V3_0);
  broken["connectionState"] = "CONNECTIONBROKEN";
  EXPECT_THROW(v::connection_from_json(broken, V::V3_0), v::MessageError);
  c.connectionState = v::ConnectionState::HIBERNATING;
  EXPECT_THROW(v::write(c, V::V2_1), v::WriteError);
}

// Members of one version only stay unknown members in the other, so a message read
// and written for its own version keeps them.
TEST(Vda5050Codec3, OtherVersionsMembersPassThroughAsUnknown) {
  v::Order o3 = order_3_0();
  o3.edges[0].trajectory.reset();
  Json two = v::to_json(o3, V::V2_1);
  two["nodes"][0]["actions"][0]["retriable"] = true;
  two["orderDescription"] = "kept";
  const v::Order o = v::order_from_json(two, V::V2_1);
  EXPECT_FALSE(o.orderDescription);
  EXPECT_EQ(v::to_json(o, V::V2_1), two);
}

// The topic's major level comes from the version; the timestamp's digits too.
TEST(Vda5050Codec3, TopicsAndTimestampsPerVersion) {
  EXPECT_EQ(v::topic_path("uagv", "acme", "s1", v::Topic::state), "uagv/v2/acme/s1/state");
  EXPECT_EQ(v::topic_path("uagv", "acme", "s1", v::Topic::state, V::V2_1), "uagv/v2/acme/s1/state");
  EXPECT_EQ(v::topic_path("uagv", "acme", "s1", v::Topic::connection, V::V3_0), "uagv/v3/acme/s1/connection");
  EXPECT_EQ(v::iso8601_utc_now(V::V2_1).size(), std::string("2025-01-15T08:00:00.00Z").size());
  EXPECT_EQ(v::iso8601_utc_now(V::V3_0).size(), std::string("2025-01-15T08:00:00.000Z").size());
}

// The factsheet a 3.0 vehicle builds: pause and cancel per action from the driver,
// no zones, its optional parameters and initPosition under 3.0's names.
TEST(Vda5050Codec3, FactsheetBuiltForThreeZero) {
  v::FactsheetInputs in;
  in.protocol = V::V3_0;
  v::DriverCapabilities caps;
  caps.actionTypes = {"pick", "drop"};
  caps.pausableActionTypes = {"pick"};
  caps.cancellableActionTypes = {"drop"};
  caps.optionalParameters = {"order.edges.maxSpeed", "order.edges.rotationAllowed", "order.edges.corridor"};
  v::Factsheet f = v::build_factsheet(in, caps);
  f.header = header(V::V3_0);
  const Json j = v::to_json(f, V::V3_0);
  const Json& actions = j["protocolFeatures"]["mobileRobotActions"];
  ASSERT_TRUE(actions.is_array());
  EXPECT_EQ(actions[0]["actionType"], "pick");
  EXPECT_EQ(actions[0]["pauseAllowed"], true);
  EXPECT_EQ(actions[0]["cancelAllowed"], false);
  EXPECT_EQ(actions[1]["pauseAllowed"], false);
  EXPECT_EQ(actions[1]["cancelAllowed"], true);
  EXPECT_EQ(actions[2]["actionType"], "initializePosition");
  EXPECT_EQ(j["typeSpecification"]["supportedZones"], Json::array());
  EXPECT_EQ(j["physicalParameters"]["minimumHeight"], 0.0);  // required again by 3.0
  std::vector<std::string> parameters;
  for (const Json& p : j["protocolFeatures"]["optionalParameters"]) parameters.push_back(p["parameter"]);
  EXPECT_EQ(parameters, (std::vector<std::string>{"order.edges.maximumSpeed", "order.edges.corridor"}));
  // 2.1 keeps its layout: no pause or cancel flags, no zones.
  in.protocol = V::V2_1;
  const Json two = v::to_json(v::build_factsheet(in, caps), V::V2_1);
  EXPECT_FALSE(two["protocolFeatures"]["agvActions"][0].contains("pauseAllowed"));
  EXPECT_FALSE(two["typeSpecification"].contains("supportedZones"));
  EXPECT_EQ(two["protocolFeatures"]["agvActions"][2]["actionType"], "initPosition");
}

}  // namespace
