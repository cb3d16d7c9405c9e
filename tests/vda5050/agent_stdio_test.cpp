// mission-agent's --stdio pieces without a process: where LineSplitter cuts and
// which lines it refuses as too long, and what OutputQueue keeps of its queue
// while the reader of its output stalls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mission_adapters/agent/stdio.hpp"

namespace {

using mission_adapters::agent::stdio::LineSplitter;
using mission_adapters::agent::stdio::OutputQueue;
using mission_adapters::vda5050::Topic;

// Each line as "number:text", a refused one as "number:too long".
std::vector<std::string> split(std::size_t max, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  LineSplitter s(
      max,
      [&](unsigned long n, std::string_view line) {
        out.push_back(std::to_string(n) + ":" + std::string(line));
      },
      [&](unsigned long n) { out.push_back(std::to_string(n) + ":too long"); });
  for (const std::string& p : pieces) s.feed(p);
  s.finish();
  return out;
}

TEST(StdioLineSplitter, CutsAtLineEndsAndRefusesLinesOverTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"lines across pieces, CRLF, blank lines counted",
       {"ab", "c\r\nd\n", "\n", "e"},
       {"1:abc", "2:d", "3:", "4:e"}},
      {"exactly the limit is kept, a CR beyond it dropped", {"12345\n12345\r\n"}, {"1:12345", "2:12345"}},
      {"one byte over the limit, in one piece", {"123456\nok\n"}, {"1:too long", "2:ok"}},
      {"over the limit across pieces, then a line", {"123", "456", "789", "\nok"}, {"1:too long", "2:ok"}},
      {"over the limit and never ended", {"12345678", "9"}, {"1:too long"}},
      {"nothing after the last line end", {"a\n"}, {"1:a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(5, c.pieces), c.lines);
  }
}

std::string line_of(char tag, std::size_t size) {
  std::string l(size - 1, tag);
  return l + "\n";
}

// The writer is kept blocked on a full pipe by a first line larger than the pipe,
// so everything pushed after it waits in the queue; then the pipe is read out.
TEST(StdioOutputQueue, AStalledReaderCostsOlderStatesAndFactsheetsOnly) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<std::pair<Topic, char>> pushed;  // each line 300 bytes of its tag
    std::string kept;                            // tags written after the first line
    std::size_t dropped;
  };
  const std::vector<Case> cases = {
      {"states beyond the bound: the newest that fit stay, in order",
       1000,
       {{Topic::state, '0'},
        {Topic::state, '1'},
        {Topic::state, '2'},
        {Topic::state, '3'},
        {Topic::state, '4'},
        {Topic::state, '5'}},
       "345",
       3},
      {"connection messages stay, and the newest state and factsheet even over the bound",
       100,
       {{Topic::state, 's'},
        {Topic::factsheet, 'f'},
        {Topic::connection, 'c'},
        {Topic::state, 'S'},
        {Topic::factsheet, 'F'}},
       "cSF",
       2},
      {"under the bound nothing is dropped",
       10000,
       {{Topic::state, '0'}, {Topic::factsheet, 'f'}, {Topic::state, '1'}},
       "0f1",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int capacity = fcntl(fds[0], F_SETPIPE_SZ, 4096);
    ASSERT_GE(capacity, 4096);
    std::string expected;
    {
      OutputQueue queue(fds[1], c.bound);
      const std::string first = line_of('C', static_cast<std::size_t>(capacity) * 2);
      queue.push(Topic::connection, first);
      expected = first;
      // Blocked: the pipe is full and the writer is inside the first line.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (true) {
        pollfd p{fds[1], POLLOUT, 0};
        ASSERT_GE(poll(&p, 1, 0), 0);
        if ((p.revents & POLLOUT) == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the writer never filled the pipe";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (const auto& [topic, tag] : c.pushed) queue.push(topic, line_of(tag, 300));
      EXPECT_EQ(queue.dropped(), c.dropped);
      for (char tag : c.kept) expected += line_of(tag, 300);
      std::thread closer([&] { EXPECT_TRUE(queue.finish()); });
      std::string got;
      char buf[4096];
      while (got.size() < expected.size()) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      closer.join();
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected);
    }
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
