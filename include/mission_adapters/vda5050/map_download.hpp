#pragma once
// Downloading a map file for downloadMap (2.1) with libcurl, checking mapHash on the
// way, and MapDownloader, which runs those downloads on a thread of its own into a
// MapStore. In mission_adapters::vda5050_maps (links libcurl and OpenSSL's crypto).
//
// mapHash: the standard gives it as an optional string and names no algorithm; this
// layer reads it as the SHA-256 digest of the file, 64 hexadecimal digits in either
// case. A mapHash of another form fails the download before it starts.
//
// Only http and https links are followed (redirects too; an https link only to
// https); a status of 400 or more, a connection that fails, a file over a limit of
// MapDownloadOptions or a wrong hash fail the download, and the partial file is
// removed. The limits are checked before connecting, again when the server gives
// the file's size (before its body) and while the body arrives.

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "mission_adapters/vda5050/maps.hpp"

namespace mission_adapters::vda5050 {

struct MapDownloadOptions {
  long connectTimeoutMs = 5000;
  long timeoutMs = 120000;                                   // the whole transfer
  std::uint64_t maxBytes = 4ULL * 1024 * 1024 * 1024;        // per map: larger files fail
  std::uint64_t maxTotalBytes = 16ULL * 1024 * 1024 * 1024;  // all maps of the store, this one included
  std::uint64_t minFreeBytes = 256ULL * 1024 * 1024;         // free space the disk keeps after a download
  std::uint64_t storedBytes = 0;  // what the other maps hold (MapDownloader sets it from its store)
  std::string caFile;             // certificates to trust for https, PEM; "" for the system's
  const std::atomic<bool>* cancel = nullptr;  // when it turns true, the transfer stops and fails
};

struct MapDownloadResult {
  bool ok = false;
  std::string failure;  // why it failed, for the error and resultDescription
  std::string sha256;   // of what was received, lower-case hex
  std::uint64_t bytes = 0;
  long httpStatus = 0;  // 0 when no answer came
};

namespace detail {

inline bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

inline std::string bytes_text(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes (" + std::to_string(bytes / (1024ULL * 1024)) + " MiB)";
}

inline std::uint64_t free_bytes(const std::filesystem::path& dir, std::error_code& ec) {
  const std::filesystem::space_info s = std::filesystem::space(dir, ec);
  return ec ? 0 : static_cast<std::uint64_t>(s.available);
}

// The most bytes a download into `dir` may take, and why that much: the smallest of
// the limit per map, what is left of the limit for all maps and the disk's free
// space above its margin. `refusal` is set when nothing is left.
struct DownloadBudget {
  std::uint64_t bytes = 0;
  std::string reason;   // the failure when the file turns out larger than `bytes`
  std::string refusal;  // non-empty: refused before connecting
};

inline DownloadBudget download_budget(const MapDownloadOptions& o, const std::filesystem::path& dir) {
  DownloadBudget b;
  b.bytes = o.maxBytes;
  b.reason = "the map is larger than the limit per map, " + bytes_text(o.maxBytes);
  if (o.storedBytes >= o.maxTotalBytes) {
    b.refusal = "the maps on the vehicle hold " + bytes_text(o.storedBytes) + ", the limit for all maps is " +
                bytes_text(o.maxTotalBytes) + "; delete a map first";
    return b;
  }
  if (o.maxTotalBytes - o.storedBytes < b.bytes) {
    b.bytes = o.maxTotalBytes - o.storedBytes;
    b.reason = "the map would bring the maps on the vehicle over the limit for all maps, " +
               bytes_text(o.maxTotalBytes) + " (" + bytes_text(o.storedBytes) + " held)";
  }
  std::error_code ec;
  const std::uint64_t free = free_bytes(dir, ec);
  if (ec) {
    b.refusal = "cannot read the free space of " + dir.string() + ": " + ec.message();
    return b;
  }
  if (free <= o.minFreeBytes) {
    b.refusal = "the disk of " + dir.string() + " has " + bytes_text(free) + " free, a map download keeps " +
                bytes_text(o.minFreeBytes) + " free";
    return b;
  }
  if (free - o.minFreeBytes < b.bytes) {
    b.bytes = free - o.minFreeBytes;
    b.reason = "the map would leave less than " + bytes_text(o.minFreeBytes) + " free on the disk of " +
               dir.string() + " (" + bytes_text(free) + " free before the download)";
  }
  return b;
}

// One transfer's sink: the file, the digest, the byte count, the RUNNING report.
struct DownloadSink {
  static constexpr std::uint64_t kSpaceCheckEvery = 8ULL * 1024 * 1024;
  std::FILE* file = nullptr;
  EVP_MD_CTX* digest = nullptr;
  std::uint64_t bytes = 0;
  std::uint64_t maxBytes = 0;
  bool tooLarge = false;
  std::filesystem::path dir;  // its free space is checked every kSpaceCheckEvery bytes
  std::uint64_t minFreeBytes = 0;
  std::uint64_t nextSpaceCheck = kSpaceCheckEvery;
  bool diskLow = false;
  bool answered = false;
  std::function<void()> onRunning;

  static std::size_t header(char* /*data*/, std::size_t size, std::size_t count, void* self) {
    auto* sink = static_cast<DownloadSink*>(self);
    if (!sink->answered) {
      sink->answered = true;
      if (sink->onRunning) sink->onRunning();
    }
    return size * count;
  }

  const std::atomic<bool>* cancel = nullptr;

  static int progress(void* self, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                      curl_off_t /*ulnow*/) {
    const auto* sink = static_cast<DownloadSink*>(self);
    return sink->cancel != nullptr && sink->cancel->load() ? 1 : 0;  // non-zero aborts
  }

  static std::size_t body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* sink = static_cast<DownloadSink*>(self);
    const std::size_t n = size * count;
    sink->bytes += n;
    if (sink->bytes > sink->maxBytes) {
      sink->tooLarge = true;
      return 0;  // aborts the transfer
    }
    if (sink->bytes >= sink->nextSpaceCheck) {  // another writer may fill the disk meanwhile
      sink->nextSpaceCheck = sink->bytes + kSpaceCheckEvery;
      std::error_code ec;
      if (free_bytes(sink->dir, ec) < sink->minFreeBytes && !ec) {
        sink->diskLow = true;
        return 0;
      }
    }
    if (EVP_DigestUpdate(sink->digest, data, n) != 1) return 0;
    return std::fwrite(data, 1, n, sink->file);
  }
};

}  // namespace detail

// Downloads `link` into the file `to` (made or replaced), within the limits of
// `options` (see MapDownloadOptions; storedBytes counts toward maxTotalBytes), and
// checks `mapHash` when given. The file is flushed to the disk before this returns
// ok. Blocks for the transfer: call it from a worker thread, never while holding a
// lock. `onRunning` is called once, on that thread, when the server starts to answer
// (the action's RUNNING). Thread-safe: transfers on different threads are independent.
inline MapDownloadResult download_map(const std::string& link, const std::filesystem::path& to,
                                      const std::optional<std::string>& mapHash,
                                      const MapDownloadOptions& options = {},
                                      std::function<void()> onRunning = {}) {
  static detail::CurlGlobal global;
  MapDownloadResult result;
  if (mapHash && !detail::is_sha256_hex(*mapHash)) {
    result.failure = "mapHash is not a SHA-256 digest (64 hexadecimal digits)";
    return result;
  }
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!curl || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    result.failure = "cannot start a download (libcurl or OpenSSL failed to initialise)";
    return result;
  }
  const std::filesystem::path dir = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  const detail::DownloadBudget budget = detail::download_budget(options, dir);
  if (!budget.refusal.empty()) {
    result.failure = budget.refusal;
    return result;
  }
  const std::string scheme = detail::lower(link.substr(0, link.find(':')));
  std::FILE* file = std::fopen(to.c_str(), "wb");
  if (file == nullptr) {
    result.failure = "cannot write " + to.string();
    return result;
  }
  detail::DownloadSink sink;
  sink.file = file;
  sink.digest = digest.get();
  sink.maxBytes = budget.bytes;
  sink.dir = dir;
  sink.minFreeBytes = options.minFreeBytes;
  sink.onRunning = std::move(onRunning);
  sink.cancel = options.cancel;
  std::array<char, CURL_ERROR_SIZE> message{};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, link.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https link is never redirected to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  // A size the server announces over the budget fails before the body (0: no limit to libcurl).
  if (budget.bytes > 0)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(budget.bytes, INT64_MAX)));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message.data());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &detail::DownloadSink::header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &detail::DownloadSink::body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &detail::DownloadSink::progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  const CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.httpStatus);
  const bool flushed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
  const bool closed = std::fclose(file) == 0 && flushed;
  result.bytes = sink.bytes;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), md.data(), &length) == 1) {
    static const char* const hex = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      result.sha256 += hex[md[i] >> 4U];
      result.sha256 += hex[md[i] & 0xFU];
    }
  }
  if (options.cancel != nullptr && options.cancel->load()) {
    result.failure = "download cancelled";
  } else if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    result.failure = budget.reason;
  } else if (sink.diskLow) {
    result.failure = "the disk's free space fell below " + detail::bytes_text(options.minFreeBytes) +
                     " during the download";
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && scheme == "https") {
    result.failure = "download failed: an https link may only be redirected to https (" +
                     std::string(message[0] != '\0' ? message.data() : curl_easy_strerror(code)) + ")";
  } else if (code != CURLE_OK) {
    result.failure =
        std::string("download failed: ") +
        (message[0] != '\0' ? std::string(message.data()) : std::string(curl_easy_strerror(code)));
  } else if (!closed) {
    result.failure = "cannot write " + to.string();
  } else if (mapHash && detail::lower(*mapHash) != result.sha256) {
    result.failure = "mapHash does not match: the file's SHA-256 is " + result.sha256;
  } else {
    result.ok = true;
    return result;
  }
  std::error_code ec;
  std::filesystem::remove(to, ec);
  return result;
}

// Runs the downloads of downloadMap actions on one worker thread of its own, one at a
// time in the order given, into a MapStore: for each it reports RUNNING when the
// server answers, then FINISHED (the map stored, DISABLED) or FAILED with the error,
// as MapDecisions from finish_download_map. Destruction cancels the transfer under
// way and fails the downloads not yet started.
// mutex_ guards jobs_ and stopping_.
class MapDownloader {
 public:
  // Called on the worker thread with no lock of this class held; it must not call
  // back into this MapDownloader.
  using Report = std::function<void(const Action& action, const MapDecision& decision)>;

  MapDownloader(MapStore& store, Report report, MapDownloadOptions options = {})
      : store_(store), report_(std::move(report)), options_(std::move(options)) {
    options_.cancel = &cancel_;
    worker_ = std::thread([this] { run(); });
  }
  MapDownloader(const MapDownloader&) = delete;
  MapDownloader& operator=(const MapDownloader&) = delete;

  // Blocks until the worker has stopped; the pending downloads are reported FAILED.
  ~MapDownloader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cancel_ = true;
    wake_.notify_all();
    worker_.join();
  }

  // Queues the download of a decision that said INITIALIZING. Thread-safe; does not block.
  void start(const Action& action, const MapActionParameters& parameters) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({action, parameters});
    }
    wake_.notify_one();
  }

 private:
  struct Job {
    Action action;
    MapActionParameters parameters;
  };

  void run() {
    for (;;) {
      Job job;
      bool stopping = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        stopping = stopping_;
      }
      std::string failure = "download cancelled";
      if (!stopping) failure = transfer(job);
      report_(job.action, finish_download_map(job.action, job.parameters, store_.maps(), failure));
    }
  }

  // The download and the store: "" when the map is stored, else why not.
  std::string transfer(const Job& job) {
    const MapActionParameters& p = job.parameters;
    if (std::string why = detail::map_name_refusal(p.mapId, p.mapVersion); !why.empty()) return why;
    MapDownloadOptions options = options_;
    options.storedBytes = store_.bytes();
    const std::filesystem::path staging = store_.staging_file(job.action.actionId);
    MapDecision running;
    running.status = ActionStatus::RUNNING;
    running.parameters = p;
    const MapDownloadResult r =
        download_map(p.mapDownloadLink, staging, p.mapHash, options, [&] { report_(job.action, running); });
    if (!r.ok) return r.failure;
    std::string error;
    if (!store_.add(p.mapId, p.mapVersion, staging, error)) {
      std::error_code ec;
      std::filesystem::remove(staging, ec);
      return error;
    }
    return {};
  }

  MapStore& store_;
  Report report_;
  MapDownloadOptions options_;
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;  // last: started once everything above is made
};

}  // namespace mission_adapters::vda5050
