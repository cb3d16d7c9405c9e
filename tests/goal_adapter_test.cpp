// GoalAdapter: the pose is copied whole into one fresh SIMPLE_GOAL mission.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <string>

#include "mission_adapters/goal_adapter.hpp"
#include "test_support.hpp"

namespace {

using mission_adapters::GoalAdapter;
using mission_adapters::MissionType;
using robot_geometry_msgs::PoseStamped;
using test_support::bits;

// Arguments run position x, y, z, then orientation x, y, z and w last, so the identity rotation
// ends in 1.0.
PoseStamped pose_of(const char* frame, double px, double py, double pz, double ox, double oy, double oz,
                    double ow) {
  PoseStamped p;
  p.frame_id = frame;
  p.pose.position = {px, py, pz};
  p.pose.orientation = {ox, oy, oz, ow};
  return p;
}

// Every field checked bit for bit, so a swapped field or a lost sign of zero shows.
void expect_same_pose(const PoseStamped& got, const PoseStamped& want) {
  // EXPECT rather than ASSERT lets one run report each differing field, not just the first.
  EXPECT_EQ(got.frame_id, want.frame_id);
  EXPECT_EQ(bits(got.pose.position.x), bits(want.pose.position.x));
  EXPECT_EQ(bits(got.pose.position.y), bits(want.pose.position.y));
  EXPECT_EQ(bits(got.pose.position.z), bits(want.pose.position.z));
  EXPECT_EQ(bits(got.pose.orientation.x), bits(want.pose.orientation.x));
  EXPECT_EQ(bits(got.pose.orientation.y), bits(want.pose.orientation.y));
  EXPECT_EQ(bits(got.pose.orientation.z), bits(want.pose.orientation.z));
  EXPECT_EQ(bits(got.pose.orientation.w), bits(want.pose.orientation.w));
}

TEST(GoalAdapter, CopiesFrameAndAllSevenNumbers) {
  struct Case {
    const char* name;
    PoseStamped pose;
  };
  // Each row exposes a different slip. Distinct numbers show a swap: exchanging position y and z
  // gives 3.0 where 2.0 is wanted. In the signed-zero row the same swap trades -0.0 for 0.0, which
  // == would accept. Only the extremes would reveal a detour through float, since the other rows'
  // values fit a float exactly.
  const Case cases[] = {
      {"map, (3, 4, 0), identity", pose_of("map", 3.0, 4.0, 0.0, 0.0, 0.0, 0.0, 1.0)},
      {"seven distinct numbers", pose_of("odom", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0)},
      {"negative and signed zeros", pose_of("base_link", -1.25, -0.0, 0.0, -0.5, 0.5, -0.5, -0.5)},
      {"extremes", pose_of("world", DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN, 1e-300, 1e300)},
      {"empty frame, default numbers", pose_of("", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0)},
  };
  const GoalAdapter adapter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto missions = adapter.convert(c.pose);
    // ASSERT ends the test here, because missions[0] below must exist and be non-null before it is
    // dereferenced.
    ASSERT_EQ(missions.size(), 1u);
    ASSERT_NE(missions[0], nullptr);
    const auto& m = *missions[0];
    expect_same_pose(m.goal, c.pose);
    // Nothing else of the mission is touched.
    EXPECT_EQ(m.type, MissionType::SIMPLE_GOAL);
    EXPECT_EQ(m.sequenceId, 0);
    // A default-built PoseStamped is the baseline, so a goal also written into startPose fails in
    // the rows whose pose differs from the default.
    expect_same_pose(m.startPose, PoseStamped{});
    EXPECT_TRUE(m.nodes.empty());
    EXPECT_TRUE(m.edges.empty());
    EXPECT_TRUE(m.actions.empty());
  }
}

TEST(GoalAdapter, TwoCallsGiveTwoMissions) {
  const GoalAdapter adapter;
  PoseStamped pose = pose_of("map", 1.0, 2.0, 0.0, 0.0, 0.0, 0.0, 1.0);
  const auto first = adapter.convert(pose);
  const auto second = adapter.convert(pose);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // Comparing the handles compares addresses, not contents: both missions hold equal goals, yet
  // must be separate objects.
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(first[0].use_count(), 1);  // each list is the sole owner of its mission

  pose.pose.position.x = 9.0;  // the missions hold copies, not the caller's pose
  // Each goal keeps the 1.0 it had at convert(); one tied to the caller's pose would now read 9.0.
  EXPECT_EQ(first[0]->goal.pose.position.x, 1.0);
  EXPECT_EQ(second[0]->goal.pose.position.x, 1.0);
}

}  // namespace
