// Runs the suite and compares its whole standard output, byte for byte, with the
// expected transcript, and its exit status with 0.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// First differing line, to make a mismatch readable.
std::string first_difference(const std::string& got, const std::string& want) {
  std::istringstream g(got), w(want);
  std::string gl, wl;
  for (int line = 1;; ++line) {
    const bool more_g = static_cast<bool>(std::getline(g, gl));
    const bool more_w = static_cast<bool>(std::getline(w, wl));
    if (!more_g && !more_w) return "outputs differ only in line endings";
    if (gl != wl || more_g != more_w) {
      return "line " + std::to_string(line) + ":\n  got:  " + (more_g ? gl : "<end>") +
             "\n  want: " + (more_w ? wl : "<end>");
    }
  }
}

TEST(MissionSuiteGolden, StdoutMatchesTranscriptAndExitsZero) {
  const std::string expected = read_file(MISSION_SUITE_EXPECTED);
  ASSERT_FALSE(expected.empty()) << "missing " << MISSION_SUITE_EXPECTED;

  FILE* pipe = popen(MISSION_SUITE_PATH, "r");
  ASSERT_NE(pipe, nullptr);
  std::string got;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) got.append(buffer, n);
  const int status = pclose(pipe);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
}

}  // namespace
