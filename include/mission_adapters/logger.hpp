#pragma once
// The library's only output: one red error line on standard output.

#include <exception>
#include <iostream>
#include <string>

namespace robot {

// Writes "\033[31m[robot::log_error] <text>\033[0m\n" to std::cout, unflushed.
// Thread-safe as far as std::cout is: the line is written in one insertion so
// it does not interleave with other threads' whole lines.
inline void log_error(const std::string& text) {
  std::string line;
  line.reserve(text.size() + 32);
  line.append("\033[31m").append("[robot::log_error] ").append(text).append("\033[0m").append("\n");
  std::cout << line;
}

}  // namespace robot

namespace mission_adapters::detail {

// Called inside a catch block of a worker: logs one line, "<doing> threw <what>",
// naming the exception being handled. Never throws: a worker must survive its own
// report (if even the line cannot be built, nothing more can be said).
inline void log_caught(const char* doing) noexcept {
  try {
    std::string what;
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "an exception that is not a std::exception";
    }
    robot::log_error(std::string(doing) + " threw " + what);
  } catch (...) {
  }
}

}  // namespace mission_adapters::detail
