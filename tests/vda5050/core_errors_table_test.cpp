// The errors table on its own: every reason has a type and level in every version's
// column, the reasons where the robot's motion is unknown are FATAL, and an error
// built from a reason keeps its references and text.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "mission_adapters/vda5050/core/errors.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using R = v::detail::Refusal;

constexpr v::ProtocolVersion kVersions[] = {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1,
                                            v::ProtocolVersion::V3_0};

TEST(CoreErrorsTable, EveryReasonHasATypeInEveryVersion) {
  for (std::size_t r = 0; r < v::detail::kReasons; ++r) {
    for (const v::ProtocolVersion version : kVersions) {
      const v::detail::RefusalRule rule = v::detail::error_rule(static_cast<R>(r), version);
      ASSERT_NE(rule.errorType, nullptr) << "reason " << r;
      const std::string type = rule.errorType;
      EXPECT_FALSE(type.empty()) << "reason " << r;
      // errorType is a lowerCamelCase word: no blank, no dot.
      EXPECT_EQ(type.find_first_of(" ."), std::string::npos) << type;
    }
  }
}

TEST(CoreErrorsTable, LevelsByReason) {
  struct Case {
    R reason;
    const char* errorType;
    v::ErrorLevel level;
  };
  // Where the robot's motion is unknown the error is FATAL; refusals are warnings.
  const Case cases[] = {
      {R::unreadable, "validationError", v::ErrorLevel::WARNING},
      {R::busy, "orderUpdateError", v::ErrorLevel::WARNING},
      {R::notHere, "noRouteError", v::ErrorLevel::WARNING},
      {R::nothingToCancel, "noOrderToCancel", v::ErrorLevel::WARNING},
      {R::driveFailed, "navigationError", v::ErrorLevel::WARNING},
      {R::stopFailed, "driverError", v::ErrorLevel::FATAL},
      {R::resumeFailed, "driverError", v::ErrorLevel::FATAL},
      {R::motionUnconfirmed, "driverTimeoutError", v::ErrorLevel::FATAL},
      {R::callStuck, "driverTimeoutError", v::ErrorLevel::FATAL},
      {R::actionUnconfirmed, "driverTimeoutError", v::ErrorLevel::WARNING},
      {R::mapDownloadFailed, "mapDownloadError", v::ErrorLevel::WARNING},
  };
  for (const v::ProtocolVersion version : kVersions) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.errorType) + " under " + v::version_string(version));
      const v::detail::RefusalRule rule = v::detail::error_rule(c.reason, version);
      EXPECT_EQ(std::string(rule.errorType), c.errorType);
      EXPECT_EQ(rule.level, c.level);
    }
  }
}

TEST(CoreErrorsTable, AnErrorFromAReasonKeepsItsReferencesAndText) {
  const v::Error e = v::detail::refusal(
      R::stopFailed, v::ProtocolVersion::V2_1,
      {v::detail::ref("command", "stop()"), v::detail::ref("orderId", "o1")}, "stop failed");
  EXPECT_EQ(e.errorType, "driverError");
  EXPECT_EQ(e.errorLevel, v::ErrorLevel::FATAL);
  EXPECT_EQ(e.errorDescription.value_or(""), "stop failed");
  ASSERT_EQ(e.errorReferences.size(), 2u);
  EXPECT_EQ(e.errorReferences[1].referenceKey, "orderId");
  EXPECT_EQ(e.errorReferences[1].referenceValue, "o1");
}

}  // namespace
