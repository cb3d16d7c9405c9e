#pragma once
// What the MQTT tests share: a thread-safe inbox of received messages with bounded
// waits, a started client with quick reconnects, a directory count (threads,
// descriptors) and a scratch directory.

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mission_adapters/mqtt/client.hpp"

namespace mqtt_test {

struct Received {
  std::string topic;
  std::string payload;
};

// inbox_mutex_ guards messages_.
class Inbox {
 public:
  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Thread-safe. Does not block for long.
  void add(const std::string& topic, std::string payload) {
    {
      std::lock_guard<std::mutex> lock(inbox_mutex_);
      messages_.push_back({topic, std::move(payload)});
    }
    inbox_cv_.notify_all();
  }

  // Waits until pred holds for the messages so far; returns its last answer.
  // Thread-safe. Blocks up to `timeout`.
  bool wait(const std::function<bool(const std::vector<Received>&)>& pred,
            std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(inbox_mutex_);
    return inbox_cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
  }

  // A copy of the messages so far. Thread-safe.
  std::vector<Received> snapshot() const {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    return messages_;
  }

  // Thread-safe.
  void clear() {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex inbox_mutex_;
  std::condition_variable inbox_cv_;
  std::vector<Received> messages_;
};

// A started client subscribed to `subs`; what arrives goes to `box` (may be null).
inline std::unique_ptr<mission_adapters::mqtt::Client> make_client(const std::string& uri,
                                                                   const std::string& id,
                                                                   std::vector<std::string> subs,
                                                                   Inbox* box) {
  using namespace std::chrono_literals;
  mission_adapters::mqtt::Options o;
  o.server_uri = uri;
  o.client_id = id;
  o.subscriptions = std::move(subs);
  o.reconnect_min = 100ms;
  o.reconnect_max = 200ms;
  auto c = std::make_unique<mission_adapters::mqtt::Client>(o, nullptr,
                                                            [box](const std::string& t, std::string p) {
                                                              if (box != nullptr) box->add(t, std::move(p));
                                                            });
  c->start();
  return c;
}

inline bool has_payload(const std::vector<Received>& ms, const std::string& topic,
                        const std::string& payload) {
  for (const auto& m : ms) {
    if (m.topic == topic && m.payload == payload) return true;
  }
  return false;
}

// Entries of a directory but . and .. (/proc/self/task: the process's threads).
inline std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Polls pred every 10 ms until it holds or the timeout passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace mqtt_test
