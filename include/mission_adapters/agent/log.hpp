#pragma once
// The agent's log: one line per event on standard error,
// "TIMESTAMP PROGRAM LEVEL: text" (PROGRAM: mission-agent or the robot program's
// name), filtered by --log-level (error, warn, info, debug; default info). Never a
// payload body at info, never a credential: callers pass only what an operator needs.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mission_adapters::agent {

enum class Level { error = 0, warn = 1, info = 2, debug = 3 };

inline const char* level_name(Level l) {
  switch (l) {
    case Level::error: return "error";
    case Level::warn: return "warn";
    case Level::info: return "info";
    case Level::debug: return "debug";
  }
  return "info";
}

// False for anything but error, warn, info or debug.
inline bool parse_level(std::string_view text, Level& out) {
  for (Level l : {Level::error, Level::warn, Level::info, Level::debug}) {
    if (text == level_name(l)) {
      out = l;
      return true;
    }
  }
  return false;
}

// write_mutex_ guards the writes to stderr (one whole line each).
class Logger {
 public:
  // The program's name in each line. Not thread-safe: call before any thread logs.
  void set_program(std::string name) { program_ = std::move(name); }

  // Thread-safe. Does not block.
  void set_level(Level l) { level_.store(static_cast<int>(l)); }
  bool enabled(Level l) const { return static_cast<int>(l) <= level_.load(); }

  // One line, when `l` is enabled. Thread-safe. Blocks for the write.
  void write(Level l, std::string_view text) {
    if (!enabled(l)) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::array<char, 64> stamp{};
    std::snprintf(stamp.data(), stamp.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    std::string line;
    line.reserve(text.size() + 48);
    line.append(stamp.data()).append(" ").append(program_).append(" ").append(level_name(l)).append(": ");
    for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(write_mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  void error(std::string_view t) { write(Level::error, t); }
  void warn(std::string_view t) { write(Level::warn, t); }
  void info(std::string_view t) { write(Level::info, t); }
  void debug(std::string_view t) { write(Level::debug, t); }

 private:
  std::atomic<int> level_{static_cast<int>(Level::info)};
  std::mutex write_mutex_;
  std::string program_ = "mission-agent";
};

// The process's logger. Thread-safe.
inline Logger& logger() {
  static Logger instance;
  return instance;
}

namespace detail {

// While it lives, what the library writes to std::cout (its error lines,
// "\033[31m[robot::log_error] text\033[0m") goes to the agent's log at level error
// as "text": with --stdio, standard output carries the JSON lines and nothing else.
// pending_mutex_ guards pending_.
class LibraryLinesToLog : public std::streambuf {
 public:
  // Not thread-safe: construct and destroy on the main thread while no other
  // thread writes to std::cout. Writes in between are thread-safe.
  LibraryLinesToLog() : previous_(std::cout.rdbuf(this)) {}
  ~LibraryLinesToLog() override {
    std::cout.rdbuf(previous_);
    std::string rest;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      rest.swap(pending_);
    }
    if (!rest.empty()) emit(rest);
  }
  LibraryLinesToLog(const LibraryLinesToLog&) = delete;
  LibraryLinesToLog& operator=(const LibraryLinesToLog&) = delete;

 protected:
  // No put area: every write comes here, one call per robot::log_error line.
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      pending_.append(text, static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (std::size_t eol = pending_.find('\n'); eol != std::string::npos; eol = pending_.find('\n', from)) {
        lines.push_back(pending_.substr(from, eol - from));
        from = eol + 1;
      }
      pending_.erase(0, from);
      // Text that never ends its line is logged in pieces rather than kept.
      if (pending_.size() > kMaxPending) {
        lines.push_back(pending_);
        pending_.clear();
      }
    }
    for (const std::string& line : lines) emit(line);
    return n;
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
    return ch;
  }

 private:
  // The line as the log shows it: colour codes and the library's tag removed.
  static std::string plain(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
        std::size_t end = i + 2;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
        if (end < text.size() && text[end] == 'm') {
          i = end;
          continue;
        }
      }
      out.push_back(text[i]);
    }
    constexpr std::string_view tag = "[robot::log_error] ";
    if (out.compare(0, tag.size(), tag) == 0) out.erase(0, tag.size());
    return out;
  }

  static constexpr std::size_t kMaxPending = std::size_t{64} << 10;
  static void emit(const std::string& line) { logger().error(plain(line)); }

  std::streambuf* previous_;
  std::mutex pending_mutex_;
  std::string pending_;
};

}  // namespace detail
}  // namespace mission_adapters::agent
