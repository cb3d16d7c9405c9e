#pragma once
// The pieces of the agent's --stdio transport (src/agent/stdio.cpp), kept apart so
// the fuzzer and the tests drive them without a process:
//  - LineSplitter cuts bytes read from standard input into lines of at most a
//    given length, without keeping more than that of a line too long;
//  - handle_line applies one input line to the vehicle, parsing it once;
//  - OutputQueue carries the vehicle's messages to standard output on its own
//    thread, bounded: when the reader of our output stalls, older queued states and
//    factsheets give way to newer ones, so a stalled reader costs states, never the
//    reading of input (and so never a command).

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mission_adapters/agent/transport.hpp"
#include "mission_adapters/detail/json_syntax.hpp"
#include "mission_adapters/vda5050/codec.hpp"

namespace mission_adapters::agent::stdio {

// Cuts a byte stream into lines ('\n' ends one; a trailing '\r' is dropped). A line
// longer than `max_bytes` (without its line end) is not kept: its bytes are skipped
// up to the next line end and it is reported as too long. Not thread-safe.
class LineSplitter {
 public:
  // on_line(number, text) for each line kept; on_too_long(number) for each line
  // skipped. Line numbers count from 1 and include skipped and blank lines.
  using LineFn = std::function<void(unsigned long, std::string_view)>;
  using TooLongFn = std::function<void(unsigned long)>;

  LineSplitter(std::size_t max_bytes, LineFn on_line, TooLongFn on_too_long)
      : max_(max_bytes), on_line_(std::move(on_line)), on_too_long_(std::move(on_too_long)) {}

  // Takes the next bytes of the stream. Lines wholly inside `bytes` are handed on
  // without a copy.
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t eol = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, eol);
      if (!skipping_) {
        if (eol != std::string_view::npos && pending_.empty()) {
          emit(piece);
        } else if (pending_.size() + piece.size() > max_ + 1) {  // + 1: room for a '\r'
          skipping_ = true;  // too long before its end: drop what was kept
          pending_.clear();
          pending_.shrink_to_fit();
        } else {
          pending_.append(piece.data(), piece.size());
          if (eol != std::string_view::npos) {
            emit(pending_);
            pending_.clear();
          }
        }
      }
      if (eol == std::string_view::npos) return;
      if (skipping_) {
        skipping_ = false;
        on_too_long_(++number_);
      }
      bytes.remove_prefix(eol + 1);
    }
  }

  // End of the stream: a last line without a line end counts as a line.
  void finish() {
    if (skipping_) {
      skipping_ = false;
      on_too_long_(++number_);
    } else if (!pending_.empty()) {
      emit(pending_);
      pending_.clear();
    }
  }

 private:
  void emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number_;
    if (line.size() > max_) {
      on_too_long_(number_);
    } else {
      on_line_(number_, line);
    }
  }

  const std::size_t max_;
  const LineFn on_line_;
  const TooLongFn on_too_long_;
  std::string pending_;  // the start of a line that began in an earlier feed
  bool skipping_ = false;
  unsigned long number_ = 0;
};

namespace detail {

// True when `value` nests arrays and objects deeper than the codec allows (the same
// limit its text readers apply). Iterative: it looks no deeper than that limit, so
// any depth is safe; the readers from a parsed value copy it recursively and must
// only see a value that passed this check.
inline bool too_deep(const nlohmann::json& value) {
  using mission_adapters::vda5050::detail::kMaxDepth;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open;  // container, its depth
  if (value.is_structured()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    const auto [container, depth] = open.back();
    open.pop_back();
    if (depth > kMaxDepth) return true;
    for (const nlohmann::json& child : *container)
      if (child.is_structured()) open.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace detail

// Applies one input line {"topic": "order" | "instantActions" | "local", "payload":
// {...}} to the session's vehicle. The line is parsed once; an order or instant
// actions payload goes from the parsed value through the codec's readers to the
// vehicle's record entry points. Returns "" when the line was taken (a payload the
// vehicle refuses is reported by the vehicle itself, as on any transport), else
// what is wrong with the line, which changes nothing. Thread-safe as the vehicle is.
inline std::string handle_line(Session& session, std::string_view line) {
  using nlohmann::json;
  namespace v = mission_adapters::vda5050;
  if (line.find_first_not_of(" \t") == std::string_view::npos) return "";
  const json message = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) {
    const auto at = mission_adapters::detail::locate_syntax_error(line);
    return "malformed JSON at column " + std::to_string(at.position.column) + ": " + at.reason;
  }
  if (!message.is_object()) return R"(expected an object {"topic": ..., "payload": {...}})";
  const auto topic = message.find("topic");
  if (topic == message.end() || !topic->is_string()) return "expected a string member \"topic\"";
  const auto payload = message.find("payload");
  if (payload == message.end()) return "expected a member \"payload\"";
  const auto& name = topic->get_ref<const std::string&>();
  if (name == "local") {
    const auto command = payload->is_object() ? payload->find("command") : payload->end();
    if (!payload->is_object() || command == payload->end() || !command->is_string())
      return "a local input needs a string \"command\" in its payload";
    const auto& text = command->get_ref<const std::string&>();
    if (!apply_local_command(session, text)) return "unknown local command '" + text + "'";
    return "";
  }
  if (name != "order" && name != "instantActions")
    return "topic '" + name + "' is not an input (order, instantActions or local)";
  if (detail::too_deep(*payload))
    return "the " + name + " payload is nested deeper than " + std::to_string(v::detail::kMaxDepth) +
           " levels";
  const v::Topic t = name == "order" ? v::Topic::order : v::Topic::instantActions;
  try {
    if (t == v::Topic::order) {
      session.vehicle.receive_order(v::order_from_json(*payload));
    } else {
      session.vehicle.receive_instant_actions(v::instant_actions_from_json(*payload));
    }
  } catch (const v::MessageError&) {
    // Rare: the vehicle reports an unreadable payload itself (naming its topic,
    // orderId and headerId), from the text, as it does on every transport.
    session.vehicle.receive(t, payload->dump());
  }
  return "";
}

// The output path: push() queues one whole line and never blocks beyond the lock;
// a worker writes the lines to a file descriptor in the order pushed. While more
// than `max_queued_bytes` wait, the oldest waiting states and factsheets are
// dropped (the newest of each always stays; connection messages always stay), so
// the memory held is bounded and the reader, once it reads again, gets the current
// state soon. A line being written is never cut. Thread-safe.
class OutputQueue {
  // mutex_ guards queue_, queued_bytes_, dropped_, closing_ and failed_; cv_ waits on it.
 public:
  using Topic = mission_adapters::vda5050::Topic;

  OutputQueue(int fd, std::size_t max_queued_bytes) : fd_(fd), max_(max_queued_bytes) {
    worker_ = std::thread([this] { spin(); });
  }
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;
  // Finishes (see finish()).
  ~OutputQueue() { finish(); }

  // Queues a line (with its line end). Thread-safe. Does not block beyond the lock.
  void push(Topic topic, std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_bytes_ += line.size();
      queue_.push_back(Entry{topic, std::move(line)});
      if (queued_bytes_ > max_) coalesce_locked();
    }
    cv_.notify_all();
  }

  // Writes what is queued, then ends the worker; true when every write succeeded.
  // Blocks until the queue is written (as long as the reader takes). Not thread-safe
  // against itself.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return !failed_;
  }

  // Lines dropped so far. Thread-safe. Does not block beyond the lock.
  std::size_t dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  struct Entry {
    Topic topic;
    std::string line;
  };

  static bool replaceable(Topic t) { return t == Topic::state || t == Topic::factsheet; }

  // Drops waiting states and factsheets, oldest first, while over the bound; the
  // newest of each topic stays.
  void coalesce_locked() {
    std::array<bool, 2> newest_seen = {false, false};
    // Walk from the newest back, so the newest of each topic is known first.
    std::vector<bool> drop(queue_.size(), false);
    std::size_t bytes = queued_bytes_;
    std::vector<std::size_t> candidates;  // oldest first
    for (std::size_t i = queue_.size(); i-- > 0;) {
      const Topic t = queue_[i].topic;
      if (!replaceable(t)) continue;
      bool& seen = newest_seen[t == Topic::state ? 0 : 1];
      if (!seen) {
        seen = true;
        continue;
      }
      candidates.push_back(i);
    }
    for (std::size_t c = candidates.size(); c-- > 0 && bytes > max_;) {
      const std::size_t i = candidates[c];
      drop[i] = true;
      bytes -= queue_[i].line.size();
      ++dropped_;
    }
    if (bytes == queued_bytes_) return;
    std::deque<Entry> kept;
    for (std::size_t i = 0; i < queue_.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(queue_[i]));
    queue_.swap(kept);
    queued_bytes_ = bytes;
  }

  void spin() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, all written
      Entry e = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= e.line.size();
      lock.unlock();
      const bool ok = write_all(e.line);
      lock.lock();
      if (!ok) failed_ = true;
    }
  }

  bool write_all(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  const int fd_;
  const std::size_t max_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t dropped_ = 0;
  bool closing_ = false;
  bool failed_ = false;
  std::thread worker_;
};

}  // namespace mission_adapters::agent::stdio
