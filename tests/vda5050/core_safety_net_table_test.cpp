// The safety net on its own: tokens, which awaits a report settles, an error shown
// once while any await still raised it, and the error of a call stuck in the driver.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/core/safety_net.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using Cmd = v::Command::Kind;
using Net = v::detail::SafetyNet;

v::Error error(const std::string& type, const std::string& command) {
  v::Error e;
  e.errorType = type;
  e.errorLevel = v::ErrorLevel::FATAL;
  e.errorReferences.push_back(v::ErrorReference{"command", command});
  return e;
}

std::string types(const std::vector<v::Error>& errors) {
  std::string out;
  for (const v::Error& e : errors) out += (out.empty() ? "" : " ") + e.errorType;
  return out;
}

TEST(CoreSafetyNetTable, EveryAwaitHasATokenOfItsOwn) {
  Net net;
  const std::uint64_t a = net.await(Cmd::drive, 1, "");
  const std::uint64_t b = net.watch(1);
  net.await_raised(Cmd::stop, 1, error("driverError", "stop()"));
  const std::uint64_t c = net.await(Cmd::startAction, 1, "a1");
  EXPECT_NE(a, 0u);
  EXPECT_LT(a, b);
  EXPECT_LT(b + 1, c);  // the raised await took one between
  ASSERT_NE(net.find(b), nullptr);
  EXPECT_TRUE(net.find(b)->watch);
  EXPECT_EQ(net.watch_of(1), net.find(b));
  EXPECT_EQ(net.watch_of(2), nullptr);
  EXPECT_EQ(net.find(c)->actionId, "a1");
  EXPECT_EQ(net.find(999), nullptr);
}

TEST(CoreSafetyNetTable, AnErrorLeavesWithTheLastAwaitThatRaisedIt) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> dropped;  // awaits dropped, in turn (1-based)
    std::vector<std::string> gone;       // the errors that leave at each
  };
  // Awaits 1 and 2 raised one error (the same stop()), 3 another, 4 none.
  const Case cases[] = {
      {"the first of two with the same error: it stays", {1}, {""}},
      {"both, one after the other: it leaves with the second", {1, 2}, {"", "driverTimeoutError"}},
      {"both at once: it leaves once", {0}, {"driverTimeoutError driverTimeoutError2"}},
      {"one of its own", {3}, {"driverTimeoutError2"}},
      {"one that raised nothing", {4}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Net net;
    net.await_raised(Cmd::stop, 1, error("driverTimeoutError", "stop()"));
    net.await_raised(Cmd::stop, 1, error("driverTimeoutError", "stop()"));
    net.await_raised(Cmd::drive, 1, error("driverTimeoutError2", "drive()"));
    net.await(Cmd::pause, 1, "p1");
    for (std::size_t i = 0; i < c.dropped.size(); ++i) {
      const std::uint64_t token = c.dropped[i];
      const std::vector<v::Error> gone =
          net.drop([&](const v::detail::Await& w) { return token == 0 || w.token == token; });
      EXPECT_EQ(types(gone), c.gone[i]);
      if (token != 0) {
        EXPECT_EQ(net.find(token), nullptr);
      }
    }
  }
}

TEST(CoreSafetyNetTable, ShownErrorsAndTheStuckCall) {
  Net net;
  net.await(Cmd::drive, 1, "");
  net.await_raised(Cmd::stop, 1, error("driverError", "stop()"));
  EXPECT_EQ(types(net.shown()), "driverError");
  EXPECT_FALSE(net.stick(error("callStuck", "pause()")));
  EXPECT_EQ(types(net.shown()), "driverError callStuck");
  // Another call stuck replaces it: the one before is returned, to leave the state.
  const auto before = net.stick(error("callStuck2", "stop()"));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->errorType, "callStuck");
  EXPECT_EQ(types(net.shown()), "driverError callStuck2");
  const auto returned = net.take_stuck();
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->errorType, "callStuck2");
  EXPECT_FALSE(net.take_stuck());
  EXPECT_EQ(types(net.shown()), "driverError");
}

}  // namespace
