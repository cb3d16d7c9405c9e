#pragma once
// The codec's exceptions: MessageError from every reader, WriteError from write.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace mission_adapters::vda5050 {

// Thrown by every reader. what() is "<path>: <problem>", the root shown as "(root)",
// or "malformed JSON at line L, column C: <reason>" for text that is not JSON.
class MessageError : public std::runtime_error {
 public:
  // A well-formed value that is not a valid message; path "" is the root.
  MessageError(const std::string& path, const std::string& problem)
      : std::runtime_error((path.empty() ? std::string("(root)") : path) + ": " + problem), path_(path) {}

  // Text that is not JSON; line and column are 1-based, the column counts characters.
  static MessageError malformed(std::size_t line, std::size_t column, const std::string& reason) {
    return {line, column, reason};
  }

  const std::string& path() const noexcept { return path_; }
  bool syntax() const noexcept { return syntax_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  MessageError(std::size_t line, std::size_t column, const std::string& reason)
      : std::runtime_error("malformed JSON at line " + std::to_string(line) + ", column " +
                           std::to_string(column) + ": " + reason),
        syntax_(true),
        line_(line),
        column_(column) {}

  std::string path_;
  bool syntax_ = false;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// Thrown by write: the message holds a number that is not finite. path() is where,
// as MessageError writes paths ("" is the root).
class WriteError : public std::invalid_argument {
 public:
  WriteError(const std::string& path, const std::string& problem)
      : std::invalid_argument((path.empty() ? std::string("(root)") : path) + ": " + problem), path_(path) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace mission_adapters::vda5050
