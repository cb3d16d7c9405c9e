// The member names per version (codec/names.hpp): 2.x keeps every name and leaves out
// exactly the members it does not define, 3.0's renames come from the field rows, and
// the readers and the direct state writer follow the column they are given.
#include "mission_adapters/vda5050/codec/names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/codec.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;
using v::Member;
using V = v::ProtocolVersion;

// Every column but the record's gives each member a name; 2.0 and 2.1 give the 2.x one.
TEST(Vda5050Names, TwoXNamesEveryMemberAsTheRecordDoes) {
  for (const v::MemberRow& row : v::kMemberRows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(v::record_names()[row.member], row.name);
    EXPECT_TRUE(v::record_names().writes(row.member));
    for (const V version : {V::V2_0, V::V2_1}) EXPECT_STREQ(v::member_names(version)[row.member], row.name);
    EXPECT_NE(v::member_names(V::V3_0)[row.member], nullptr);
  }
}

// What each version leaves out of what it writes; for 2.x this is what the writers
// left out before the table (a row edited by mistake shows here first).
TEST(Vda5050Names, EachVersionWritesWhatItDefines) {
  struct Case {
    V version;
    std::set<Member> left_out;
  };
  const std::set<Member> added_by_3_0 = {Member::orderDescription,
                                         Member::a,
                                         Member::b,
                                         Member::retriable,
                                         Member::reachOrientationBeforeEntering,
                                         Member::releaseRequired,
                                         Member::releaseLossBehavior,
                                         Member::batteryCurrent,
                                         Member::instantActionStates,
                                         Member::referenceStateHeaderId};
  const auto with_3_0_members = [&](std::set<Member> s) {
    s.insert(added_by_3_0.begin(), added_by_3_0.end());
    return s;
  };
  const std::vector<Case> cases = {
      {V::V2_0, with_3_0_members({Member::corridor, Member::corridorRefPoint, Member::maps,
                                  Member::mapsMapDescription, Member::errorHint, Member::vehicleConfig})},
      {V::V2_1, with_3_0_members({Member::localizationParameters})},
      {V::V3_0,
       {Member::zoneSetId, Member::mapDescription, Member::startNodeId, Member::endNodeId,
        Member::rotationAllowed, Member::agvMapDescription, Member::localizationParameters}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(v::version_string(c.version));
    std::set<Member> left_out;
    for (const v::MemberRow& row : v::kMemberRows) {
      if (!v::member_names(c.version).writes(row.member)) left_out.insert(row.member);
    }
    EXPECT_EQ(left_out, c.left_out);
  }
}

TEST(Vda5050Names, ThreeZeroRenamesComeFromTheFieldRows) {
  struct Case {
    Member member;
    const char* name;
  };
  const std::vector<Case> renamed = {
      {Member::agvPosition, "mobileRobotPosition"},
      {Member::positionInitialized, "localized"},
      {Member::batteryState, "powerSupply"},
      {Member::batteryCharge, "stateOfCharge"},
      {Member::reach, "range"},
      {Member::nodeDescription, "nodeDescriptor"},
      {Member::edgeDescription, "edgeDescriptor"},
      {Member::actionDescription, "actionDescriptor"},
      {Member::resultDescription, "actionResult"},
      {Member::infoDescription, "infoDescriptor"},
      {Member::mapsMapDescription, "mapDescriptor"},
      {Member::maxSpeed, "maximumSpeed"},
      {Member::maxHeight, "maximumMobileRobotHeight"},
      {Member::minHeight, "minimumLoadHandlingDeviceHeight"},
      {Member::corridorRefPoint, "corridorReferencePoint"},
      {Member::eStop, "activeEmergencyStop"},
      {Member::agvGeometry, "mobileRobotGeometry"},
      {Member::vehicleConfig, "mobileRobotConfiguration"},
  };
  std::set<Member> seen;
  for (const Case& c : renamed) {
    EXPECT_STREQ(v::member_names(V::V3_0)[c.member], c.name);
    EXPECT_TRUE(v::member_names(V::V3_0).writes(c.member)) << c.name;
    seen.insert(c.member);
  }
  // No other member is renamed.
  for (const v::MemberRow& row : v::kMemberRows) {
    if (seen.count(row.member) == 0) {
      EXPECT_STREQ(v::member_names(V::V3_0)[row.member], row.name);
    }
  }
}

// The direct writer's key order is the ascending order of each column's names.
TEST(Vda5050Names, KeyOrderFollowsTheColumnsNames) {
  const auto order = v::key_orders(
      v::Keys<4>{Member::batteryState, Member::paused, Member::agvPosition, Member::nodeStates});
  const auto names_of = [&](std::size_t column) {
    std::vector<std::string> names;
    for (const Member m : order[column]) names.emplace_back(v::kMemberColumns[column][m]);
    return names;
  };
  const std::vector<std::string> two{"agvPosition", "batteryState", "nodeStates", "paused"};
  EXPECT_EQ(names_of(v::column(V::V2_0)), two);
  EXPECT_EQ(names_of(v::column(V::V2_1)), two);
  EXPECT_EQ(names_of(v::kRecordColumn), two);
  EXPECT_EQ(names_of(v::column(V::V3_0)),
            (std::vector<std::string>{"mobileRobotPosition", "nodeStates", "paused", "powerSupply"}));
  EXPECT_TRUE(v::distinct_names(order));
  EXPECT_FALSE(
      v::distinct_names(v::key_orders(v::Keys<2>{Member::mapDescription, Member::agvMapDescription})));
}

// A state written for 3.0: the renamed members in their place among the others, the
// text still the dump of the tree.
TEST(Vda5050Names, StateTextForThreeZeroHasItsNamesInOrder) {
  v::State s;
  s.agvPosition = v::AgvPosition{1.0, 2.0, 0.5, "m", std::nullopt, true, std::nullopt, std::nullopt};
  s.batteryState = {80.0, std::nullopt, std::nullopt, false, 100.0};
  s.actionStates.push_back(
      {"a", std::string("pick"), std::nullopt, v::ActionStatus::FINISHED, std::string("ok")});
  s.zoneSetId = "z";
  s.paused = false;
  const std::string text = v::write(s, V::V3_0);
  EXPECT_EQ(text, v::to_json(s, V::V3_0).dump());
  const Json j = Json::parse(text);
  EXPECT_EQ(j["mobileRobotPosition"]["localized"], true);
  EXPECT_EQ(j["powerSupply"]["stateOfCharge"], 80.0);
  EXPECT_EQ(j["powerSupply"]["range"], 100.0);
  EXPECT_EQ(j["actionStates"][0]["actionResult"], "ok");
  EXPECT_EQ(j["safetyState"]["activeEmergencyStop"], "NONE");
  for (const char* gone : {"agvPosition", "batteryState", "zoneSetId"})
    EXPECT_FALSE(j.contains(gone)) << gone;
  EXPECT_LT(text.find("\"mobileRobotPosition\""), text.find("\"nodeStates\""));
  EXPECT_LT(text.find("\"paused\""), text.find("\"powerSupply\""));
}

// Each version spells an enum's values as kEnumRules lists them for that version:
// every spelling is a listed value, and every listed value has a spelling.
// `within`: the member whose presence in a version decides (the field or its object).
template <typename E>
void expect_spellings_listed(const char* message, const char* prefix, Member member, Member within) {
  for (const V version : {V::V2_0, V::V2_1, V::V3_0}) {
    const v::MemberColumn& nm = v::member_names(version);
    if (!nm.writes(member) || !nm.writes(within)) continue;
    const std::string path = std::string(prefix) + nm[member];
    SCOPED_TRACE(std::string(v::version_string(version)) + " " + path);
    std::set<std::string> spelled;
    for (std::size_t i = 0; i < v::detail::EnumNames<E>::names.size(); ++i) {
      const char* name = v::spelling(static_cast<E>(i), v::column(version));
      if (name == nullptr) continue;
      spelled.insert(name);
      EXPECT_EQ(v::enum_defines(version, message, path, name), true) << name;
    }
    std::set<std::string> listed;
    for (const v::EnumRule& r : v::kEnumRules) {
      if (path == r.path && std::string(message) == r.message && v::defines(version, r))
        listed.insert(r.value);
    }
    EXPECT_EQ(spelled, listed);
  }
}

TEST(Vda5050Names, EnumSpellingsAreTheVersionsValues) {
  expect_spellings_listed<v::OperatingMode>("state", "", Member::operatingMode, Member::operatingMode);
  expect_spellings_listed<v::EStop>("state", "safetyState.", Member::eStop, Member::eStop);
  expect_spellings_listed<v::ConnectionState>("connection", "", Member::connectionState,
                                              Member::connectionState);
  expect_spellings_listed<v::CorridorRefPoint>("order", "edges[].corridor.", Member::corridorRefPoint,
                                               Member::corridor);
  expect_spellings_listed<v::ReleaseLossBehavior>("order", "edges[].corridor.", Member::releaseLossBehavior,
                                                  Member::corridor);
  expect_spellings_listed<v::MapStatus>("state", "maps[].", Member::mapStatus, Member::maps);
  // 3.0's SINGLE and RETRIABLE
  for (const char* prefix : {"nodes[].actions[].", "edges[].actions[]."})
    expect_spellings_listed<v::BlockingType>("order", prefix, Member::blockingType, Member::blockingType);
  expect_spellings_listed<v::ActionStatus>("state", "actionStates[].", Member::actionStatus,
                                           Member::actionStatus);
}

// The readers look members up by the column of the version they read for.
TEST(Vda5050Names, ReadersUseTheirVersionsNames) {
  const auto text = [](const char* version) {
    return std::string(R"({"headerId":1,"timestamp":"t","version":")") + version +
           R"(","manufacturer":"acme","serialNumber":"s","orderId":"o","orderUpdateId":0,)" +
           R"("nodes":[{"nodeId":"A","sequenceId":0,)" +
           R"("released":true,"nodeDescriptor":"new","nodeDescription":"old","actions":[]}],"edges":[]})";
  };
  const v::Order two = v::read_order(text("2.0.0"), V::V2_1);
  EXPECT_EQ(two.nodes[0].nodeDescription, "old");
  EXPECT_EQ(two.nodes[0].extra, Json({{"nodeDescriptor", "new"}}));
  const v::Order three = v::read_order(text("3.0.0"), V::V3_0);
  EXPECT_EQ(three.nodes[0].nodeDescription, "new");
  EXPECT_EQ(three.nodes[0].extra, Json({{"nodeDescription", "old"}}));
  // An error names the member as the version does.
  Json two_x_state = v::to_json(v::State{}, V::V2_0);
  two_x_state["version"] = "3.0.0";
  two_x_state["instantActionStates"] = Json::array();  // required by 3.0, read before powerSupply
  const std::string state_text = two_x_state.dump();
  try {
    v::read_state(state_text, V::V3_0);
    ADD_FAILURE() << "a 2.x state read as 3.0 lacks powerSupply";
  } catch (const v::MessageError& e) {
    EXPECT_EQ(e.path(), "powerSupply");
  }
}

}  // namespace
