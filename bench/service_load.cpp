// service_load: many hosts polling one signaling service while receivers
// arrive, as on a service that strangers and teams use. Each host has its
// own source address (127.1.x.y) and its own kept-alive connection, and
// polls its share every two seconds; when it is handed an offer it answers
// at once. Receivers (from 127.2.x.y) open the page, read the share, post an
// offer and ask for the answer twice a second until it comes. Prints one
// JSON line: request latencies, failures, the time from offer to answer,
// and the service's threads, RSS and CPU (from /proc, with --pid).
//
// The client is a small epoll loop of its own: an HTTP library's connection
// pool that looks through thousands of kept-alive connections for each
// request would measure itself rather than the service.
//
//   service_load --url http://127.0.0.1:PORT [--hosts 2000] [--seconds 30]
//                [--receivers-per-second 20] [--pid PID]
//                [--tree NAME=PID[,PID...]]...  (CPU of process trees, e.g. the database)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "types/signaling_message.h"

using namespace ottersend;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPollPeriod = std::chrono::seconds(2);
constexpr auto kAnswerPollPeriod = std::chrono::milliseconds(500);
constexpr const char* kOfferSDP =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
    "DD:EE:FF\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";

// Latencies of one kind of request, in milliseconds, and its failures.
struct Series {
  std::vector<double> ms;
  int failed = 0;
  Json Summary() {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    return Json{{"count", ms.size()}, {"failed", failed}, {"p50", at(0.5)}, {"p99", at(0.99)},
                {"max", ms.empty() ? 0.0 : ms.back()}};
  }
};

enum class Step { Init, Poll, Answer, Page, Meta, Offer, AnswerPoll };

struct Peer;

// A host or a receiver: its own address, connection and next step.
struct Peer {
  bool host = false;
  int index = 0;
  std::string source, shareID, bearer, clientID;
  int fd = -1;             // its kept-alive connection, -1 before the first request
  bool reused = false;     // the request goes on a connection that served one before
  Step step = Step::Init;  // the request in flight
  std::string whole, request, in;  // the request; what is left of it to write; what came back so far
  Clock::time_point started;  // when the request was due (a late start counts against the service)
  bool inFlight = false;
  Clock::time_point offered;  // receivers: when the offer went in
  bool measuring = false;     // receivers that arrived in the measured window
};

std::string Source(int block, int n) {
  return "127." + std::to_string(block) + "." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

struct Load {
  sockaddr_in service{};
  std::string hostHeader;
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::unique_ptr<Peer>> peers;
  std::map<Step, Series> series;
  Series toAnswer;
  bool measuring = false;
  using Due = std::pair<Clock::time_point, Peer*>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> timers;
  Clock::time_point lastExpiry = Clock::now();

  bool Connect(Peer& p) {
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, p.source.c_str(), &from.sin_addr);
    if (p.fd < 0 || ::bind(p.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&service), sizeof service) != 0 && errno != EINPROGRESS)
      return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;  // Read and Write go on until EAGAIN
    ev.data.ptr = &p;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, p.fd, &ev);
    p.reused = false;
    return true;
  }

  void Close(Peer& p) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }

  void Send(Peer& p, Step step, const std::string& path, const std::string& body = "", bool post = false,
            std::optional<Clock::time_point> due = std::nullopt) {
    p.step = step;
    p.inFlight = true;
    p.request = std::string(post ? "POST " : "GET ") + path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
    if (p.host) p.request += "Authorization: Bearer " + p.bearer + "\r\n";
    if (post)
      p.request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    p.request += "\r\n" + body;
    p.whole = p.request;
    p.in.clear();
    p.started = due.value_or(Clock::now());
    if (p.fd < 0 && !Connect(p)) {
      Close(p);
      return Done(p, 0, "");
    }
    Write(p);
  }

  void Write(Peer& p) {
    while (!p.request.empty()) {
      ssize_t n = ::send(p.fd, p.request.data(), p.request.size(), MSG_NOSIGNAL);
      if (n < 0) return;  // not connected yet or full: EPOLLOUT comes
      p.request.erase(0, n);
    }
  }

  // The reply's status and body once it is whole; status 0 while it is not.
  static std::pair<long, std::string> Parse(const Peer& p, bool& close) {
    size_t headEnd = p.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return {0, ""};
    long status = std::strtol(p.in.c_str() + 9, nullptr, 10);
    size_t length = 0;
    for (size_t at = p.in.find("\r\n") + 2; at < headEnd;) {
      size_t eol = p.in.find("\r\n", at);
      std::string line = p.in.substr(at, eol - at);
      if (::strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::stoul(line.substr(15));
      if (::strncasecmp(line.c_str(), "Connection: close", 17) == 0) close = true;
      at = eol + 2;
    }
    if (p.in.size() < headEnd + 4 + length) return {0, ""};
    return {status, p.in.substr(headEnd + 4, length)};
  }

  void Read(Peer& p) {
    char buf[16384];
    bool closed = false;
    for (;;) {
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) {
        p.in.append(buf, n);
        continue;
      }
      closed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      break;
    }
    bool close = closed;
    auto [status, body] = Parse(p, close);
    if (status != 0) {
      if (close) Close(p);
      p.reused = true;
      p.inFlight = false;
      return Done(p, status, body);
    }
    if (!closed) return;
    // Closed without a whole reply. A kept-alive connection the service let
    // go before this request reached it: the request goes again on a new one.
    bool retry = p.reused && p.in.empty();
    Close(p);
    if (retry && Connect(p)) {
      p.request = p.whole;
      return Write(p);
    }
    p.inFlight = false;
    Done(p, 0, "");
  }

  // Requests without a reply for this long count as failed.
  void Expire(Clock::time_point now) {
    for (auto& p : peers) {
      if (!p->inFlight || now - p->started < std::chrono::seconds(15)) continue;
      Close(*p);
      p->inFlight = false;
      Done(*p, 0, "");
    }
  }

  void Next(Peer& p, Clock::time_point at) { timers.push({at, &p}); }

  std::string Message(Peer& p, const std::string& type, const std::string& client = "", const std::string& sdp = "",
                      int64_t command = 0) {
    types::SignalingMessage m;
    m.TransferID = p.shareID;
    m.Type = type;
    m.ClientID = client;
    m.SDP = sdp;
    m.Command = command;
    return types::Encode(m);
  }

  void Init(Peer& p) {
    types::MetaData meta;
    meta.FileName = "bench.bin";
    meta.FileSize = 1 << 20;
    meta.TimeOutUTC = Time::Now().Add(std::chrono::hours(71));
    meta.HostID = p.bearer;
    Send(p, Step::Init, "/sender", Message(p, "control", "", types::Encode(meta), types::kCommandInit), true);
  }

  // What a peer does when its timer is due.
  void Fire(Peer& p, Clock::time_point due) {
    if (p.host) return Send(p, Step::Poll, "/sender", Message(p, "poll"), true, due);
    if (p.clientID.empty()) return Send(p, Step::Page, "/dl/" + p.shareID, "", false, due);
    Send(p, Step::AnswerPoll, "/api/answer/" + p.clientID, "", false, due);
  }

  // A request ended (status 0: no reply): record it and take the peer's
  // next step.
  void Done(Peer& p, long status, const std::string& reply) {
    auto now = Clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - p.started).count();
    const bool good = status >= 200 && status < 300;
    if (measuring) {
      Series& s = series[p.step];
      s.ms.push_back(ms);
      if (!good) ++s.failed;
    }
    switch (p.step) {
      case Step::Init: return Next(p, now + std::chrono::milliseconds(p.index % 2000));  // spread the polls
      case Step::Poll:
        if (status == 200) {
          auto offer = types::DecodeSignalingMessage(reply);
          if (offer) return Send(p, Step::Answer, "/sender", Message(p, "answer", offer->ClientID, "v=0 answer"), true);
        }
        return Next(p, now + kPollPeriod);
      case Step::Answer: return Next(p, now);  // a host polls again at once after an offer
      case Step::Page:
        if (!good) return;
        return Send(p, Step::Meta, "/api/shares/" + p.shareID);
      case Step::Meta:
        if (!good) return;
        return Send(p, Step::Offer, "/api/offer",
                    DumpCompact(Json{{"transferID", p.shareID}, {"sdp", kOfferSDP}}), true);
      case Step::Offer: {
        auto j = ParseJson(reply);
        if (!good || !j || !(*j)["clientID"].is_string()) return;  // this receiver gives up
        p.clientID = (*j)["clientID"];
        p.offered = now;
        return Next(p, now + kAnswerPollPeriod);
      }
      case Step::AnswerPoll:
        if (status == 200) {
          if (p.measuring && measuring)
            toAnswer.ms.push_back(std::chrono::duration<double, std::milli>(now - p.offered).count());
          return Close(p);  // connected: this receiver's signaling is over
        }
        if (status == 202) return Next(p, now + kAnswerPollPeriod);
        if (p.measuring && measuring) ++toAnswer.failed;
        return Close(p);
    }
  }

  void Pump(Clock::time_point until) {
    epoll_event events[256];
    while (Clock::now() < until) {
      auto now = Clock::now();
      if (now - lastExpiry > std::chrono::seconds(1)) {
        Expire(now);
        lastExpiry = now;
      }
      while (!timers.empty() && timers.top().first <= now) {
        auto [due, p] = timers.top();
        timers.pop();
        Fire(*p, due);
      }
      auto next = timers.empty() ? until : std::min(until, timers.top().first);
      int wait = std::clamp<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count(), 0, 100);
      int n = ::epoll_wait(epoll, events, 256, wait);
      for (int i = 0; i < n; ++i) {
        Peer& p = *static_cast<Peer*>(events[i].data.ptr);
        if (p.fd < 0) continue;
        if (events[i].events & EPOLLOUT) Write(p);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(p);
      }
    }
  }
};

struct ProcSample {
  int threads = 0;
  long rssKiB = 0;   // now
  long peakKiB = 0;  // the most so far
  int fds = 0;
  double cpuSeconds = 0;
};

ProcSample Sample(int pid) {
  ProcSample s;
  if (pid <= 0) return s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmHWM:")) s.peakKiB = std::stol(line.substr(6));
    if (line.starts_with("VmRSS:")) s.rssKiB = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++s.fds;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  s.cpuSeconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  return s;
}

// CPU seconds of processes and all their descendants: what each has used,
// and what its children that ended had (counted in their parent once
// waited for), so that a database's connections that come and go count too.
double TreeCPUSeconds(const std::vector<int>& roots) {
  std::map<int, std::vector<int>> children;
  std::map<int, double> cpu;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty()) continue;
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long ppid = 0, ticks = 0;
    for (int i = 3; i <= 17 && rest >> field; ++i) {
      if (i == 4) ppid = std::stol(field);
      if (i >= 14) ticks += std::stol(field);  // utime, stime, cutime, cstime
    }
    const int pid = std::stoi(name);
    children[int(ppid)].push_back(pid);
    cpu[pid] = double(ticks) / double(::sysconf(_SC_CLK_TCK));
  }
  double sum = 0;
  std::vector<int> todo = roots;
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    sum += cpu[pid];
    for (int c : children[pid]) todo.push_back(c);
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  int hosts = 2000, seconds = 30, pid = 0;
  double receiversPerSecond = 20;
  // --tree NAME=PID[,PID...]: CPU of those processes and their descendants.
  std::map<std::string, std::vector<int>> trees;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--tree") {
      auto& pids = trees[v.substr(0, v.find('='))];
      std::istringstream list(v.substr(v.find('=') + 1));
      for (std::string pid; std::getline(list, pid, ',');) pids.push_back(std::stoi(pid));
    } else if (a == "--url") url = v;
    else if (a == "--hosts") hosts = std::stoi(v);
    else if (a == "--seconds") seconds = std::stoi(v);
    else if (a == "--receivers-per-second") receiversPerSecond = std::stod(v);
    else if (a == "--pid") pid = std::stoi(v);
  }
  if (url.empty()) {
    std::cerr << "usage: service_load --url URL [--hosts N] [--seconds S] [--receivers-per-second R] [--pid PID]\n";
    return 2;
  }
  // Every host and receiver holds a connection.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  Load load;
  // http://IPv4:PORT only: the service under test runs on this machine.
  std::string hostPort = url.substr(url.find("://") + 3);
  load.hostHeader = hostPort;
  load.service.sin_family = AF_INET;
  load.service.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
  if (!url.starts_with("http://") ||
      ::inet_pton(AF_INET, hostPort.substr(0, hostPort.rfind(':')).c_str(), &load.service.sin_addr) != 1) {
    std::cerr << "service_load: --url must be http://IPv4:PORT\n";
    return 2;
  }
  for (int h = 0; h < hosts; ++h) {
    auto p = std::make_unique<Peer>();
    p->host = true;
    p->index = h;
    p->source = Source(1, h);
    p->shareID = "bench-" + std::to_string(h);
    p->bearer = "bench-host-" + std::to_string(h);
    load.peers.push_back(std::move(p));
  }
  // Hosts register over one poll period, as they come back to a restarted
  // service; then two periods for the polls to spread out.
  auto start = Clock::now();
  for (int h = 0; h < hosts; ++h) {
    load.Pump(start + std::chrono::duration_cast<Clock::duration>(kPollPeriod) * h / hosts);
    load.Init(*load.peers[h]);
  }
  load.Pump(start + 3 * kPollPeriod);
  ProcSample before = Sample(pid);
  std::map<std::string, double> treesBefore;
  for (const auto& [name, pids] : trees) treesBefore[name] = TreeCPUSeconds(pids);
  load.measuring = true;
  std::mt19937 random(7);
  auto measuredStart = Clock::now();
  auto end = measuredStart + std::chrono::seconds(seconds);
  int arrived = 0;
  const auto gap = std::chrono::duration<double>(1.0 / receiversPerSecond);
  for (auto next = measuredStart; next < end; next += std::chrono::duration_cast<Clock::duration>(gap)) {
    load.Pump(next);
    auto p = std::make_unique<Peer>();
    p->index = arrived;
    p->source = Source(2, arrived++);
    p->shareID = "bench-" + std::to_string(random() % hosts);
    p->measuring = true;
    load.Fire(*p, next);
    load.peers.push_back(std::move(p));
  }
  load.Pump(end);
  ProcSample after = Sample(pid);
  std::map<std::string, double> treesAfter;
  for (const auto& [name, pids] : trees) treesAfter[name] = TreeCPUSeconds(pids);
  const double measured = std::chrono::duration<double>(Clock::now() - measuredStart).count();
  load.measuring = false;
  // Receivers still waiting get their answers; nothing more is recorded.
  load.Pump(end + std::chrono::seconds(3));

  const char* names[] = {"init", "poll", "answer", "page", "meta", "offer", "answerPoll"};
  Json out = Json::object();
  out["hosts"] = hosts;
  out["seconds"] = seconds;
  out["receivers"] = arrived;
  size_t requests = 0;
  for (auto& [step, s] : load.series) {
    out[names[int(step)]] = s.Summary();
    requests += s.ms.size() + size_t(s.failed);
  }
  out["requests"] = requests;
  // Each tree's share of a core, and its CPU milliseconds per request.
  for (const auto& [name, _] : trees) {
    const double used = treesAfter[name] - treesBefore[name];
    out["cpu"][name] = Json{{"share", used / measured}, {"msPerRequest", 1000 * used / double(std::max<size_t>(1, requests))}};
  }
  out["offerToAnswer"] = load.toAnswer.Summary();
  if (pid > 0) {
    out["serviceThreads"] = after.threads;
    out["serviceRSSMiB"] = after.peakKiB / 1024.0;  // the peak
    // Flat over the measured window: open files and memory at its start and end.
    out["serviceFDs"] = Json::array({before.fds, after.fds});
    out["serviceRSSWindowMiB"] = Json::array({before.rssKiB / 1024.0, after.rssKiB / 1024.0});
    out["serviceCPUShare"] = (after.cpuSeconds - before.cpuSeconds) / measured;
  }
  std::cout << DumpCompact(out) << std::endl;
  for (auto& p : load.peers) load.Close(*p);
  return 0;
}
