// The visualization message: the header as given, then the position and the velocity
// under the names of the version written for.
#include "mission_adapters/vda5050/codec/visualization.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace v = mission_adapters::vda5050;
using V = v::ProtocolVersion;

// The text is compared whole, so the order of the keys, the form of the numbers (0.0, not 0) and
// the absence of a key for an empty optional, as with the velocity's second member, are all
// checked.
TEST(Vda5050Visualization, HeaderPositionAndVelocityPerVersion) {
  v::Header h;
  h.headerId = 7;
  h.timestamp = "2024-05-01T10:00:00.00Z";
  h.manufacturer = "acme";
  h.serialNumber = "ci-1";
  const v::AgvPosition position{1.25, -3.0, 0.0, "hall", std::string("h"), true, 0.5, std::nullopt};
  const v::Velocity velocity{0.5, std::nullopt, 0.1};
  // These four keys stand side by side in the 2.x texts, because keys come in alphabetical order
  // and agvPosition sorts ahead of headerId. Under 3.0 mobileRobotPosition and
  // referenceStateHeaderId fall between them, so those cases spell out their whole text.
  const std::string head =
      R"("headerId":7,"manufacturer":"acme","serialNumber":"ci-1","timestamp":"2024-05-01T10:00:00.00Z")";
  struct Case {
    const char* name;
    V version;
    std::optional<v::AgvPosition> position;
    std::optional<v::Velocity> velocity;
    std::string text;
    // "nothing to show" passes 41 under 2.0 and expects no such key; "3.0 before any state" keeps
    // the 0 and expects it written, so zero does not count as absent.
    std::uint32_t referenceStateHeaderId = 0;  // only 3.0 writes it
  };
  const std::vector<Case> cases = {
      {"2.0", V::V2_0, position, velocity,
       R"({"agvPosition":{"localizationScore":0.5,"mapDescription":"h","mapId":"hall","positionInitialized":true,)"
       R"("theta":0.0,"x":1.25,"y":-3.0},)" +
           head + R"(,"velocity":{"omega":0.1,"vx":0.5},"version":"2.0.0"})"},
      {"2.1", V::V2_1, position, std::nullopt,
       R"({"agvPosition":{"localizationScore":0.5,"mapDescription":"h","mapId":"hall","positionInitialized":true,)"
       R"("theta":0.0,"x":1.25,"y":-3.0},)" +
           head + R"(,"version":"2.1.0"})"},
      {"nothing to show", V::V2_0, std::nullopt, std::nullopt, "{" + head + R"(,"version":"2.0.0"})", 41},
      {"3.0", V::V3_0, position, velocity,
       R"({"headerId":7,"manufacturer":"acme","mobileRobotPosition":{"localizationScore":0.5,"localized":true,)"
       R"("mapId":"hall","theta":0.0,"x":1.25,"y":-3.0},"referenceStateHeaderId":41,"serialNumber":"ci-1",)"
       R"("timestamp":"2024-05-01T10:00:00.00Z","velocity":{"omega":0.1,"vx":0.5},"version":"3.0.0"})",
       41},
      {"3.0 before any state", V::V3_0, std::nullopt, std::nullopt,
       R"({"headerId":7,"manufacturer":"acme","referenceStateHeaderId":0,"serialNumber":"ci-1",)"
       R"("timestamp":"2024-05-01T10:00:00.00Z","version":"3.0.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One header serves all the cases, so its version has to be set anew in each round.
    h.version = v::version_string(c.version);
    EXPECT_EQ(v::visualization_text(h, c.position, c.velocity, c.version, c.referenceStateHeaderId), c.text);
  }
}

}  // namespace
