#pragma once
// A real Mosquitto broker for tests and the fleet measurement: its own free port on
// 127.0.0.1, a generated configuration in a temporary directory, started as a child
// process, ready once it accepts TCP connections, stopped by its own process id
// (also from the destructor, so a failing test still cleans up). The child is
// killed by the kernel if the process that started it dies first.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mqtt_test {

#ifndef MOSQUITTO_PATH
#define MOSQUITTO_PATH "/usr/sbin/mosquitto"
#endif

namespace detail {

// A port the kernel just handed out on 127.0.0.1 and released again.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("could not find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace detail

// ---- TLS: certificates made by the test at run time, and a listener's lines ----

// Makes, with the openssl command line, in `dir`: ca.crt/ca.key (the test CA),
// other.crt (an unrelated CA), server.key with three certificates signed by the
// test CA: server.crt (for 127.0.0.1), wronghost.crt (for elsewhere.example only)
// and expired.crt (expired a day ago), and client.crt/client.key (a client's
// certificate from the test CA). Keys live only in `dir`. Throws when openssl fails.
inline void make_test_certificates(const std::string& dir) {
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string ca = "openssl req -x509 " + key + "-days 2 ";
  const std::string sign = "openssl x509 -req -CA ca.crt -CAkey ca.key -CAcreateserial ";
  const std::string script = "cd '" + dir + "' && " + ca +
                             "-subj /CN=test-ca -keyout ca.key -out ca.crt && " + ca +
                             "-subj /CN=other-ca -keyout other.key -out other.crt && "
                             "openssl req " +
                             key +
                             "-subj /CN=127.0.0.1 -keyout server.key -out server.csr && "
                             "printf 'subjectAltName=IP:127.0.0.1\\n' > ip.ext && "
                             "printf 'subjectAltName=DNS:elsewhere.example\\n' > dns.ext && " +
                             sign + "-in server.csr -days 2 -extfile ip.ext -out server.crt && " + sign +
                             "-in server.csr -days 2 -extfile dns.ext -out wronghost.crt && " +
                             // -days -1: valid until a day before it was made.
                             sign +
                             "-in server.csr -days -1 -extfile ip.ext -out expired.crt && "
                             "openssl req " +
                             key + "-subj /CN=test-robot -keyout client.key -out client.csr && " + sign +
                             "-in client.csr -days 2 -out client.crt";
  if (std::system(("(" + script + ") >'" + dir + "/openssl.log' 2>&1").c_str()) != 0)
    throw std::runtime_error("openssl could not make the test certificates:\n" +
                             detail::read_file(dir + "/openssl.log"));
}

// Configuration lines that make a broker's listener TLS with `cert` (a file made
// by make_test_certificates in `dir`); with require_certificate, a client must show
// a certificate from the test CA.
inline std::vector<std::string> tls_listener(const std::string& dir, const std::string& cert,
                                             bool require_certificate = false) {
  std::vector<std::string> lines = {"cafile " + dir + "/ca.crt", "certfile " + dir + "/" + cert,
                                    "keyfile " + dir + "/server.key"};
  if (require_certificate) lines.push_back("require_certificate true");
  return lines;
}

class MosquittoBroker {
 public:
  // `extra` lines are appended to the generated configuration (bridges, TLS,
  // passwords); "@DIR@" in them is replaced by the broker's temporary directory.
  explicit MosquittoBroker(std::vector<std::string> extra = {})
      : extra_(std::move(extra)), port_(detail::free_port()) {
    char tmpl[] = "/tmp/mosquitto-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }

  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  ~MosquittoBroker() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int port() const { return port_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return detail::read_file(dir_ + "/mosquitto.log"); }

  // Writes the configuration and starts the broker on this broker's port; returns
  // once it accepts connections. Throws with the broker's log if it does not.
  void start(std::chrono::milliseconds ready_within = std::chrono::seconds(10)) {
    if (pid_ > 0) return;
    const std::string conf = dir_ + "/mosquitto.conf";
    {
      std::ofstream out(conf);
      out << "listener " << port_ << " 127.0.0.1\n"
          << "allow_anonymous true\n"
          << "persistence false\n"
          << "max_connections -1\n"
          << "set_tcp_nodelay true\n"
          << "max_queued_messages 100000\n"
          << "log_dest stderr\n"
          << "log_type error\nlog_type warning\nlog_type notice\n";
      if (::geteuid() == 0) out << "user root\n";  // keep access to the files in dir_
      for (std::string line : extra_) {
        for (std::size_t at = line.find("@DIR@"); at != std::string::npos; at = line.find("@DIR@")) {
          line.replace(at, 5, dir_);
        }
        out << line << "\n";
      }
    }
    const std::string log_path = dir_ + "/mosquitto.log";
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
      ::execl(MOSQUITTO_PATH, "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = child;
    const auto deadline = std::chrono::steady_clock::now() + ready_within;
    while (!detail::accepts(port_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("mosquitto exited at start:\n" + log());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("mosquitto did not accept connections in time:\n" + log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGTERM to the broker's own pid, SIGKILL if it has not exited within 5 s.
  // Blocks until it is reaped. Idempotent.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

  // Configuration lines that bridge this broker to `remote` for topics matching
  // each of `patterns`, both ways at QoS 1, retained flags kept.
  static std::vector<std::string> bridge_to(const MosquittoBroker& remote,
                                            const std::vector<std::string>& patterns,
                                            const std::string& name = "bridge") {
    std::vector<std::string> lines = {"connection " + name,
                                      "address 127.0.0.1:" + std::to_string(remote.port())};
    for (const auto& p : patterns) lines.push_back("topic " + p + " both 1");
    for (const char* l : {"cleansession true", "restart_timeout 1 5", "notifications false",
                          "bridge_protocol_version mqttv311", "try_private true"}) {
      lines.push_back(l);
    }
    return lines;
  }

 private:
  std::vector<std::string> extra_;
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace mqtt_test

// ---- access control: a password file and an ACL file for a broker ----

namespace mqtt_test {

#ifndef MOSQUITTO_PASSWD_PATH
#define MOSQUITTO_PASSWD_PATH "/usr/bin/mosquitto_passwd"
#endif

struct BrokerUser {
  std::string name;
  std::string password;
};

// Configuration lines for a broker that takes only the users of its password file
// and applies its ACL file; write_access_files() writes both before start().
inline std::vector<std::string> access_control_lines() {
  return {"allow_anonymous false", "password_file @DIR@/passwords", "acl_file @DIR@/acl"};
}

// Writes the broker's password file (hashed by mosquitto_passwd -U, so no password
// is on a command line) and its ACL file (Mosquitto's syntax, as given). Throws when
// mosquitto_passwd fails.
inline void write_access_files(const MosquittoBroker& broker, const std::vector<BrokerUser>& users,
                               const std::string& acl) {
  const std::string passwords = broker.dir() + "/passwords";
  {
    std::ofstream out(passwords);
    for (const auto& u : users) out << u.name << ':' << u.password << '\n';
  }
  ::chmod(passwords.c_str(), 0600);
  {
    std::ofstream out(broker.dir() + "/acl");
    out << acl;
  }
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl(MOSQUITTO_PASSWD_PATH, "mosquitto_passwd", "-U", passwords.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("mosquitto_passwd -U failed (" MOSQUITTO_PASSWD_PATH ")");
}

}  // namespace mqtt_test
