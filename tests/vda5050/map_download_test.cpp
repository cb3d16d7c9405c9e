// Downloading maps from a real HTTP server (python3 -m http.server on 127.0.0.1, a
// free port), started and stopped by the fixture: a good file, a wrong and a
// malformed hash, a broken link, a refused connection, a scheme other than http, the
// limits per map, for all maps and for the disk's free space, and the whole
// downloadMap path into the store, including a map already present. An https server
// (python3's ssl with a certificate the test makes) for redirects between schemes.
#include "mission_adapters/vda5050/map_download.hpp"
#include "mission_adapters/vda5050/maps.hpp"
#include "mission_adapters/vda5050/vehicle_maps.hpp"
#include "vehicle_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace v = mission_adapters::vda5050;
namespace fs = std::filesystem;

// sha256sum of kMapText.
const std::string kMapText = "floor-1 map, version 2\n";
// The digest covers the trailing newline, 23 bytes in all, so a change to kMapText needs a new
// digest here or the cases that pass this hash fail.
const std::string kMapSha256 = "f6f24b24f8e07f43d765484f3ad4391f7dad0af930988b5ef914624d6a4c2897";

// Each test gets its own temporary directory and its own HTTP server over root_/served. Tests put
// stores, certificates and downloaded files elsewhere under root_, so removing that one directory
// clears everything.
class MapServer : public ::testing::Test {
 protected:
  // Files are written before the server starts, and the port is known before the test body runs. A
  // fatal failure in here keeps gtest from running the body at all.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "map-download-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, which is why the template is a
    // writable string and root_ is set from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "served");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a request can ask for it.
    std::ofstream(root_ / "served" / "floor-1-v2.map") << kMapText;
    std::ofstream(root_ / "served" / "empty.map");
    start_server();
    // start() reports a failure as port 0, and without a port every url() would be useless.
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    // For each server the order is signal, reap, join. The drain thread ends only when the pipe
    // reaches its end, and that needs the server's write end closed, so joining before the process
    // is gone would block. Servers a test started itself are in servers_ too and stop here, even
    // after a failed assertion.
    for (Server& server : servers_) {
      kill(server.pid, SIGTERM);
      int status = 0;
      waitpid(server.pid, &status, 0);
      if (server.drain.joinable()) server.drain.join();  // ends at the server's end of output
    }
    // Comes after the loop so that no server is still running on files that are being deleted.
    fs::remove_all(root_);
  }

  // python3 -m http.server 0 (or the https server below) prints the port it bound;
  // the fixture waits for that line (its request log comes through the same pipe and
  // is dropped). The server is stopped by its pid in TearDown.
  void start_server() {
    const std::string dir = (root_ / "served").string();
    // Port 0 lets the system choose a free port. With -u the output is unbuffered; otherwise the
    // line with the port could sit in python's buffer, as its output is a pipe, and start() would
    // wait for it.
    port_ = start({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir});
  }

  // Runs argv as a child process with its output on a pipe and blocks until the child prints its
  // port or closes the pipe. Returns that port, or 0 on failure. The strings are taken by value
  // because execvp wants pointers to writable characters.
  int start(std::vector<std::string> argv) {
    int out[2];
    if (pipe(out) != 0) return 0;
    const pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
      // Both output streams go to the pipe. The two original descriptors are then closed, so that
      // the duplicates are the child's only hold on it and the pipe ends when the child does.
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);  // its request log, read and dropped with the rest
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers that the
      // child copied from the test process, and the closed pipe then lets the parent's read loop
      // end with port 0.
      _exit(127);
    }
    // Without this the parent would hold a write end itself, and the reads below would not see the
    // end of output when the server exits.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    int port = 0;
    char buffer[256];
    const char* marker = " port ";
    while (port == 0 && lines != nullptr && std::fgets(buffer, sizeof buffer, lines) != nullptr) {
      const std::string line = buffer;
      const auto at = line.find(marker);
      if (line.rfind("Serving HTTP", 0) == 0 && at != std::string::npos)
        port = std::atoi(line.c_str() + at + std::strlen(marker));
    }
    // Whatever else the server writes is read and dropped, until it exits.
    servers_.push_back({pid, std::thread([lines] {
                          // The thread owns the stream from here on and closes it. The entry is
                          // added to servers_ even when no port was found, so TearDown still reaps
                          // the child.
                          if (lines == nullptr) return;
                          char sink[256];
                          // Reading on keeps the pipe from filling up; a full pipe would block the
                          // server in the middle of writing its request log.
                          while (std::fgets(sink, sizeof sink, lines) != nullptr) {
                          }
                          std::fclose(lines);
                        })});
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // and callers check for 0 themselves.
    EXPECT_GT(port, 0) << argv[0] << " did not report its port";
    return port;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

  // A running process and the thread that reads its output. The thread must be joined before the
  // entry is destroyed, as destroying a joinable std::thread terminates the program.
  struct Server {
    pid_t pid;
    std::thread drain;
  };

  fs::path root_;
  // Port of the plain HTTP server that url() points to, 0 until it has started. A further server
  // started by a test keeps its port in the test.
  int port_ = 0;
  std::vector<Server> servers_;
};

// A port nothing listens on: bound, read and closed again.
int closed_port() {
  // sin_port stays 0, so bind picks a free port and getsockname tells which. The socket is closed
  // without listen, so a connection to that port is refused.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// Runs a table of links and hashes through download_map. On success the file must exist with the
// reported size; on failure the reason must name the cause and no file may remain at the target.
TEST_F(MapServer, DownloadsChecksTheHashAndFailsCleanly) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> hash;
    bool ok;
    std::string failure;  // text the failure contains
  };
  std::string upper = kMapSha256;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"the map with its hash", url("floor-1-v2.map"), kMapSha256, true, ""},
      {"the hash in upper case", url("floor-1-v2.map"), upper, true, ""},
      {"no hash given", url("floor-1-v2.map"), std::nullopt, true, ""},
      {"an empty file", url("empty.map"),
       std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"), true, ""},
      {"a wrong hash", url("floor-1-v2.map"), std::string(64, '0'), false, "mapHash does not match"},
      {"a hash that is not SHA-256", url("floor-1-v2.map"), std::string("abc"), false,
       "not a SHA-256 digest"},
      {"a broken link", url("no-such.map"), std::nullopt, false, "404"},
      {"a server that is not there", "http://127.0.0.1:" + std::to_string(closed_port()) + "/m", std::nullopt,
       false, "download failed"},
      {"a file: link", "file://" + (root_ / "served" / "floor-1-v2.map").string(), std::nullopt, false,
       "download failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path to = root_ / "got.map";
    int running = 0;
    // The callback counts how often the download reports that it is under way; a successful one
    // must do so exactly once.
    const v::MapDownloadResult r = v::download_map(c.link, to, c.hash, {}, [&] { ++running; });
    EXPECT_EQ(r.ok, c.ok) << r.failure;
    if (c.ok) {
      EXPECT_EQ(running, 1);
      EXPECT_TRUE(fs::exists(to));
      EXPECT_EQ(r.bytes, fs::file_size(to));
    } else {
      EXPECT_NE(r.failure.find(c.failure), std::string::npos) << r.failure;
      EXPECT_FALSE(fs::exists(to));
    }
    if (c.ok && c.hash) {
      // Also run for the upper-case hash, so it shows that the digest is reported in lower case
      // whatever the case of the one given.
      EXPECT_EQ(r.sha256, v::detail::lower(*c.hash));
    }
    // All cases share one target path, so a file left by one would spoil the existence check of
    // the next.
    fs::remove(to);
  }
}

// Goes through the steps by hand on one thread: decide, download to a staging file, add to the
// store, finish. Each step uses the result of the one before, which is why most checks are fatal.
TEST_F(MapServer, DownloadsIntoTheStoreOnceAndRefusesItAgain) {
  v::MapStore store(root_ / "maps");
  const v::Action a = [&] {
    v::Action x;
    x.actionId = "dl-1";
    x.actionType = "downloadMap";
    x.actionParameters = {{"mapId", "floor-1"},
                          {"mapVersion", "2"},
                          {"mapDownloadLink", url("floor-1-v2.map")},
                          {"mapHash", kMapSha256}};
    return x;
  }();
  // The store is still empty, so the decision is to begin. It carries the parameters read from the
  // action, and the later steps use those instead of the raw list.
  const v::MapDecision start = v::decide_download_map(a, store.maps());
  ASSERT_EQ(start.status, v::ActionStatus::INITIALIZING);
  // The download goes to a staging path derived from the action id; the store holds the map only
  // after add() has succeeded.
  const fs::path staging = store.staging_file(a.actionId);
  const v::MapDownloadResult got =
      v::download_map(start.parameters.mapDownloadLink, staging, start.parameters.mapHash);
  ASSERT_TRUE(got.ok) << got.failure;
  EXPECT_EQ(got.sha256, kMapSha256);
  std::string error;
  ASSERT_TRUE(store.add(start.parameters.mapId, start.parameters.mapVersion, staging, error)) << error;
  const v::MapDecision done = v::finish_download_map(a, start.parameters, store.maps(), "");
  EXPECT_EQ(done.status, v::ActionStatus::FINISHED);
  ASSERT_EQ(store.maps().size(), 1u);
  // Downloading a map does not enable it.
  EXPECT_EQ(store.maps()[0].mapStatus, v::MapStatus::DISABLED);
  std::ifstream kept(store.file_of("floor-1", "2"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), kMapText);

  // A second store opened on the same directory makes the decision here, so the refusal rests on
  // what was written to disk and not on the first store's memory.
  const v::MapDecision again = v::decide_download_map(a, v::MapStore(root_ / "maps").maps());
  EXPECT_EQ(again.status, v::ActionStatus::FAILED);
  ASSERT_TRUE(again.error.has_value());
  EXPECT_EQ(again.error->errorType, v::kMapDownloadError);
}

// The worker: RUNNING once the server answers, then FINISHED with the map stored, or
// FAILED; a second download of the same map fails; destruction cancels a transfer
// that hangs and fails what is still queued.
TEST_F(MapServer, DownloaderReportsEachDownloadOnItsThread) {
  v::MapStore store(root_ / "maps");
  // Guards reports, which the downloader's callback fills while the test thread waits on it.
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::pair<std::string, v::MapDecision>> reports;
  const auto action = [](const std::string& id) {
    v::Action a;
    a.actionId = id;
    a.actionType = "downloadMap";
    return a;
  };
  const auto params = [](const std::string& version, const std::string& link) {
    v::MapActionParameters p;
    p.mapId = "floor-1";
    p.mapVersion = version;
    p.mapDownloadLink = link;
    return p;
  };
  // Waits up to 30 seconds for n downloads to reach an end, and returns false on timeout. RUNNING
  // reports are not counted, since a download that starts gives one before its final report.
  const auto ended = [&](std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::count_if(reports.begin(), reports.end(), [](const auto& r) {
               return r.second.status != v::ActionStatus::RUNNING;
             }) >= static_cast<std::ptrdiff_t>(n);
    });
  };
  // A listener that never answers: the transfer to it hangs until cancelled.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The system completes connections to a listening socket without accept, so the client connects
  // and sends its request but gets no reply.
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t n = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string hanging = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/never";
  {
    // Declared after the store, the mutex and the reports, in a block of its own: the callback
    // uses them until the downloader is destroyed at the closing brace.
    v::MapDownloader downloads(store, [&](const v::Action& act, const v::MapDecision& d) {
      std::lock_guard<std::mutex> lock(m);
      reports.emplace_back(act.actionId, d);
      changed.notify_all();
    });
    downloads.start(action("good"), params("2", url("floor-1-v2.map")));
    // Same map and version as the first job. It is expected to report RUNNING before FAILED, so
    // the duplicate is refused only after the server has answered.
    downloads.start(action("again"), params("2", url("floor-1-v2.map")));
    downloads.start(action("broken"), params("3", url("no-such.map")));
    // Waits for the first three to end, so that leaving the block can cancel only the two jobs
    // started after this.
    ASSERT_TRUE(ended(3));
    downloads.start(action("hangs"), params("4", hanging));
    downloads.start(action("queued"), params("5", url("floor-1-v2.map")));
  }
  // Closed only after the downloader is gone. Closing it earlier could end the hanging transfer
  // with a connection error instead of a cancellation.
  close(silent);
  std::lock_guard<std::mutex> lock(m);
  std::vector<std::string> seen;
  for (const auto& [id, d] : reports) seen.push_back(id + " " + v::to_string(d.status));
  // The order is fixed because jobs are handled one after the other in the order they were
  // started. The last two have no RUNNING entry, as neither got an answer from a server.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"good RUNNING", "good FINISHED", "again RUNNING", "again FAILED",
                                      "broken RUNNING", "broken FAILED", "hangs FAILED", "queued FAILED"}));
  ASSERT_EQ(reports.size(), seen.size());
  // The indexes follow the list above: 1 is the end of "good", 3 of "again", 5 of "broken", and 6
  // and 7 are the cancelled pair.
  EXPECT_EQ(reports[1].second.maps.size(), 1u);
  EXPECT_NE(reports[3].second.error->errorDescription->find("already"), std::string::npos);
  EXPECT_NE(reports[5].second.error->errorDescription->find("404"), std::string::npos);
  EXPECT_EQ(reports[6].second.resultDescription, "download cancelled");
  EXPECT_EQ(reports[7].second.resultDescription, "download cancelled");
  EXPECT_EQ(store.maps().size(), 1u);
  // Nothing left behind but the map and the index.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "maps")) {
    (void)entry;
    ++files;
  }
  // A staging file left by one of the four failed downloads would raise the count.
  EXPECT_EQ(files, 2u);
}

// The limits of MapDownloadOptions fail a download before connecting when nothing
// is left, and before the body when the server's size is over what is left; the
// error names the limit.
TEST_F(MapServer, LimitsFailADownloadBeforeItsBody) {
  const fs::path big = root_ / "served" / "big.map";
  // resize_file works only on an existing file, so an empty one is created first.
  std::ofstream(big).close();
  fs::resize_file(big, 256ULL * 1024 * 1024);  // sparse: no disk used
  // Measured on the file system the downloads go to. With 10 GiB free, the last case asks for a
  // margin of 9.875 GiB; the 256 MiB file would leave 9.75 GiB, so it is refused although it would
  // fit.
  const std::uint64_t free = fs::space(root_).available;
  // Connecting here would fail with a different message, so a case that uses this link and gets
  // the limit's text shows that the limit was checked first.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port()) + "/m";
  struct Case {
    const char* name;
    std::string link;
    v::MapDownloadOptions options;
    bool ok;
    std::string failure;  // text the failure contains
    bool answered;        // the server was reached (RUNNING reported)
  };
  // Starts from the default options and lets the case change only the limits it is about.
  const auto with = [](auto set) {
    v::MapDownloadOptions o;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"within every limit, to the byte", url("floor-1-v2.map"), with([](auto& o) {
         // The map has 23 bytes, so both limits are met exactly: 23 for the map and 100 + 23 = 123
         // for all. Reaching a limit is allowed, passing it is not.
         o.maxBytes = kMapText.size();
         o.storedBytes = 100;
         o.maxTotalBytes = 100 + kMapText.size();
       }),
       true, "", true},
      {"larger than the limit per map", url("floor-1-v2.map"), with([](auto& o) { o.maxBytes = 10; }), false,
       "larger than the limit per map, 10 bytes", true},
      {"the maps already hold the limit for all", nowhere, with([](auto& o) {
         o.storedBytes = 100;
         o.maxTotalBytes = 100;
       }),
       false, "the maps on the vehicle hold 100 bytes (0 MiB), the limit for all maps is 100 bytes", false},
      {"over the limit for all maps with this one", url("floor-1-v2.map"), with([](auto& o) {
         // The 100 bytes held are below 110, so the download may connect. Only the size in the
         // server's answer shows that 100 + 23 = 123 is too much.
         o.storedBytes = 100;
         o.maxTotalBytes = 110;
       }),
       false, "over the limit for all maps, 110 bytes (0 MiB) (100 bytes (0 MiB) held)", true},
      {"less free space than the margin", nowhere, with([](auto& o) { o.minFreeBytes = 1ULL << 62; }), false,
       "free, a map download keeps", false},
      // The margin sits half the file below today's free space, so other programs
      // writing or deleting up to 128 MiB meanwhile do not change the verdict.
      {"a file that would leave less than the margin free", url("big.map"),
       with([&](auto& o) { o.minFreeBytes = free - 128ULL * 1024 * 1024; }), false, "would leave less than",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path to = root_ / "got.map";
    int running = 0;
    const v::MapDownloadResult r = v::download_map(c.link, to, std::nullopt, c.options, [&] { ++running; });
    EXPECT_EQ(r.ok, c.ok) << r.failure;
    // Successful cases expect an empty text, which find() locates at position 0 in any string.
    EXPECT_NE(r.failure.find(c.failure), std::string::npos) << r.failure;
    EXPECT_EQ(running, c.answered ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(r.bytes, 0u);  // refused before the body
      EXPECT_FALSE(fs::exists(to));
    }
    fs::remove(to);
  }
}

// A self-signed certificate for 127.0.0.1 (P-256, two days), its key and itself
// written as PEM: the https server's, and what the client is told to trust.
bool make_certificate(const fs::path& cert, const fs::path& key) {
  const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), X509_free);
  if (!pkey || !x) return false;
  // X.509 counts versions from zero, so 2 stands for version 3, the one that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Validity begins a minute in the past, so the certificate is already valid when the first
  // handshake comes.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 2L * 24 * 3600);
  X509_set_pubkey(x.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Names the certificate as both issuer and subject for the extensions below. The "hash" key
  // identifier is computed from the subject's public key, so the key must have been set before
  // this point.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  // A client that connects to an address looks for it in the subject alternative name. The CA flag
  // lets the certificate serve as its own trust anchor when it is given as the CA file.
  for (const auto& [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, "IP:127.0.0.1"},
                                   {NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    X509_add_ext(x.get(), ext, -1);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, or 0 on failure.
  if (X509_sign(x.get(), pkey.get(), EVP_sha256()) == 0) return false;
  const std::unique_ptr<FILE, int (*)(FILE*)> k(std::fopen(key.c_str(), "w"), std::fclose);
  const std::unique_ptr<FILE, int (*)(FILE*)> c(std::fopen(cert.c_str(), "w"), std::fclose);
  // Both files must be open before either is written. The key is stored without encryption, so the
  // server can load it without a password.
  return k && c && PEM_write_PrivateKey(k.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
         PEM_write_X509(c.get(), x.get()) == 1;
}

// An https link is followed to https only; the server's certificate is checked.
TEST_F(MapServer, AnHttpsLinkIsNeverRedirectedToHttp) {
  const fs::path cert = root_ / "cert.pem";
  const fs::path key = root_ / "key.pem";
  ASSERT_TRUE(make_certificate(cert, key));
  const fs::path script = root_ / "https_server.py";
  // A request for /redirect?to=X gets a 302 to X, and other paths are served as files. The script
  // prints its port in the form start() looks for, and flushes it so the wait there ends.
  std::ofstream(script) << R"(import http.server, ssl, sys
directory, cert, key = sys.argv[1:4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=directory, **kwargs)
    def do_GET(self):
        prefix = '/redirect?to='
        if self.path.startswith(prefix):
            self.send_response(302)
            self.send_header('Location', self.path[len(prefix):])
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print('Serving HTTPS on 127.0.0.1 port %d' % server.server_address[1], flush=True)
server.serve_forever()
)";
  // The last three arguments must keep the order in which the script unpacks them: directory,
  // certificate, key.
  const int tls =
      start({"python3", "-u", script.string(), (root_ / "served").string(), cert.string(), key.string()});
  ASSERT_GT(tls, 0);
  const std::string https = "https://127.0.0.1:" + std::to_string(tls) + "/";
  struct Case {
    const char* name;
    std::string link;
    bool trusted;  // the test's certificate given as caFile
    bool ok;
    std::string failure;
  };
  // The http target of the third case exists and matches the hash, so the change of scheme is the
  // only reason left to refuse it.
  const std::vector<Case> cases = {
      {"an https link", https + "floor-1-v2.map", true, true, ""},
      {"redirected from https to https", https + "redirect?to=" + https + "floor-1-v2.map", true, true, ""},
      {"redirected from https to http", https + "redirect?to=" + url("floor-1-v2.map"), true, false,
       "an https link may only be redirected to https"},
      {"a certificate nobody trusts", https + "floor-1-v2.map", false, false, "download failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path to = root_ / "got.map";
    v::MapDownloadOptions options;
    // Left unset in the last case, so the self-signed certificate has nothing to vouch for it and
    // the download fails.
    if (c.trusted) options.caFile = cert.string();
    const v::MapDownloadResult r = v::download_map(c.link, to, kMapSha256, options);
    EXPECT_EQ(r.ok, c.ok) << r.failure;
    EXPECT_NE(r.failure.find(c.failure), std::string::npos) << r.failure;
    EXPECT_EQ(fs::exists(to), c.ok);
    fs::remove(to);
  }
}

// The worker counts the store's maps toward the limit for all maps, and refuses ids
// too long for a file name before connecting.
TEST_F(MapServer, DownloaderRefusesWhatTheStoreCannotHold) {
  v::MapStore store(root_ / "maps");
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::pair<std::string, v::MapDecision>> reports;
  const auto job = [](const std::string& id, const std::string& mapId, const std::string& version,
                      const std::string& link) {
    v::Action a;
    a.actionId = id;
    a.actionType = "downloadMap";
    v::MapActionParameters p;
    p.mapId = mapId;
    p.mapVersion = version;
    p.mapDownloadLink = link;
    return std::make_pair(a, p);
  };
  v::MapDownloadOptions options;
  // That makes 33 bytes. The first map takes 23, and a second of the same size would need 46.
  options.maxTotalBytes = kMapText.size() + 10;  // room for one map
  {
    v::MapDownloader downloads(
        store,
        [&](const v::Action& act, const v::MapDecision& d) {
          std::lock_guard<std::mutex> lock(m);
          reports.emplace_back(act.actionId, d);
          changed.notify_all();
        },
        options);
    for (const auto& [a, p] : {job("first", "floor-1", "2", url("floor-1-v2.map")),
                               job("second", "floor-1", "3", url("floor-1-v2.map")),
                               job("long", std::string(125, 'm'), "3",
                                   "http://127.0.0.1:" + std::to_string(closed_port()) + "/m")})
      downloads.start(a, p);
    // Declared after the downloader and so released before its destructor runs; a callback waiting
    // for the mutex at that moment could otherwise block the shutdown. Five reports are due: two
    // for each of the first two jobs and one for the third.
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reports.size() >= 5; }));
  }
  std::vector<std::string> seen;
  // The description is part of each line, so RUNNING and FINISHED entries end in a space, their
  // description being empty. The third job has no RUNNING entry, and its text is the name refusal
  // and not a connection error.
  for (const auto& [id, d] : reports)
    seen.push_back(id + " " + v::to_string(d.status) + " " + d.resultDescription);
  const std::string held = std::to_string(kMapText.size()) + " bytes (0 MiB) held";
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "first RUNNING ", "first FINISHED ", "second RUNNING ",
                "second FAILED the map would bring the maps on the vehicle over the limit for all maps, " +
                    std::to_string(options.maxTotalBytes) + " bytes (0 MiB) (" + held + ")",
                "long FAILED " + v::detail::map_name_refusal(std::string(125, 'm'), "3")}));
  EXPECT_EQ(store.maps().size(), 1u);
}

// Through a 2.1 vehicle with a map directory: downloadMap's steps in the state, a
// wrong hash, a broken link, a map already present, an order naming a map the
// vehicle lacks, and the maps kept across a restart.
TEST_F(MapServer, VehicleKeepsItsMapsAndRejectsOrdersOnMapsItLacks) {
  v::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "t-1";
  config.protocol = v::ProtocolVersion::V2_1;
  config.mapDir = (root_ / "vehicle-maps").string();
  const auto download = [&](const std::string& id, const std::string& version, const std::string& link,
                            const std::optional<std::string>& hash) {
    v::Action a;
    a.actionId = id;
    a.actionType = "downloadMap";
    a.actionParameters = {{"mapId", "floor-1"}, {"mapVersion", version}, {"mapDownloadLink", link}};
    // The hash is optional, and the parameter is left out entirely when there is none.
    if (hash) a.actionParameters.push_back({"mapHash", *hash});
    a.hasActionParameters = true;
    return a;
  };
  const auto status = [](v::Vehicle& veh, const std::string& id) {
    // Kept in a local because the action state looked up in it is read afterwards. An id the
    // vehicle does not know yet gives "-", so the waits below can poll early.
    const v::State state = veh.state();
    const v::ActionState* a = vtest::action_state(state, id);
    return a == nullptr ? std::string("-") : v::to_string(a->actionStatus);
  };
  const auto error_of = [](v::Vehicle& veh, const std::string& type) {
    std::string out;
    for (const v::Error& e : veh.state().errors)
      if (e.errorType == type) out = e.errorDescription.value_or("");
    return out;
  };
  {
    v::SimulatedDriver driver(std::chrono::milliseconds(20));
    vtest::Recorder sent;
    v::Vehicle vehicle(config, driver, sent.sink());
    // Declared after the vehicle it is tied to, and therefore destroyed before it.
    v::VehicleMapDownloads downloads(vehicle);
    vehicle.start();
    v::InstantActions m;
    m.header = vtest::header();
    m.actions = {download("good", "2", url("floor-1-v2.map"), kMapSha256),
                 download("wrong-hash", "3", url("floor-1-v2.map"), std::string(64, '0')),
                 download("broken", "4", url("no-such.map"), std::nullopt)};
    vehicle.receive(v::Topic::instantActions, v::write(m, v::ProtocolVersion::V2_1));
    // The three actions end at different times, so the wait is for all of them; on a timeout their
    // statuses are printed.
    ASSERT_TRUE(vtest::eventually([&] {
      return status(vehicle, "good") == "FINISHED" && status(vehicle, "wrong-hash") == "FAILED" &&
             status(vehicle, "broken") == "FAILED";
    })) << status(vehicle, "good")
        << " " << status(vehicle, "wrong-hash") << " " << status(vehicle, "broken");
    const v::State s = vehicle.state();
    ASSERT_EQ(s.maps.size(), 1u);
    EXPECT_EQ(s.maps[0].mapId + "@" + s.maps[0].mapVersion, "floor-1@2");
    EXPECT_EQ(s.maps[0].mapStatus, v::MapStatus::DISABLED);
    EXPECT_NE(
        vtest::action_state(s, "wrong-hash")->resultDescription.value_or("").find("mapHash does not match"),
        std::string::npos);
    EXPECT_NE(vtest::action_state(s, "broken")->resultDescription.value_or("").find("404"),
              std::string::npos);

    // A new action id for a map already stored, so the refusal is about the map and not about a
    // repeated action.
    m.actions = {download("again", "2", url("floor-1-v2.map"), kMapSha256)};
    m.header.headerId = 2;
    vehicle.receive(v::Topic::instantActions, v::write(m, v::ProtocolVersion::V2_1));
    ASSERT_TRUE(vtest::eventually([&] { return status(vehicle, "again") == "FAILED"; }));
    EXPECT_NE(error_of(vehicle, v::kMapDownloadError).find("already"), std::string::npos);

    v::Order o = vtest::order("o1", 0, "A B");
    // Every node is placed on a map the vehicle does not have, which must cause the whole order to
    // be rejected.
    for (v::Node& n : o.nodes) {
      n.nodePosition = v::NodePosition{};
      n.nodePosition->mapId = "floor-9";
    }
    vehicle.receive(v::Topic::order, v::write(o, v::ProtocolVersion::V2_1));
    ASSERT_TRUE(vtest::eventually([&] { return !error_of(vehicle, "orderError").empty(); }));
    EXPECT_EQ(error_of(vehicle, "orderError"), "map 'floor-9' is not on the vehicle");
    // The rejected order leaves no trace as the current order, so the same order id can be sent
    // again below.
    EXPECT_EQ(vehicle.state().orderId, "");
    // Only the map id changes. The map was DISABLED when checked above and nothing here enables
    // it, so its presence is enough for the order to run.
    for (v::Node& n : o.nodes) n.nodePosition->mapId = "floor-1";
    vehicle.receive(v::Topic::order, v::write(o, v::ProtocolVersion::V2_1));
    EXPECT_TRUE(vehicle.waitBaseDone(std::chrono::seconds(10)));
    EXPECT_EQ(vehicle.state().orderId, "o1");
    EXPECT_EQ(vehicle.state().lastNodeId, "B");
    vehicle.stop();
    // Every message went out as 2.1; the states carried maps.
    bool maps_seen = false;
    // Read after stop(). States sent before the first download ended may have no maps, so a single
    // state with a non-empty list is enough.
    for (const auto& [topic, text] : sent.all()) {
      const v::Json j = v::Json::parse(text);
      EXPECT_EQ(j.at("version"), "2.1.0") << text;
      if (topic == v::Topic::state && j.contains("maps") && !j["maps"].empty()) maps_seen = true;
    }
    EXPECT_TRUE(maps_seen);
  }
  // A restart with the same directory keeps the map.
  v::SimulatedDriver driver;
  vtest::Recorder sent;
  // Neither started nor given a downloader, so the map in its state can only come from the
  // directory.
  v::Vehicle again(config, driver, sent.sink());
  ASSERT_EQ(again.state().maps.size(), 1u);
  EXPECT_EQ(again.state().maps[0].mapVersion, "2");
}

}  // namespace
