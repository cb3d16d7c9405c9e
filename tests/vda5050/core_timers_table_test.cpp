// The timer table on its own: the earliest deadline over every kind, what one
// handle_timeout() fires (and unarms), confirmations in deadline order with ties in the
// order armed, nothing armed for token 0 or a timeout of 0.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/core/timers.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using v::Timer;
using TimePoint = v::Timers::TimePoint;
using std::chrono::milliseconds;

const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
TimePoint at(long ms) { return t0 + milliseconds(ms); }

std::string fired(const v::TimersFired& f) {
  std::string out;
  const auto add = [&](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
  if (f.state) add("state");
  if (f.visualization) add("vis");
  if (f.call) add("call");
  for (const std::uint64_t t : f.overdue) add("#" + std::to_string(t));
  return out;
}

TEST(CoreTimersTable, PollTimeoutIsTheEarliestArmedDeadline) {
  struct Case {
    const char* what;
    std::optional<long> state, vis, call;
    std::vector<std::pair<std::uint64_t, long>> confirms;  // token, deadline (ms)
    std::optional<long> earliest;
  };
  const Case cases[] = {
      {"nothing armed", {}, {}, {}, {}, std::nullopt},
      {"the state alone", 30000, {}, {}, {}, 30000},
      {"the visualization before the state", 30000, 100, {}, {}, 100},
      {"a call overdue first", 30000, 100, 50, {}, 50},
      {"a confirmation first", 30000, 100, 50, {{7, 20}}, 20},
      {"the earliest of several confirmations", 30000, {}, {}, {{1, 900}, {2, 300}, {3, 600}}, 300},
      {"a confirmation after the single timers", 10, {}, {}, {{1, 900}}, 10},
  };
  for (const Case& c : cases) {
    v::Timers t;
    if (c.state) t.set(Timer::state, at(*c.state));
    if (c.vis) t.set(Timer::visualization, at(*c.vis));
    if (c.call) t.set(Timer::call, at(*c.call));
    for (const auto& [token, ms] : c.confirms) t.await(token, t0, milliseconds(ms));
    const std::optional<TimePoint> got = t.poll_timeout();
    ASSERT_EQ(got.has_value(), c.earliest.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, at(*c.earliest)) << c.what;
    }
  }
}

TEST(CoreTimersTable, HandleTimeoutFiresWhatIsDueAndUnarmsIt) {
  // Armed: state at 1000, visualization at 200, call at 500; confirmations #1 at 300,
  // #2 at 300 (armed after #1), #3 at 100, #4 at 2000.
  struct Case {
    const char* what;
    std::vector<long> calls;  // handle_timeout(now) in turn
    std::vector<std::string> fired;
    std::optional<long> next;  // poll_timeout() after the last
  };
  const Case cases[] = {
      {"before anything", {50}, {""}, 100},
      {"exactly at a deadline", {100}, {"#3"}, 200},
      {"late: all that fell due at once, in deadline order", {600}, {"vis call #3 #1 #2"}, 1000},
      {"each once", {300, 300}, {"vis #3 #1 #2", ""}, 500},
      {"in steps", {150, 250, 450, 1500, 2500}, {"#3", "vis", "#1 #2", "state call", "#4"}, std::nullopt},
      {"a clock going back fires nothing", {600, 100}, {"vis call #3 #1 #2", ""}, 1000},
  };
  for (const Case& c : cases) {
    v::Timers t;
    t.set(Timer::state, at(1000));
    t.set(Timer::visualization, at(200));
    t.set(Timer::call, at(500));
    t.await(1, t0, milliseconds(300));
    t.await(2, at(100), milliseconds(200));
    t.await(3, t0, milliseconds(100));
    t.await(4, t0, milliseconds(2000));
    std::vector<std::string> got;
    for (const long now : c.calls) got.push_back(fired(t.handle_timeout(at(now))));
    EXPECT_EQ(got, c.fired) << c.what;
    const std::optional<TimePoint> next = t.poll_timeout();
    ASSERT_EQ(next.has_value(), c.next.has_value()) << c.what;
    if (next) {
      EXPECT_EQ(*next, at(*c.next)) << c.what;
    }
  }
}

TEST(CoreTimersTable, ArmingMovesStopsAndIgnoresWhatIsNotAwaited) {
  v::Timers t;
  t.await(0, t0, milliseconds(100));  // no token: the core awaits nothing
  t.await(5, t0, milliseconds(0));    // no timeout: the safety net is off
  t.await(6, t0, milliseconds(-1));
  EXPECT_EQ(t.confirmations(), 0u);
  EXPECT_FALSE(t.poll_timeout().has_value());

  t.set(Timer::state, at(100));
  t.set(Timer::state, at(400));  // a state sent meanwhile moves the periodic one
  EXPECT_EQ(t.get(Timer::state), at(400));
  EXPECT_EQ(fired(t.handle_timeout(at(200))), "");
  t.set(Timer::call, at(150));
  t.stop(Timer::call);  // the call returned in time
  EXPECT_FALSE(t.get(Timer::call).has_value());
  EXPECT_EQ(fired(t.handle_timeout(at(300))), "");
  EXPECT_EQ(fired(t.handle_timeout(at(400))), "state");
  EXPECT_FALSE(t.get(Timer::state).has_value());

  t.await(8, t0, milliseconds(500));
  t.await(9, t0, milliseconds(500));
  EXPECT_EQ(t.confirmations(), 2u);
  t.clear_confirmations();  // the vehicle stopped
  EXPECT_EQ(fired(t.handle_timeout(at(1000))), "");
  EXPECT_FALSE(t.poll_timeout().has_value());
}

}  // namespace
