// Benchmarks of the sharing engine. Prints figures as JSON lines; bench/run
// drives it together with headless Chromium and compares.
//
//   engine_bench share FILE                 time from the add call to the link
//   engine_bench checksum FILE [RUNS]       the checksum against `b2sum -l 256`: CPU time of
//                                           both on the cached file, and with the file's
//                                           pages dropped, its wall time against reading
//                                           alone; medians of RUNS (default 3)
//   engine_bench serve FILE stopwait|raw [RECEIVERS]
//                                           serve FILE to one receiver (stopwait: the file
//                                           protocol, whose window the receiver chooses; raw:
//                                           bare binary messages), report time/CPU/RSS; with
//                                           RECEIVERS (protocol only) serve that many
//                                           downloads of one share and report the aggregate
//   engine_bench idle N SECONDS             N armed shares polling a local service
//
// OTTERSEND_BENCH_HOST sets the address the in-process signaling service
// listens on (default 127.0.0.1), e.g. the sender's end of an emulated link.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "host/file_checksum.h"
#include "net/http_client.h"
#include "net/peer_connection_factory.h"
#include "host/settings.h"
#include "host/signaling.h"
#include "host/transfer_manager.h"
#include "service/signal_server.h"

using namespace ottersend;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

Logger QuietLog() {
  // Benchmarks measure the engine, not the console: lines go to /dev/null.
  static auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
  return Logger(sink);
}

struct Env {
  Env() {
    service::ServerOptions o;
    o.Port = 0;
    if (const char* h = std::getenv("OTTERSEND_BENCH_HOST"); h && *h) o.Host = h;
    o.DBPath = dbPath;
    server = std::move(service::SignalServer::Create(o, QuietLog()).value());
    if (!server->Start()) {
      std::cerr << "signaling service failed to start on " << o.Host << "\n";
      std::exit(1);
    }
    host::Settings() = host::settingsT{};
    host::Settings().HostID = "bench-host";
    host::Settings().SignalingServerURL = server->url();
    host::Settings().TransfersFile = transfersFile;
    host::Settings().ICEServersList.clear();
    host::Settings().PollingPeriod = 200ms;
  }
  // The service's database and the transfers file are this run's alone.
  ~Env() {
    server.reset();
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(dbPath + suffix, ec);
    std::filesystem::remove(transfersFile, ec);
  }
  const std::string dbPath = "/tmp/ottersend-bench-" + std::to_string(::getpid()) + ".db";
  const std::string transfersFile = "/tmp/ottersend-bench-" + std::to_string(::getpid()) + ".json";
  std::unique_ptr<service::SignalServer> server;
};

int Share(const std::string& file) {
  Env env;
  auto factory = rtc::NewPeerConnectionFactory(rtc::LoopbackRequested());
  net::CurlHttpClient http;
  host::SignalingClient signaling(http, QuietLog());
  host::TransferManager manager(Scope::Root(), QuietLog(), signaling, factory.get());
  auto start = Clock::now();
  auto t = manager.NewTransfer(file);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!t || !*t) {
    std::cerr << "share failed\n";
    return 1;
  }
  std::printf("{\"share_seconds\": %.3f}\n", seconds);
  manager.Shutdown();
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Drops the file's pages from the page cache: all clean pages when root
// may, else this file's.
void DropCache(const std::string& file) {
  ::sync();
  if (std::ofstream drop("/proc/sys/vm/drop_caches"); drop) drop << "1\n";
  UniqueFd fd = OpenForReading(file);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

// CPU seconds of one run of a command, from the children's usage.
double ChildCpuSeconds(const std::string& command) {
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  if (std::system(command.c_str()) != 0) std::cerr << "failed: " << command << "\n";
  getrusage(RUSAGE_CHILDREN, &after);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(after.ru_utime) + sec(after.ru_stime) - sec(before.ru_utime) - sec(before.ru_stime);
}

int Checksum(const std::string& file, int runs) {
  std::vector<double> ours, b2, cold, coldRead, warmWall;
  const std::string b2sum = "b2sum -l 256 '" + file + "' > /dev/null";
  auto hashOnce = [&](double& wall) {
    auto t0 = Clock::now();
    double cpu0 = CpuSeconds();
    auto sum = host::CalculateFileChecksum(file);
    double cpu = CpuSeconds() - cpu0;
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!sum) std::cerr << sum.error().text() << "\n";
    return cpu;
  };
  for (int i = 0; i < runs; ++i) {
    // Cached: both read from memory, interleaved so the machine's load
    // touches both alike.
    ChildCpuSeconds("cat '" + file + "' > /dev/null");
    double wall = 0;
    ours.push_back(hashOnce(wall));
    warmWall.push_back(wall);
    b2.push_back(ChildCpuSeconds(b2sum));
    // From the disk: reading alone, then the checksum.
    DropCache(file);
    auto t0 = Clock::now();
    ChildCpuSeconds("cat '" + file + "' > /dev/null");
    coldRead.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    DropCache(file);
    hashOnce(wall);
    cold.push_back(wall);
  }
  std::printf(
      "{\"ours_cpu_seconds\": %.3f, \"b2sum_cpu_seconds\": %.3f, \"cold_seconds\": %.3f, "
      "\"cold_read_seconds\": %.3f, \"cached_seconds\": %.3f}\n",
      Median(ours), Median(b2), Median(cold), Median(coldRead), Median(warmWall));
  return 0;
}

// Raw reference: the same engine sends back-to-back 64 KiB binary messages,
// keeping the buffered amount between 256 KiB and 1 MiB.
int ServeRaw(const std::string& file, Env& env, rtc::PeerConnectionFactory& factory) {
  net::CurlHttpClient http;
  host::SignalingClient signaling(http, QuietLog());
  // Register a share so the page can post an offer.
  host::PersistentTransfer p;
  p.ID = "raw";
  p.HostID = "bench-host";
  p.FileName = BaseName(file);
  p.FileSize = 1;
  p.TimeOutUTC = Time::Now().Add(1h);
  host::Transfer record(p, nullptr, QuietLog());
  (void)signaling.sendInitMessage(record);
  std::printf("{\"url\": \"%s/dl/raw\", \"id\": \"raw\"}\n", env.server->url().c_str());
  std::fflush(stdout);

  auto pc = *factory.Create({}, false, QuietLog());
  auto dc = *pc->CreateDataChannel("fileTransfer");
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false, done = false;
  rtc::DataChannelHandlers h;
  h.OnOpen = [&] {
    std::lock_guard lk(mu);
    opened = true;
    cv.notify_all();
  };
  h.OnMessage = [&](std::string_view msg, bool) {
    if (msg == "done") {
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
    }
  };
  h.OnClose = [&] {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  };
  dc->SetHandlers(h);

  std::optional<types::SignalingMessage> offer;
  while (!offer) {
    auto r = signaling.sendPollMessage("raw", "bench-host");
    if (r && r->Reply && r->Reply->Type == "offer") offer = *r->Reply;
    std::this_thread::sleep_for(100ms);
  }
  (void)pc->SetRemoteOffer(offer->SDP);
  auto answer = *pc->CreateAnswer();
  // The same part in the handshake as the app's sender takes.
  if (auto rebuilt = types::RebuildOffer(offer->SDP)) answer = types::AnswerAsDtlsServer(*rebuilt, std::move(answer));
  (void)pc->SetLocalAnswer(answer);
  pc->WaitForGathering(Scope::Root());
  types::SignalingMessage reply;
  reply.ClientID = offer->ClientID;
  reply.TransferID = "raw";
  reply.Type = "answer";
  reply.SDP = *pc->LocalDescription();
  (void)signaling.sendToSignalingServer(reply, "bench-host");
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return opened; });
  }
  long rss0 = RssKiB(), rssPeak = rss0;
  double cpu0 = CpuSeconds();
  auto start = Clock::now();
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(64 * 1024);
  int64_t sent = 0;
  while (in) {
    while (dc->BufferedAmount() > 1024 * 1024) std::this_thread::sleep_for(1ms);
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n <= 0) break;
    while (!dc->Send(std::string_view(buf.data(), static_cast<size_t>(n))).ok()) std::this_thread::sleep_for(1ms);
    sent += n;
    // Refill when it drains below 256 KiB.
    if (dc->BufferedAmount() > 1024 * 1024)
      while (dc->BufferedAmount() > 256 * 1024) std::this_thread::sleep_for(1ms);
    rssPeak = std::max(rssPeak, RssKiB());
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"mode\": \"raw\", \"bytes\": %lld, \"seconds\": %.3f, \"cpu_seconds\": %.3f, \"rss_growth_kib\": %ld}\n",
              static_cast<long long>(sent), seconds, CpuSeconds() - cpu0, rssPeak - rss0);
  pc->Close();
  return 0;
}

// Serves FILE with the file protocol until `receivers` downloads have ended.
// Time, CPU and RSS run from the first channel opening to the last close;
// "starts" and "ends" give each opening and close in seconds from the first.
int ServeStopWait(const std::string& file, Env& env, rtc::PeerConnectionFactory& factory, int receivers) {
  net::CurlHttpClient http;
  host::SignalingClient signaling(http, QuietLog());
  host::TransferManager manager(Scope::Root(), QuietLog(), signaling, &factory);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts, ends;  // guarded by mu
  double cpu0 = 0;
  long rss0 = 0;
  std::atomic<long> rssPeak{0};
  manager.SetOnTransferStart([&](const std::string&) {
    std::lock_guard lk(mu);
    if (starts.empty()) {
      cpu0 = CpuSeconds();
      rss0 = RssKiB();
      rssPeak = rss0;
    }
    starts.push_back(Clock::now());
    cv.notify_all();
  });
  manager.SetOnTransferEnd([&](const std::string&, host::DownloadEnd) {
    std::lock_guard lk(mu);
    ends.push_back(Clock::now());
    cv.notify_all();
  });
  auto t = manager.NewTransfer(file);
  if (!t || !*t) return 1;
  std::printf("{\"url\": \"%s\", \"id\": \"%s\"}\n", (*t)->URL.c_str(), (*t)->ID.c_str());
  std::fflush(stdout);
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return !starts.empty(); });
  while (!cv.wait_for(lk, 50ms, [&] { return ends.size() >= static_cast<size_t>(receivers); }))
    rssPeak = std::max<long>(rssPeak, RssKiB());
  double cpu = CpuSeconds() - cpu0;
  auto t0 = starts.front();
  auto offsets = [&](const std::vector<Clock::time_point>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%.3f", i ? ", " : "", std::chrono::duration<double>(v[i] - t0).count());
      out += b;
    }
    return out + "]";
  };
  double seconds = std::chrono::duration<double>(ends.back() - t0).count();
  std::printf(
      "{\"mode\": \"stopwait\", \"receivers\": %d, \"bytes\": %lld, \"seconds\": %.3f, \"cpu_seconds\": %.3f, "
      "\"rss_growth_kib\": %ld, \"starts\": %s, \"ends\": %s}\n",
      receivers, static_cast<long long>((*t)->FileSize) * receivers, seconds, cpu, rssPeak.load() - rss0,
      offsets(starts).c_str(), offsets(ends).c_str());
  std::fflush(stdout);
  lk.unlock();
  manager.Shutdown();
  return 0;
}

int Idle(int n, int seconds, const std::string& signalURL) {
  host::Settings() = host::settingsT{};
  host::Settings().HostID = "bench-host";
  host::Settings().SignalingServerURL = signalURL;
  host::Settings().IsProduction = true;  // UUIDs: test-mode IDs repeat within a second
  host::Settings().TransfersFile = "/tmp/ottersend-bench-idle-" + std::to_string(::getpid()) + ".json";
  host::Settings().ICEServersList.clear();
  auto factory = rtc::NewPeerConnectionFactory(false);
  net::CurlHttpClient http;
  host::SignalingClient signaling(http, QuietLog());
  host::TransferManager manager(Scope::Root(), QuietLog(), signaling, factory.get());
  std::string dir = "/tmp/ottersend-bench-idle-" + std::to_string(::getpid());
  (void)MakeDirs(dir);
  for (int i = 0; i < n; ++i) {
    std::string f = dir + "/f" + std::to_string(i);
    std::ofstream(f) << "file " << i;
    auto t = manager.NewTransfer(f);
    if (!t || !*t) {
      std::cerr << "share " << i << " failed\n";
      return 1;
    }
  }
  std::this_thread::sleep_for(3s);  // settle: every share polls
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("{\"shares\": %d, \"cpu_percent\": %.2f, \"rss_mib\": %.1f}\n", n, 100 * (CpuSeconds() - cpu0) / wall,
              RssKiB() / 1024.0);
  manager.Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "share") return Share(a[1]);
  if ((a.size() == 2 || a.size() == 3) && a[0] == "checksum") return Checksum(a[1], a.size() == 3 ? std::max(1, std::stoi(a[2])) : 3);
  if ((a.size() == 3 || a.size() == 4) && a[0] == "serve" && (a[2] == "raw" || a[2] == "stopwait")) {
    int receivers = a.size() == 4 ? std::stoi(a[3]) : 1;
    if (receivers < 1 || (a[2] == "raw" && receivers != 1)) {
      std::cerr << "serve: RECEIVERS is 1 or more, and 1 with raw\n";
      return 2;
    }
    Env env;
    auto factory = rtc::NewPeerConnectionFactory(rtc::LoopbackRequested());
    return a[2] == "raw" ? ServeRaw(a[1], env, *factory) : ServeStopWait(a[1], env, *factory, receivers);
  }
  if (a.size() == 4 && a[0] == "idle") return Idle(std::stoi(a[1]), std::stoi(a[2]), a[3]);
  std::cerr << "usage: engine_bench share FILE | checksum FILE [RUNS] | serve FILE stopwait|raw [RECEIVERS] | idle N SECONDS SIGNAL_URL\n";
  return 2;
}
