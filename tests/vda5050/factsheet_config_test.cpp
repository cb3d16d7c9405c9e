// A site's factsheet file: which bad values are refused and with which path, what the
// 2.0 and 2.1 layouts differ in, and what the vehicle's parts win in a merge; the
// published description: what the driver declares, over the file, defaults logged.
#include "mission_adapters/vda5050/factsheet_config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/factsheet_builder.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#ifndef MISSION_ADAPTERS_VDA5050_TEST_DIR
#error "MISSION_ADAPTERS_VDA5050_TEST_DIR must name tests/vda5050"
#endif
#ifndef MISSION_ADAPTERS_EXAMPLES_DIR
#error "MISSION_ADAPTERS_EXAMPLES_DIR must name examples"
#endif

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;

// Built at namespace scope from the directory macros. kSite3 further down is initialised from
// kFactsheets, and constants in one source file are initialised in the order they are written, so
// kFactsheets has to stay above it.
const std::string kExample = std::string(MISSION_ADAPTERS_EXAMPLES_DIR) + "/simulated_robot.factsheet.json";
const std::string kFactsheets = std::string(MISSION_ADAPTERS_VDA5050_TEST_DIR) + "/factsheets";

// A file that cannot be opened leaves an empty stream, on which parse() throws. A wrong path
// therefore fails the calling test with an exception instead of handing it a null document to
// compare.
Json read_json(const std::string& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

// A file in the temporary directory, removed with the object.
class TempFile {
 public:
  // mkstemp() both picks a unique name and creates the file, so parallel test processes cannot
  // collide. It writes the chosen name over the six X characters, which is why `name` is a
  // writable array and not a pointer to a literal.
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/factsheet_config_test_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // Only the name is needed from here on; the text goes in through a stream opened by that name,
    // and leaving the descriptor open would leak one for each object.
    close(fd);
    path_ = name;
    // The stream is a temporary destroyed at the end of this statement, which flushes and closes
    // it. The text is therefore complete on disk before the constructor returns and a loader opens
    // the path.
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // The object owns the file behind the path. With a copy, whichever object died first would
  // delete the file the other still names.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What load_factsheet_file says about the file, "" when it accepts it.
std::string refusal(const std::string& path, v::FactsheetVersion version = v::FactsheetVersion::v2_0) {
  // Only FactsheetError is turned into text; another exception type escapes and fails the test. ""
  // cannot be mistaken for a refusal, since the refusals expected in these tests begin with the
  // file's path.
  try {
    v::load_factsheet_file(path, version);
    return "";
  } catch (const v::FactsheetError& e) {
    // Checked on each refusal that passes through here, so every test using this helper also
    // verifies that the error carries the path as given. EXPECT and not ASSERT, because ASSERT
    // needs a function returning void.
    EXPECT_EQ(e.file(), path);
    return e.what();
  }
}

// Only the checks that refuse a file are covered here. Whether the example also avoids members the
// layout does not name is a separate question, put to unknown_factsheet_members() in a later test.
TEST(FactsheetConfig, TheExampleIsAcceptedInBothLayouts) {
  EXPECT_EQ(refusal(kExample, v::FactsheetVersion::v2_0), "");
  EXPECT_EQ(refusal(kExample, v::FactsheetVersion::v2_1), "");
}

TEST(FactsheetConfig, TheBrokenFileIsRefusedWithThePathOfTheBadValue) {
  const std::string path = kFactsheets + "/broken.factsheet.json";
  // The whole message is compared: file path, then the dotted path of the member, then what was
  // expected there. A change in wording or separators breaks this test as much as a wrong path
  // does.
  EXPECT_EQ(refusal(path), path + ": physicalParameters.speedMax: expected a number");
}

// The example with one value replaced (or removed, when `value` is discarded).
struct BrokenCase {
  // A JSON pointer: parts are split at slashes only, a number indexes an array, and "" is the
  // whole document. So "/protocolLimits/maxArrayLens/state.errors" names one key containing a dot,
  // which the message writes as maxArrayLens["state.errors"] to keep it apart from a nested
  // member.
  const char* pointer;
  Json value;
  const char* said;  // after "FILE: "
};

TEST(FactsheetConfig, EachBrokenValueIsRefusedWithItsPath) {
  // The discarded type serves as the mark for "take this member out". Null would not do, because
  // null is a value a JSON file can hold.
  const Json removed = Json(Json::value_t::discarded);
  const Json two_points = Json::parse(R"([{"x": 0, "y": 0}, {"x": 1, "y": 0}])");
  // Each case has exactly one fault, so the expected message does not depend on the order in which
  // the checks run. Some faults show only against another value in the example: speedMin 2.0 is
  // too high because speedMax is 1.5 there, and the second action becomes "pick" while the first
  // already is, so the duplicate is reported at index 1.
  const std::vector<BrokenCase> cases = {
      {"", Json::array(), "(root): expected an object"},
      {"/headerId", "0", "headerId: expected an unsigned 32-bit integer"},
      {"/version", "1.1.0", "version: expected a 2.x.y version, got \"1.1.0\""},
      {"/typeSpecification", removed, "typeSpecification: missing"},
      {"/typeSpecification/agvKinematic", removed, "typeSpecification.agvKinematic: missing"},
      {"/typeSpecification/agvKinematic", "DIFFERENTIAL",
       "typeSpecification.agvKinematic: expected one of DIFF, OMNI, THREEWHEEL"},
      {"/typeSpecification/maxLoadMass", -1,
       "typeSpecification.maxLoadMass: expected a number of at least 0"},
      {"/typeSpecification/localizationTypes/1", 7,
       "typeSpecification.localizationTypes[1]: expected a string"},
      {"/physicalParameters", Json::array(), "physicalParameters: expected an object"},
      {"/physicalParameters/speedMax", "1.5", "physicalParameters.speedMax: expected a number"},
      {"/physicalParameters/width", 0, "physicalParameters.width: expected a number above 0"},
      {"/physicalParameters/speedMin", 2.0, "physicalParameters.speedMin: above speedMax"},
      {"/physicalParameters/heightMin", 0.5, "physicalParameters.heightMin: above heightMax"},
      {"/protocolLimits/maxStringLens/msgLen", 1.5,
       "protocolLimits.maxStringLens.msgLen: expected an unsigned 32-bit integer"},
      {"/protocolLimits/maxArrayLens/state.errors", -1,
       "protocolLimits.maxArrayLens[\"state.errors\"]: expected an unsigned 32-bit integer"},
      {"/protocolLimits/timing/minOrderInterval", "0",
       "protocolLimits.timing.minOrderInterval: expected a number"},
      {"/protocolFeatures/optionalParameters/0/support", "OPTIONAL",
       "protocolFeatures.optionalParameters[0].support: expected one of SUPPORTED, REQUIRED"},
      {"/protocolFeatures/agvActions/0/actionScopes/0", "ORDER",
       "protocolFeatures.agvActions[0].actionScopes[0]: expected one of INSTANT, NODE, EDGE"},
      {"/protocolFeatures/agvActions/0/blockingTypes/0", "FIRM",
       "protocolFeatures.agvActions[0].blockingTypes[0]: expected one of NONE, SOFT, HARD"},
      {"/protocolFeatures/agvActions/0/actionParameters/1/valueDataType", "TEXT",
       "protocolFeatures.agvActions[0].actionParameters[1].valueDataType: expected one of BOOL, NUMBER, "
       "INTEGER, FLOAT, STRING, OBJECT, ARRAY"},
      {"/protocolFeatures/agvActions/1/actionType", "pick",
       "protocolFeatures.agvActions[1].actionType: \"pick\" listed twice"},
      {"/agvGeometry/wheelDefinitions/2/position/y", removed,
       "agvGeometry.wheelDefinitions[2].position.y: missing"},
      {"/agvGeometry/wheelDefinitions/0/type", "OMNI",
       "agvGeometry.wheelDefinitions[0].type: expected one of DRIVE, CASTER, FIXED, MECANUM"},
      {"/agvGeometry/wheelDefinitions/0/isActiveDriven", 1,
       "agvGeometry.wheelDefinitions[0].isActiveDriven: expected true or false"},
      {"/agvGeometry/envelopes2d/0/polygonPoints", two_points,
       "agvGeometry.envelopes2d[0].polygonPoints: expected at least 3 points"},
      {"/loadSpecification/loadSets/0/loadPositions/0", "LHD2",
       "loadSpecification.loadSets[0].loadPositions[0]: \"LHD2\" is not in loadSpecification.loadPositions"},
      {"/loadSpecification/loadSets/1/setName", "EPAL",
       "loadSpecification.loadSets[1].setName: \"EPAL\" listed twice"},
      {"/loadSpecification/loadSets/0/loadDimensions/width", true,
       "loadSpecification.loadSets[0].loadDimensions.width: expected a number"},
      {"/localizationParameters", "NATURAL", "localizationParameters: expected an object"},
      {"/vehicleConfig", Json::parse(R"({"versions": [{"key": "software"}]})"),
       "vehicleConfig.versions[0].value: missing"},
  };
  const Json example = read_json(kExample);
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.pointer);
    // A fresh copy for each case; editing the example itself would let the faults pile up, and the
    // first one found would hide those after it.
    Json broken = example;
    const Json::json_pointer at(c.pointer);
    if (c.value.is_discarded()) {
      // Erasing by key works on objects only, so a `removed` case in this table must point at an
      // object member, never at an array element. The parent is looked up with at(), which throws
      // if the pointer is misspelt.
      broken.at(at.parent_pointer()).erase(at.back());
    } else {
      // Assigning through a pointer creates the member when the example lacks it, so a case may
      // add a value as well as replace one. The empty pointer replaces the whole document, as the
      // first case does with an array.
      broken[at] = c.value;
    }
    const TempFile file(broken.dump(2));
    EXPECT_EQ(refusal(file.path()), file.path() + ": " + c.said);
    // The same check on the value, without a file.
    try {
      // Called without a version, as refusal() is called above without one. The file part of the
      // error is then empty and the message has no "FILE: " prefix, so the same expected text
      // serves both ways in.
      v::check_factsheet(broken);
      // Without this line a value that was wrongly accepted would throw nothing, run no
      // expectation and pass.
      ADD_FAILURE() << "accepted";
    } catch (const v::FactsheetError& e) {
      EXPECT_EQ(e.file(), "");
      EXPECT_EQ(std::string(e.what()), c.said);
    }
  }
}

TEST(FactsheetConfig, FilesThatCannotBeReadAreRefusedWithTheirName) {
  const TempFile not_json("{\n  \"typeSpecification\": {,\n}");
  // rfind(prefix, 0) can match only at position 0, so this is a "starts with" test. What follows
  // the position is the JSON library's own wording and is left out of the comparison.
  EXPECT_EQ(refusal(not_json.path()).rfind(not_json.path() + ": malformed JSON at line 2, column 25: ", 0),
            0U)
      << refusal(not_json.path());
  const std::string missing = kFactsheets + "/no_such_file.json";
  EXPECT_EQ(refusal(missing), missing + ": cannot be read: No such file or directory");
  // A directory exists and on Linux can even be opened for reading, so it does not give the "No
  // such file" error of the case above. It is expected to have a message of its own.
  EXPECT_EQ(refusal(kFactsheets), kFactsheets + ": cannot be read: a directory");
}

TEST(FactsheetConfig, TheTwoLayoutsDifferWhereTheirTextsDo) {
  struct Case {
    const char* pointer;
    Json value;
    // The two columns hold the outcome of the same changed document under each layout. In each row
    // one layout accepts what the other refuses, so a check that ignored its version argument
    // would fail every row.
    const char* v2_0;  // "" when accepted
    const char* v2_1;
  };
  const Json removed = Json(Json::value_t::discarded);
  // heightMin is required by 2.0 and optional in 2.1. The other way round, 2.0 takes any string as
  // a localization or navigation type while 2.1 allows only the listed ones, so LIDAR and FREE
  // pass the first and fail the second.
  const std::vector<Case> cases = {
      {"/physicalParameters/heightMin", removed, "physicalParameters.heightMin: missing", ""},
      {"/typeSpecification/localizationTypes/0", "LIDAR", "",
       "typeSpecification.localizationTypes[0]: expected one of NATURAL, REFLECTOR, RFID, DMC, SPOT, GRID"},
      {"/typeSpecification/navigationTypes/1", "FREE", "",
       "typeSpecification.navigationTypes[1]: expected one of PHYSICAL_LINE_GUIDED, VIRTUAL_LINE_GUIDED, "
       "AUTONOMOUS"},
  };
  const Json example = read_json(kExample);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    Json changed = example;
    const Json::json_pointer at(c.pointer);
    if (c.value.is_discarded()) {
      changed.at(at.parent_pointer()).erase(at.back());
    } else {
      changed[at] = c.value;
    }
    for (const auto& [version, said] :
         {std::pair{v::FactsheetVersion::v2_0, c.v2_0}, std::pair{v::FactsheetVersion::v2_1, c.v2_1}}) {
      // Stays empty when check_factsheet() does not throw, which matches the "" that stands for
      // acceptance in the table. The comparison below is by content, since one side is a
      // std::string.
      std::string got;
      try {
        v::check_factsheet(changed, version);
      } catch (const v::FactsheetError& e) {
        got = e.what();
      }
      EXPECT_EQ(got, said);
    }
  }
}

TEST(FactsheetConfig, MembersTheLayoutDoesNotNameAreListedByPath) {
  // The baseline for the cases below: as the untouched example lists nothing, whatever a case
  // lists comes from the one member it adds.
  EXPECT_EQ(v::unknown_factsheet_members(read_json(kExample)), std::vector<std::string>{});
  struct Case {
    const char* pointer;
    std::vector<std::string> listed;
  };
  // Names are compared with their case, so speedmax is unknown although speedMax is not. A key
  // holding a dot is quoted in brackets, which keeps timing["order.interval"] distinct from a
  // member `interval` inside `order`.
  const std::vector<Case> cases = {
      {"/physicalParameters/speedmax", {"physicalParameters.speedmax"}},
      {"/x-vendor", {"x-vendor"}},
      {"/agvGeometry/wheelDefinitions/1/position/z", {"agvGeometry.wheelDefinitions[1].position.z"}},
      {"/loadSpecification/loadSets/0/loadDimensions/depth",
       {"loadSpecification.loadSets[0].loadDimensions.depth"}},
      {"/protocolFeatures/agvActions/2/actionParameters/0/type",
       {"protocolFeatures.agvActions[2].actionParameters[0].type"}},
      {"/protocolLimits/timing/order.interval", {"protocolLimits.timing[\"order.interval\"]"}},
      // Free-form objects take any member.
      {"/localizationParameters/anything", {}},
      {"/protocolLimits/maxArrayLens/state.loads", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    Json changed = read_json(kExample);
    // The value is a plain 1 in every case, whatever the member would normally hold:
    // unknown_factsheet_members() is about names, and the check of values is not run here. Missing
    // parents on the way are created by the assignment.
    changed[Json::json_pointer(c.pointer)] = 1;
    EXPECT_EQ(v::unknown_factsheet_members(changed), c.listed);
  }
}

// A 3.0 vehicle reads its site file under 3.0's names (the factsheet rows of the
// version table) into the records' 2.x names; a member under a 2.x name is refused,
// naming it and its 3.0 name, so a 2.x file is never half read.
const std::string kSite3 = kFactsheets + "/site_3_0.factsheet.json";

TEST(FactsheetConfig3_0, AFileIn3_0NamesIsReadIntoTheRecordsNames) {
  // ASSERT, because the rest of the test reads values from this file and would only repeat the
  // failure if the file were refused.
  ASSERT_EQ(refusal(kSite3, v::FactsheetVersion::v3_0), "");
  EXPECT_NE(refusal(kSite3, v::FactsheetVersion::v2_1), "");  // 2.1 lacks agvKinematic in it
  const Json record = v::site_factsheet_record(read_json(kSite3), v::FactsheetVersion::v3_0);
  // Names are translated but values are not: the record holds "DIFFERENTIAL" under agvKinematic, a
  // value the 2.0 check refuses in favour of DIFF. A record read from a 3.0 file is therefore not
  // itself a valid 2.0 factsheet.
  const std::vector<std::pair<const char*, Json>> expected = {
      {"/typeSpecification/agvKinematic", "DIFFERENTIAL"},
      {"/typeSpecification/agvClass", "CARRIER"},
      {"/typeSpecification/maxLoadMass", 500.0},
      {"/typeSpecification/supportedZones", Json::array()},
      {"/physicalParameters/speedMin", 0.02},
      {"/physicalParameters/speedMax", 1.5},
      {"/physicalParameters/accelerationMax", 0.6},
      {"/physicalParameters/decelerationMax", 1.0},
      {"/physicalParameters/heightMin", 0.28},
      {"/physicalParameters/heightMax", 0.34},
      {"/protocolLimits/maxStringLens/msgLen", 1048576},
      {"/protocolLimits/maxStringLens/idLen", 64},
      {"/protocolLimits/maxArrayLens/state.errors", 32},
      {"/protocolLimits/timing/minOrderInterval", 0.5},
      {"/protocolLimits/timing/minStateInterval", 0.1},
      {"/protocolFeatures/agvActions/0/actionType", "pick"},
      {"/protocolFeatures/agvActions/0/pauseAllowed", false},
      {"/agvGeometry/envelopes2d/0/envelope2dId", "mechanical"},  // as 3.0 has it
      {"/loadSpecification/loadSets/0/maxWeight", 500.0},
      {"/loadSpecification/loadSets/0/maxLoadhandlingHeight", 0.06},
      {"/loadSpecification/loadSets/0/agvSpeedLimit", 1.0},
      {"/loadSpecification/loadSets/0/agvAccelerationLimit", 0.4},
      {"/vehicleConfig/versions/0/value", "4.2"},
  };
  for (const auto& [pointer, value] : expected) {
    SCOPED_TRACE(pointer);
    const Json::json_pointer at(pointer);
    // at() on a const document throws for an absent member. Asserting first ends the test with the
    // pointer in the trace instead of a bare exception.
    ASSERT_TRUE(record.contains(at));
    // JSON numbers compare by value across integer and floating types, so an expected 500.0 also
    // matches a file that writes 500.
    EXPECT_EQ(record.at(at), value);
  }
  for (const char* gone :
       {"/mobileRobotGeometry", "/mobileRobotConfiguration", "/physicalParameters/maximumSpeed",
        "/protocolLimits/maximumStringLengths", "/protocolFeatures/mobileRobotActions",
        "/loadSpecification/loadSets/0/maximumSpeed"})
    EXPECT_FALSE(record.contains(Json::json_pointer(gone))) << gone;
  // 3.0's own members are no unknown ones; a misspelt one is, under its 3.0 path.
  EXPECT_EQ(v::unknown_factsheet_members(read_json(kSite3), v::FactsheetVersion::v3_0),
            std::vector<std::string>{});
  // Neither added name belongs to 2.x, so both count as unknown members and not as 2.x names to
  // refuse. physicalParameters is changed first but listed second: the result follows the order of
  // the member names, not the order of the edits.
  Json misspelt = read_json(kSite3);
  misspelt["physicalParameters"]["maximumspeed"] = 1;
  misspelt["loadSpecification"]["loadSets"][0]["maxSpeed"] = 1;
  EXPECT_EQ(v::unknown_factsheet_members(misspelt, v::FactsheetVersion::v3_0),
            (std::vector<std::string>{"loadSpecification.loadSets[0].maxSpeed",
                                      "physicalParameters.maximumspeed"}));
}

TEST(FactsheetConfig3_0, A2xNameOrABadValueIsRefusedUnder3_0Names) {
  const Json removed = Json(Json::value_t::discarded);
  struct Case {
    const char* pointer;  // a member renamed to `rename`, or set to `value`
    const char* rename;
    Json value;
    const char* said;
  };
  // A rename keeps the member's value, so only its name can be the reason for the refusal; the
  // null in those rows is unused. The path in the message mixes both vocabularies on purpose:
  // parents appear as the 3.0 file writes them and the last part is the offending name, as in
  // protocolLimits.maximumStringLengths.msgLen.
  const std::vector<Case> cases = {
      {"/mobileRobotGeometry", "agvGeometry", nullptr,
       "agvGeometry: 'agvGeometry' is a 2.x name; a 3.0 site file names it 'mobileRobotGeometry'"},
      {"/mobileRobotConfiguration", "vehicleConfig", nullptr,
       "vehicleConfig: 'vehicleConfig' is a 2.x name; a 3.0 site file names it 'mobileRobotConfiguration'"},
      {"/typeSpecification/mobileRobotKinematics", "agvKinematic", nullptr,
       "typeSpecification.agvKinematic: 'agvKinematic' is a 2.x name; a 3.0 site file names it "
       "'mobileRobotKinematics'"},
      {"/physicalParameters/maximumSpeed", "speedMax", nullptr,
       "physicalParameters.speedMax: 'speedMax' is a 2.x name; a 3.0 site file names it 'maximumSpeed'"},
      {"/protocolLimits/maximumStringLengths/maximumMessageLength", "msgLen", nullptr,
       "protocolLimits.maximumStringLengths.msgLen: 'msgLen' is a 2.x name; a 3.0 site file names it "
       "'maximumMessageLength'"},
      {"/protocolFeatures/mobileRobotActions", "agvActions", nullptr,
       "protocolFeatures.agvActions: 'agvActions' is a 2.x name; a 3.0 site file names it "
       "'mobileRobotActions'"},
      {"/loadSpecification/loadSets/0/maximumSpeed", "agvSpeedLimit", nullptr,
       "loadSpecification.loadSets[0].agvSpeedLimit: 'agvSpeedLimit' is a 2.x name; a 3.0 site file names it "
       "'maximumSpeed'"},
      {"/localizationParameters", nullptr, Json::object(),
       "localizationParameters: 'localizationParameters' is a 2.x member that 3.0 does not define"},
      {"/version", nullptr, "2.1.0", "version: expected a 3.x.y version, got \"2.1.0\""},
      {"/physicalParameters/maximumSpeed", nullptr, "1.5",
       "physicalParameters.maximumSpeed: expected a number"},
      {"/physicalParameters/minimumSpeed", nullptr, 2.0,
       "physicalParameters.minimumSpeed: above maximumSpeed"},
      {"/physicalParameters/minimumHeight", nullptr, removed, "physicalParameters.minimumHeight: missing"},
      {"/typeSpecification/mobileRobotKinematics", nullptr, 3,
       "typeSpecification.mobileRobotKinematics: expected a string"},
      {"/protocolLimits/maximumStringLengths/maximumIdLength", nullptr, -1,
       "protocolLimits.maximumStringLengths.maximumIdLength: expected an unsigned 32-bit integer"},
      {"/loadSpecification/loadSets/0/maximumWeight", nullptr, -1,
       "loadSpecification.loadSets[0].maximumWeight: expected a number of at least 0"},
      {"/protocolFeatures/mobileRobotActions/0/actionType", nullptr, removed,
       "protocolFeatures.mobileRobotActions[0].actionType: missing"},
      {"/mobileRobotGeometry/envelopes2d/0/vertices/2", nullptr, removed,
       "mobileRobotGeometry.envelopes2d[0].vertices: expected at least 3 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    Json changed = read_json(kSite3);
    const Json::json_pointer at(c.pointer);
    // The order of these branches matters. Renames carry a null value and must be taken out first,
    // or the last branch would overwrite the member with null; array elements must be told apart
    // before the erase by key, which throws on an array.
    if (c.rename != nullptr) {
      // A copy, taken before the erase below destroys the original. For a top-level member the
      // parent pointer is the empty one, so the erase and the insertion act on the document
      // itself.
      Json value = changed.at(at);
      changed.at(at.parent_pointer()).erase(at.back());
      changed.at(at.parent_pointer())[c.rename] = std::move(value);
    } else if (c.value.is_discarded() && changed.at(at.parent_pointer()).is_array()) {
      // An array is erased by index, so the last part of the pointer is turned from "2" into 2.
      // Removing that vertex drops the polygon below the minimum of three and gives the "at least
      // 3 points" message.
      changed.at(at.parent_pointer()).erase(std::stoul(at.back()));
    } else if (c.value.is_discarded()) {
      changed.at(at.parent_pointer()).erase(at.back());
    } else {
      changed[at] = c.value;
    }
    TempFile file(changed.dump());
    EXPECT_EQ(refusal(file.path(), v::FactsheetVersion::v3_0), file.path() + ": " + c.said);
  }
  // The 2.x example is refused whole, at its first 2.x member.
  EXPECT_EQ(
      refusal(kExample, v::FactsheetVersion::v3_0),
      kExample +
          ": localizationParameters: 'localizationParameters' is a 2.x member that 3.0 does not define");
}

// Read for a 3.0 vehicle, the file's values are published under 3.0's names.
TEST(FactsheetConfig3_0, TheSitesValuesArePublishedUnder3_0Names) {
  // FactsheetInputs takes the address of this record, so it has to outlive each use of `in` below,
  // including the later call of factsheet_notes().
  const Json site = v::site_factsheet_record(read_json(kSite3), v::FactsheetVersion::v3_0);
  v::FactsheetInputs in;
  in.manufacturer = "acme";
  in.serialNumber = "t-1";
  // Has to agree with the version the site file was read for: the record uses internal 2.x names
  // either way, and the protocol decides which names go into the published document and the notes.
  in.protocol = v::ProtocolVersion::V3_0;
  in.siteFactsheet = &site;
  // The capabilities are left at their defaults, so the driver declares nothing and the values
  // checked below can only come from the site file. This closes the round trip: 3.0 names in the
  // file, 2.x names in the record, 3.0 names again in the output.
  const Json written = v::to_json(v::build_factsheet(in, v::DriverCapabilities{}), v::ProtocolVersion::V3_0);
  EXPECT_EQ(written.at("physicalParameters").at("maximumSpeed"), 1.5);
  EXPECT_EQ(written.at("typeSpecification").at("mobileRobotKinematics"), "DIFFERENTIAL");
  EXPECT_EQ(written.at("mobileRobotGeometry").at("envelopes2d").at(0).at("envelope2dId"), "mechanical");
  EXPECT_EQ(written.at("loadSpecification").at("loadSets").at(0).at("maximumSpeed"), 1.0);
  EXPECT_EQ(written.at("mobileRobotConfiguration").at("versions").at(0).at("key"), "firmware");
  EXPECT_FALSE(written.contains("agvGeometry"));
  // What the start log says names the members as the file does.
  v::DriverCapabilities caps;
  // The file states 1.5, so the driver's 2.0 is a conflict and gives the single note expected. A
  // value equal to the file's would give none.
  caps.maxSpeed = 2.0;
  const std::vector<v::FactsheetNote> notes = v::factsheet_notes(in, caps);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text.rfind("physicalParameters.maximumSpeed: the driver declares 2.0", 0), 0u)
      << notes[0].text;
  // Without a site file the notes turn to the values that had to be defaulted. Those must not leak
  // the record's names either: speedMin and agvKinematic are what minimumSpeed and
  // mobileRobotKinematics are called inside the record.
  in.siteFactsheet = nullptr;
  for (const v::FactsheetNote& n : v::factsheet_notes(in, caps)) {
    EXPECT_EQ(n.text.find("speedMin"), std::string::npos) << n.text;
    EXPECT_EQ(n.text.find("agvKinematic"), std::string::npos) << n.text;
  }
}

// Keeps the order of the list, so comparing the result checks the sequence of the actions as well
// as which ones are there. A missing section or an actionType that is not a string throws.
std::vector<std::string> action_types(const Json& merged) {
  std::vector<std::string> types;
  for (const Json& a : merged.at("protocolFeatures").at("agvActions")) types.push_back(a.at("actionType"));
  return types;
}

// The result points into `records` and is good only while that document lives unchanged, so do not
// pass a temporary. It is null when no record matches; a record lacking `key` altogether throws
// from at().
const Json* find_by(const Json& records, const char* key, const std::string& name) {
  for (const Json& r : records)
    if (r.at(key) == name) return &r;
  return nullptr;
}

TEST(FactsheetConfig, TheVehiclesPartsWinTheMerge) {
  // `site` stays alive and unchanged after the merge, because the expectations below compare the
  // merged document with it section by section.
  Json site = read_json(kExample);
  site["protocolLimits"]["maxArrayLens"]["order.nodes"] = 100;  // a limit the vehicle does not set
  site["x-site"] = {{"hall", 1}};                               // unknown members stay
  const Json vehicle = read_json(kFactsheets + "/vehicle_parts.json");
  const Json merged = v::merge_factsheet(site, vehicle);

  // The site's sections as written; no header members.
  for (const char* section : {"typeSpecification", "physicalParameters", "agvGeometry", "loadSpecification",
                              "localizationParameters"})
    EXPECT_EQ(merged.at(section), site.at(section)) << section;
  // A member no layout names passes through the merge untouched. It is reported by
  // unknown_factsheet_members() but is no reason to drop or refuse anything.
  EXPECT_EQ(merged.at("x-site"), site.at("x-site"));
  for (const char* header : {"headerId", "timestamp", "version", "manufacturer", "serialNumber"})
    EXPECT_FALSE(merged.contains(header)) << header;

  // Limits: member by member, the vehicle's value where both give one.
  const Json& limits = merged.at("protocolLimits");
  // Three maps are merged one key at a time, not replaced whole. order.nodes shows it: only the
  // site gives it, and it survives beside the vehicle's limits. A limit of 0, as for idLen, is a
  // value like any other and is kept.
  EXPECT_EQ(limits.at("timing").at("defaultStateInterval"), 10.0);
  EXPECT_EQ(limits.at("maxArrayLens").at("order.nodes"), 100);
  EXPECT_EQ(limits.at("maxArrayLens").at("state.errors"), 32);
  EXPECT_EQ(limits.at("maxStringLens").at("idLen"), 0);

  // Actions: the vehicle's list in its order; the site's stopCharging, initPosition and
  // logReport are dropped, the vehicle's beep is added.
  EXPECT_EQ(action_types(merged),
            (std::vector<std::string>{"pick", "drop", "waitForTrigger", "startCharging", "beep", "startPause",
                                      "stopPause", "cancelOrder", "stateRequest", "factsheetRequest"}));
  const Json& actions = merged.at("protocolFeatures").at("agvActions");
  const Json& pick = *find_by(actions, "actionType", "pick");
  // Whole arrays are compared, so the order of the scopes counts too. Where the vehicle can run an
  // action is the vehicle's to say, while the free text describing it is taken from the site.
  EXPECT_EQ(pick.at("actionScopes"), Json::parse(R"(["NODE", "EDGE"])"));
  EXPECT_EQ(pick.at("blockingTypes"), Json::parse(R"(["SOFT", "HARD"])"));
  EXPECT_EQ(pick.at("actionDescription"), "Drive under the load and raise the lifting top.");  // the site's
  // Parameters: the vehicle's keys, with the site's descriptions where it gives none.
  const Json& parameters = pick.at("actionParameters");
  // ASSERT, since the two lines after it index the array. Comparing whole objects there also
  // proves that nothing was added: the first parameter must not gain an isOptional, for example.
  ASSERT_EQ(parameters.size(), 2U);
  EXPECT_EQ(parameters[0], Json::parse(R"({"key": "loadType", "valueDataType": "STRING",
                                           "description": "EPAL or TROLLEY"})"));
  EXPECT_EQ(parameters[1], Json::parse(R"({"key": "lhd", "valueDataType": "STRING", "isOptional": true,
                                           "description": "Only LHD1."})"));
  // drop: the vehicle gives no parameters, so the site's stay.
  EXPECT_EQ(find_by(actions, "actionType", "drop")->at("actionParameters"),
            find_by(site["protocolFeatures"]["agvActions"], "actionType", "drop")->at("actionParameters"));

  // Optional parameters: the vehicle's support level, the site's description; the
  // trajectory the vehicle does not list is dropped.
  const Json& optional = merged.at("protocolFeatures").at("optionalParameters");
  // Follows the rule used for actions: an entry the vehicle does not list disappears even when the
  // site has it, so the size is part of what is tested.
  ASSERT_EQ(optional.size(), 2U);
  EXPECT_EQ(optional[0].at("support"), "SUPPORTED");
  EXPECT_EQ(optional[0].at("description"),
            "Drives straight between node positions; a node without one cannot be reached.");
  EXPECT_EQ(optional[1].at("parameter"), "order.edges.maxSpeed");
}

TEST(FactsheetConfig, ASmallSiteFileGetsNeutralSectionsAndVehiclePartsAlone) {
  // merge_factsheet() checks the site before merging, so this also shows that these two sections
  // alone make an acceptable file; the other sections may be absent.
  const Json site = {{"typeSpecification", read_json(kExample).at("typeSpecification")},
                     {"physicalParameters", read_json(kExample).at("physicalParameters")}};
  const Json merged = v::merge_factsheet(site, Json::object());
  EXPECT_EQ(merged.at("agvGeometry"), Json::object());
  EXPECT_EQ(merged.at("loadSpecification"), Json::object());
  EXPECT_EQ(merged.at("protocolLimits"), Json::parse(R"({"maxStringLens": {}, "maxArrayLens": {},
      "timing": {"minOrderInterval": 0.0, "minStateInterval": 0.0}})"));
  EXPECT_EQ(merged.at("protocolFeatures"), Json::parse(R"({"optionalParameters": [], "agvActions": []})"));
  EXPECT_FALSE(merged.contains("localizationParameters"));

  // Without site actions the vehicle's come out as given.
  const Json vehicle = read_json(kFactsheets + "/vehicle_parts.json");
  EXPECT_EQ(v::merge_factsheet(site, vehicle).at("protocolFeatures"), vehicle.at("protocolFeatures"));
}

TEST(FactsheetConfig, MergeRefusesABadSiteAndBadVehicleParts) {
  Json site = read_json(kExample);
  site["physicalParameters"]["length"] = "1.3";
  // A bad site surfaces as FactsheetError, whose path() gives the member alone, without the
  // explanation. Bad vehicle parts below surface as std::invalid_argument, so a caller can tell
  // which of its two arguments was at fault.
  try {
    v::merge_factsheet(site, Json::object());
    ADD_FAILURE() << "bad site accepted";
  } catch (const v::FactsheetError& e) {
    EXPECT_EQ(e.path(), "physicalParameters.length");
  }
  const Json good = read_json(kExample);
  EXPECT_THROW(v::merge_factsheet(good, Json::array()), std::invalid_argument);
  // The action has a type but no scopes, and the check stops at the first missing member. The
  // "vehicle's factsheet parts: " prefix replaces the file name, since these parts do not come
  // from a file.
  const Json bad_action = Json::parse(R"({"protocolFeatures": {"agvActions": [{"actionType": "beep"}]}})");
  try {
    v::merge_factsheet(good, bad_action);
    ADD_FAILURE() << "bad vehicle parts accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "vehicle's factsheet parts: protocolFeatures.agvActions[0].actionScopes: missing");
  }
}

// ---- the published description: declared, from the site file, or defaulted ----

// "warning physicalParameters.speedMax" per note: its level and the member it names.
std::vector<std::string> note_keys(const std::vector<v::FactsheetNote>& notes) {
  // Cuts each text at its first colon, so "physicalParameters.speedMax: the driver declares 1.0,
  // ..." becomes "warning physicalParameters.speedMax". The order of the notes is kept and is part
  // of what the cases compare.
  std::vector<std::string> out;
  for (const v::FactsheetNote& n : notes)
    out.push_back(std::string(n.level == v::FactsheetNote::Level::warning ? "warning " : "info ") +
                  n.text.substr(0, n.text.find(':')));
  return out;
}

TEST(FactsheetDescription, DeclaredValuesWinDefaultsAreNamed) {
  const Json example = read_json(kExample);
  const auto nothing = [](v::DriverCapabilities&) {};
  // 1.0 is also the neutral speedMax published when nothing is declared. In the case without a
  // file the published value therefore cannot tell the two apart; only the missing note shows that
  // the value was declared.
  const auto speed_1 = [](v::DriverCapabilities& c) { c.maxSpeed = 1.0; };
  const auto simulated = [](v::DriverCapabilities& c) { c = v::SimulatedDriver::default_capabilities(); };
  // The thirteen members that get a neutral value under 2.0, in the order they are reported. It is
  // not alphabetical: speedMin comes before speedMax here, whereas the warnings in the last case
  // are sorted by name.
  const std::vector<std::string> all_defaulted_2_0 = {
      "info typeSpecification.agvKinematic",     "info typeSpecification.agvClass",
      "info typeSpecification.maxLoadMass",      "info typeSpecification.localizationTypes",
      "info typeSpecification.navigationTypes",  "info physicalParameters.speedMin",
      "info physicalParameters.speedMax",        "info physicalParameters.accelerationMax",
      "info physicalParameters.decelerationMax", "info physicalParameters.heightMin",
      "info physicalParameters.heightMax",       "info physicalParameters.width",
      "info physicalParameters.length"};
  std::vector<std::string> all_defaulted_2_1 = all_defaulted_2_0;
  // heightMin is optional in 2.1, so nothing is made up for it and nothing is logged, leaving
  // twelve notes. The name must be in the list: erasing at end() is undefined behaviour.
  all_defaulted_2_1.erase(
      std::find(all_defaulted_2_1.begin(), all_defaulted_2_1.end(), "info physicalParameters.heightMin"));
  struct Case {
    const char* what;
    // Null stands for "no site file"; the loop still passes its address, so a pointer to a null
    // document must be treated like a null pointer.
    Json site;
    v::ProtocolVersion protocol;
    std::function<void(v::DriverCapabilities&)> declare;
    Json published;  // {"section": {"member": value}}; null: the member is absent
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"no file, nothing declared: neutral values, each logged",
       nullptr,
       v::ProtocolVersion::V2_0,
       nothing,
       {{"physicalParameters", {{"speedMax", 1.0}, {"accelerationMax", 0.5}, {"heightMin", 0.0}}},
        {"typeSpecification", {{"agvKinematic", "DIFF"}, {"localizationTypes", Json::array()}}}},
       all_defaulted_2_0},
      {"no file under 2.1: heightMin is optional, so left out",
       nullptr,
       v::ProtocolVersion::V2_1,
       nothing,
       {{"physicalParameters", {{"heightMin", nullptr}}}},
       all_defaulted_2_1},
      {"no file, one value declared: it alone is not logged",
       nullptr,
       v::ProtocolVersion::V2_0,
       speed_1,
       {{"physicalParameters", {{"speedMax", 1.0}}}},
       [&] {
         // The list is built in place by a lambda called at once: the thirteen defaulted members
         // less speedMax, the only one this driver declares.
         std::vector<std::string> n = all_defaulted_2_0;
         n.erase(std::find(n.begin(), n.end(), "info physicalParameters.speedMax"));
         return n;
       }()},
      {"no file, the simulated robot: all declared, nothing logged",
       nullptr,
       v::ProtocolVersion::V2_0,
       simulated,
       {{"physicalParameters", {{"speedMax", 2.0}, {"heightMin", 0.5}, {"length", 1.2}}},
        {"typeSpecification",
         {{"maxLoadMass", 100.0},
          {"navigationTypes", {"VIRTUAL_LINE_GUIDED"}},
          {"seriesName", "mission_adapters simulated vehicle"}}}},
       {}},
      {"a file's speedMax 1.5 against the driver's 1.0: the driver's, with a warning",
       example,
       v::ProtocolVersion::V2_0,
       speed_1,
       {{"physicalParameters", {{"speedMax", 1.0}, {"accelerationMax", 0.6}}},
        {"typeSpecification", {{"agvKinematic", "DIFF"}, {"maxLoadMass", 500.0}}}},
       {"warning physicalParameters.speedMax"}},
      {"a file agreeing with the driver: no warning",
       example,
       v::ProtocolVersion::V2_0,
       [](v::DriverCapabilities& c) { c.maxSpeed = 1.5; },
       {{"physicalParameters", {{"speedMax", 1.5}}}},
       {}},
      {"a file and the simulated robot: each differing member warned, the file's name kept",
       example,
       v::ProtocolVersion::V2_0,
       simulated,
       {{"physicalParameters", {{"speedMax", 2.0}, {"speedMin", 0.0}, {"heightMax", 0.5}}},
        {"typeSpecification",
         {{"maxLoadMass", 100.0},
          {"localizationTypes", {"NATURAL"}},
          {"seriesName", "acme C500 simulated carrier"}}}},
       // In the order of the members' names.
       {"warning typeSpecification.localizationTypes", "warning typeSpecification.maxLoadMass",
        "warning typeSpecification.navigationTypes", "warning physicalParameters.accelerationMax",
        "warning physicalParameters.decelerationMax", "warning physicalParameters.heightMax",
        "warning physicalParameters.heightMin", "warning physicalParameters.length",
        "warning physicalParameters.speedMax", "warning physicalParameters.speedMin",
        "warning physicalParameters.width"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, since `declare` only sets what it names; a speed left over from an
    // earlier case would otherwise count as declared.
    v::DriverCapabilities caps;
    c.declare(caps);
    v::FactsheetInputs in;
    in.protocol = c.protocol;
    in.siteFactsheet = &c.site;
    const v::Factsheet f = v::build_factsheet(in, caps);
    const Json sections = {{"physicalParameters", f.physicalParameters},
                           {"typeSpecification", f.typeSpecification}};
    // Iterators instead of a range-based for, because only they give the member's key along with
    // its value. Members not named in `published` are not checked.
    for (auto section = c.published.begin(); section != c.published.end(); ++section) {
      for (auto member = section.value().begin(); member != section.value().end(); ++member) {
        SCOPED_TRACE(section.key() + "." + member.key());
        // `sections` is const, and operator[] on a const object is undefined for a missing key. A
        // case may therefore name only the two sections put in above, and the presence of a member
        // is asserted before it is read.
        const Json& got = sections[section.key()];
        if (member.value().is_null()) {
          EXPECT_FALSE(got.contains(member.key())) << got;
        } else {
          ASSERT_TRUE(got.contains(member.key())) << got;
          EXPECT_EQ(got[member.key()], member.value());
        }
      }
    }
    // Both the levels and the full list are compared, so an extra note fails as surely as a
    // missing one. This is what proves that a declared value agreeing with the file stays silent.
    EXPECT_EQ(note_keys(v::factsheet_notes(in, caps)), c.notes);
  }
  // The warning says which value is published and which was set aside.
  v::DriverCapabilities caps;
  caps.maxSpeed = 1.0;
  v::FactsheetInputs in;
  // The protocol is left at its default, and the expected text shows that the default reports
  // members under their 2.x names.
  in.siteFactsheet = &example;
  const std::vector<v::FactsheetNote> notes = v::factsheet_notes(in, caps);
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0].text,
            "physicalParameters.speedMax: the driver declares 1.0, the site file states 1.5; "
            "the driver's value is published");
}

}  // namespace
