#pragma once
// A TCP forwarder on 127.0.0.1 in front of one broker node, for the takeover
// race: cut_client() closes the client's side only, so the node still holds the
// old link open while the client reconnects elsewhere. One thread polls the
// listening socket and every open pair.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace cluster_test {

// pairs_mutex_ guards pairs_.
class CutProxy {
 public:
  explicit CutProxy(int upstream_port) : upstream_(upstream_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("proxy: cannot listen");
    port_ = ntohs(a.sin_port);
    wake_ = ::eventfd(0, EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;
  ~CutProxy() {
    stop_ = true;
    poke();
    thread_.join();
    for (auto& p : pairs_) {
      if (p.client >= 0) ::close(p.client);
      if (p.upstream >= 0) ::close(p.upstream);
    }
    ::close(listen_);
    ::close(wake_);
  }

  int port() const { return port_; }

  // Thread-safe. Number of pairs whose client side is open.
  int clients() {
    std::lock_guard<std::mutex> lock(pairs_mutex_);
    int n = 0;
    for (const auto& p : pairs_) n += p.client >= 0 ? 1 : 0;
    return n;
  }
  // Thread-safe. Number of pairs whose node side is still open.
  int upstreams() {
    std::lock_guard<std::mutex> lock(pairs_mutex_);
    int n = 0;
    for (const auto& p : pairs_) n += p.upstream >= 0 ? 1 : 0;
    return n;
  }

  // Closes every client side; the node sides stay open. Thread-safe.
  void cut_clients() {
    {
      std::lock_guard<std::mutex> lock(pairs_mutex_);
      for (auto& p : pairs_) {
        if (p.client >= 0) ::close(p.client);
        p.client = -1;
      }
    }
    poke();
  }
  // Closes every node side still open (an abrupt end the node sees). Thread-safe.
  void close_upstreams() {
    {
      std::lock_guard<std::mutex> lock(pairs_mutex_);
      for (auto& p : pairs_) {
        if (p.upstream >= 0) ::close(p.upstream);
        p.upstream = -1;
      }
    }
    poke();
  }

 private:
  struct Pair {
    int client = -1;
    int upstream = -1;
  };

  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void run() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(pairs_mutex_);
        for (const auto& p : pairs_) {
          if (p.client >= 0) fds.push_back({p.client, POLLIN, 0});
          if (p.upstream >= 0) fds.push_back({p.upstream, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(listen_, nullptr, nullptr);
        if (c >= 0) {
          const int u = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(static_cast<uint16_t>(upstream_));
          if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(u);
            ::close(c);
          } else {
            std::lock_guard<std::mutex> lock(pairs_mutex_);
            pairs_.push_back({c, u});
          }
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        std::lock_guard<std::mutex> lock(pairs_mutex_);
        for (auto& p : pairs_) {
          const bool from_client = p.client == fds[i].fd;
          if (!from_client && p.upstream != fds[i].fd) continue;
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          const int to = from_client ? p.upstream : p.client;
          if (n <= 0) {
            // One side ended: end the other as well.
            if (p.client >= 0) ::close(p.client);
            if (p.upstream >= 0) ::close(p.upstream);
            p.client = p.upstream = -1;
          } else if (to >= 0) {
            (void)!::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          }
          break;
        }
      }
    }
  }

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex pairs_mutex_;
  std::vector<Pair> pairs_;
  std::thread thread_;
};

}  // namespace cluster_test
