#include "service/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ottersend::service {
namespace {

// How often held replies whose time is up are sent.
constexpr auto kHoldTick = std::chrono::milliseconds(100);
// How long a key's news is remembered for a handler that was running then.
constexpr auto kWokenKept = std::chrono::seconds(10);

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string AddressText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr == nullptr) return "";
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
      ::inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  }
  return text;
}

// A bound, listening socket for host:port; the server serves on it.
Result<int> Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return Error(std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc));
  std::string cause = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      cause = std::strerror(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6) {
      int off = 0;  // "::" serves IPv4 too
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
      cause = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return Error("cannot listen on " + host + ":" + service + ": " + cause);
  return fd;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (SameName(k, name)) return v;
  return "";
}

std::string HttpRequest::Argument(std::string_view name) const {
  for (const auto& [k, v] : Query)
    if (k == name) return v;
  return "";
}

std::vector<std::string> HttpRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers)
    if (SameName(k, name)) out.push_back(v);
  return out;
}

// One request on its way through the server: its headers first, then its
// body as it arrives. Lives from the first call for a request to its end.
struct HttpServerCallbacks {
  struct Exchange {
    HttpRequest Request;
    std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
    // The body grew past the limit: the rest is read and dropped (this
    // server answers only a request read to its end), the reply is 413.
    bool TooLarge = false;
    // A worker's reply, for a request handed to the workers: set before the
    // worker resumes the connection, read on its event loop after. While
    // the request is held, the reply that goes out when its time is up.
    std::optional<HttpResponse> Answered;
    // Once held: when its reply goes out at the latest.
    std::optional<std::chrono::steady_clock::time_point> HoldUntil;
  };

  static HttpResponse JsonError(int status, const char* message) {
    HttpResponse r;
    r.Status = status;
    r.ContentType = "application/json";
    r.Body = std::string(R"({"error":")") + message + "\"}";
    r.Close = true;
    return r;
  }

  // Sends a reply; one to a request (not the 500 of a handler that failed)
  // first gets what the options' Finish adds.
  static MHD_Result Queue(const HttpServer& server, MHD_Connection* c, const HttpRequest* req, HttpResponse res) {
    if (req != nullptr && server.options_.Finish) server.options_.Finish(*req, res);
    MHD_Response* r =
        MHD_create_response_from_buffer(res.Body.size(), const_cast<char*>(res.Body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    if (!res.ContentType.empty()) MHD_add_response_header(r, "Content-Type", res.ContentType.c_str());
    for (const auto& [k, v] : res.Headers) MHD_add_response_header(r, k.c_str(), v.c_str());
    if (res.Close) MHD_add_response_header(r, "Connection", "close");
    MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(res.Status), r);
    MHD_destroy_response(r);
    return queued;
  }

  static MHD_Result Access(void* self, MHD_Connection* c, const char* url, const char* method, const char*,
                           const char* upload, size_t* uploadSize, void** state) noexcept {
    auto* server = static_cast<HttpServer*>(self);
    auto* ex = static_cast<Exchange*>(*state);
    // A handler that fails answers 500 and ends its connection; nothing
    // unwinds into the server's C code.
    try {
      if (ex == nullptr) {
        SetHeadersDue(*server, c, std::nullopt);
        return Begin(*server, c, url, method, state);
      }
      if (*uploadSize != 0) {
        if (std::chrono::steady_clock::now() - ex->Started > server->options_.BodyDeadline)
          return MHD_NO;  // dripped in: the connection goes
        if (ex->Request.Body.size() + *uploadSize > server->options_.MaxBody) {
          ex->TooLarge = true;
          ex->Request.Body.clear();
        }
        if (!ex->TooLarge) ex->Request.Body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
      }
      if (ex->TooLarge) return Queue(*server, c, &ex->Request, JsonError(413, "request body too large"));
      if (ex->Answered) return Queue(*server, c, &ex->Request, std::move(*ex->Answered));
      if (server->options_.Waits && server->options_.Waits(ex->Request)) return HandToWorker(*server, c, *ex);
      HttpResponse res;
      server->handler_(ex->Request, res);
      return Queue(*server, c, &ex->Request, std::move(res));
    } catch (...) {
      return Queue(*server, c, nullptr, JsonError(500, "internal error"));
    }
  }

  // The connection waits, suspended, while a worker runs the handler; the
  // worker resumes it with the reply, and the event loop comes back to
  // Access, which sends it. The exchange lives until the connection's
  // request completes, which a suspended connection cannot.
  static MHD_Result HandToWorker(HttpServer& server, MHD_Connection* c, Exchange& ex) {
    MHD_suspend_connection(c);
    if (!HandRun(server, c, ex)) Answer(c, ex, JsonError(503, "the service is stopping"));
    return MHD_YES;
  }

  // Hands a run of the request's handler to the workers; false once they
  // are stopping.
  static bool HandRun(HttpServer& server, MHD_Connection* c, Exchange& ex) {
    const auto handed_at = std::chrono::steady_clock::now();
    return server.Hand([&server, c, &ex, handed_at] { Run(server, c, ex, handed_at); });
  }

  // A worker runs the handler, and sends its reply or holds it.
  static void Run(HttpServer& server, MHD_Connection* c, Exchange& ex, std::chrono::steady_clock::time_point handed_at) {
    // A held request woken after its client went (an app that quit, a page
    // that closed) is not run again: a poll run now would hand an offer to
    // nobody. What it holds goes out, to nobody.
    if (ex.HoldUntil && server.ClientGone(c)) return MHD_resume_connection(c);
    HttpResponse res;
    // A held request whose first run did what it must not do twice (queued
    // an offer) gets the reply it holds where a run again cannot be had: a
    // client told to try again would do it twice.
    const bool once = ex.HoldUntil && ex.Answered && !ex.Answered->Carried.empty();
    if (once) res.Carried = ex.Answered->Carried;
    const auto ran = std::chrono::steady_clock::now();
    try {
      // A request that waited this long behind others (the database
      // slow or away) is not run: its client has most likely given up,
      // and a poll run now would hand an offer to nobody.
      if (ran - handed_at > server.options_.WorkerWait) {
        if (once) return Answer(c, ex, std::move(*ex.Answered));
        res = JsonError(503, "the service is busy, try again shortly");
        res.SetHeader("Retry-After", "1");
      } else {
        server.handler_(ex.Request, res);
      }
    } catch (...) {
      if (once) return Answer(c, ex, std::move(*ex.Answered));
      res = JsonError(500, "internal error");
    }
    if (res.Hold > std::chrono::milliseconds::zero() && !res.HoldKey.empty()) {
      // The time counts from the request's first run, however often news
      // runs it again.
      if (!ex.HoldUntil) ex.HoldUntil = ran + res.Hold;
      const std::string key = std::move(res.HoldKey);
      ex.Answered = std::move(res);
      if (server.Park(c, &ex, key, *ex.HoldUntil, ran)) return;
      MHD_resume_connection(c);
      return;
    }
    Answer(c, ex, std::move(res));
  }

  // Resumes a suspended connection with its reply.
  static void Answer(MHD_Connection* c, Exchange& ex, HttpResponse res) {
    ex.Answered = std::move(res);
    MHD_resume_connection(c);
  }

  // The request's values of one kind (headers, query arguments), in order.
  static void ReadValues(MHD_Connection* c, MHD_ValueKind kind, std::vector<std::pair<std::string, std::string>>& out) {
    MHD_get_connection_values(
        c, kind,
        [](void* values, MHD_ValueKind, const char* key, const char* value) {
          static_cast<std::vector<std::pair<std::string, std::string>>*>(values)->emplace_back(key, value ? value : "");
          return MHD_YES;
        },
        &out);
  }

  // Headers are in, the body (if any) is not.
  static MHD_Result Begin(HttpServer& server, MHD_Connection* c, const char* url, const char* method, void** state) {
    auto owned = std::make_unique<Exchange>();
    HttpRequest& req = owned->Request;
    req.Method = method;
    req.Path = url;
    ReadValues(c, MHD_HEADER_KIND, req.Headers);
    ReadValues(c, MHD_GET_ARGUMENT_KIND, req.Query);
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
      req.RemoteAddress = AddressText(info->client_addr);
    *state = owned.release();
    if (auto refusal = server.admit_(req)) {
      HttpResponse r = std::move(*refusal);
      r.Close = true;
      return Queue(server, c, &req, std::move(r));
    }
    // A declared body beyond the limit is refused before it is read.
    std::string length = req.Header("Content-Length");
    size_t declared = 0;
    auto [end, err] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (!length.empty() && (err != std::errc() || declared > server.options_.MaxBody))
      return Queue(server, c, &req, JsonError(413, "request body too large"));
    return MHD_YES;
  }

  static void Completed(void* self, MHD_Connection* c, void** state, MHD_RequestTerminationCode how) noexcept {
    delete static_cast<Exchange*>(*state);
    *state = nullptr;
    // A connection kept open waits for its next request's headers.
    auto* server = static_cast<HttpServer*>(self);
    if (how == MHD_REQUEST_TERMINATED_COMPLETED_OK)
      SetHeadersDue(*server, c, std::chrono::steady_clock::now() + server->options_.HeadersDeadline);
  }

  static void SetHeadersDue(HttpServer& server, MHD_Connection* c,
                            std::optional<std::chrono::steady_clock::time_point> due) {
    std::lock_guard lk(server.connectionsMu_);
    if (auto it = server.open_.find(c); it != server.open_.end()) it->second.HeadersDue = due;
  }

  // The budget of connections per address: checked when a connection
  // comes, counted while it is open (from when it has started: connections
  // of one address that arrive at the same moment on several event loops
  // may pass the budget by a few).
  static std::optional<std::string> KeyOf(const HttpServer& server, const sockaddr* addr) {
    if (!server.options_.AddressKey) return std::nullopt;
    return server.options_.AddressKey(AddressText(addr));
  }

  static MHD_Result Accept(void* self, const sockaddr* addr, socklen_t) noexcept {
    auto* server = static_cast<HttpServer*>(self);
    try {
      auto key = KeyOf(*server, addr);
      if (!key) return MHD_YES;
      std::lock_guard lk(server->connectionsMu_);
      auto it = server->connections_.find(*key);
      return it == server->connections_.end() || it->second < server->options_.MaxConnectionsPerAddress ? MHD_YES
                                                                                                        : MHD_NO;
    } catch (...) {
      return MHD_NO;
    }
  }

  // Every connection is known from its start to its close: its address's
  // budget counts it, and its headers have a deadline from its start.
  static void Connection(void* self, MHD_Connection* c, void**, MHD_ConnectionNotificationCode what) noexcept {
    auto* server = static_cast<HttpServer*>(self);
    try {
      if (what == MHD_CONNECTION_NOTIFY_STARTED) {
        HttpServer::Open open;
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
          open.Key = KeyOf(*server, info->client_addr);
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
          open.FD = info->connect_fd;
        open.HeadersDue = std::chrono::steady_clock::now() + server->options_.HeadersDeadline;
        std::lock_guard lk(server->connectionsMu_);
        if (open.Key) ++server->connections_[*open.Key];
        server->open_.emplace(c, std::move(open));
        return;
      }
      std::lock_guard lk(server->connectionsMu_);
      auto open = server->open_.find(c);
      if (open == server->open_.end()) return;
      if (const auto& key = open->second.Key) {
        if (auto it = server->connections_.find(*key); it != server->connections_.end() && --it->second == 0)
          server->connections_.erase(it);
      }
      server->open_.erase(open);
    } catch (...) {
    }
  }
};

void HttpServer::CloseOverdue(Clock::time_point now) {
  std::lock_guard lk(connectionsMu_);
  for (auto& [c, open] : open_) {
    if (!open.HeadersDue || *open.HeadersDue > now || open.FD < 0) continue;
    // The socket is still open: the daemon closes it only after the
    // connection's close notification, which waits for this lock. Shut
    // down, it reads as closed by the client at the event loop.
    ::shutdown(open.FD, SHUT_RDWR);
    open.HeadersDue.reset();
  }
}

bool HttpServer::Hand(std::function<void()> task) {
  {
    std::lock_guard lk(tasksMu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  tasksCv_.notify_one();
  return true;
}

bool HttpServer::Park(MHD_Connection* c, void* exchange, const std::string& key, Clock::time_point until,
                      Clock::time_point ran) {
  {
    std::lock_guard lk(heldMu_);
    if (!holding_ || until <= Clock::now()) return false;
    auto woken = woken_.find(key);
    if (woken == woken_.end() || woken->second < ran) {
      auto it = held_.emplace(until, HeldRequest{c, exchange, key});
      heldByKey_.emplace(key, it);
      return true;
    }
  }
  // News came while the handler ran: it runs again now.
  return HttpServerCallbacks::HandRun(*this, c, *static_cast<HttpServerCallbacks::Exchange*>(exchange));
}

void HttpServer::Wake(const std::string& key) {
  std::vector<HeldRequest> woken;
  {
    std::lock_guard lk(heldMu_);
    woken_[key] = Clock::now();
    auto [from, to] = heldByKey_.equal_range(key);
    for (auto it = from; it != to; ++it) {
      woken.push_back(it->second->second);
      held_.erase(it->second);
    }
    heldByKey_.erase(from, to);
  }
  RunAgain(woken);
}

void HttpServer::WakeAll() {
  std::vector<HeldRequest> woken;
  {
    std::lock_guard lk(heldMu_);
    for (auto& [until, h] : held_) woken.push_back(h);
    held_.clear();
    heldByKey_.clear();
  }
  RunAgain(woken);
}

void HttpServer::RunAgain(const std::vector<HeldRequest>& woken) {
  for (const HeldRequest& h : woken) {
    auto& ex = *static_cast<HttpServerCallbacks::Exchange*>(h.Exchange);
    // Stopping: the reply it holds goes out.
    if (!HttpServerCallbacks::HandRun(*this, h.Conn, ex)) MHD_resume_connection(h.Conn);
  }
}

bool HttpServer::ClientGone(MHD_Connection* c) {
  int fd = -1;
  {
    std::lock_guard lk(connectionsMu_);
    if (auto it = open_.find(c); it != open_.end()) fd = it->second.FD;
  }
  if (fd < 0) return false;
  // The peer's end of the stream, also behind unread bytes (a TLS close
  // alert): the connection is closed, or at least half of it.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void HttpServer::ReleaseDue(Clock::time_point now) {
  std::vector<MHD_Connection*> due;
  {
    std::lock_guard lk(heldMu_);
    while (!held_.empty() && (held_.begin()->first <= now || !holding_)) {
      auto it = held_.begin();
      auto [from, to] = heldByKey_.equal_range(it->second.Key);
      for (auto k = from; k != to; ++k) {
        if (k->second == it) {
          heldByKey_.erase(k);
          break;
        }
      }
      due.push_back(it->second.Conn);
      held_.erase(it);
    }
    // A handler runs for seconds at most: older news reaches none.
    std::erase_if(woken_, [&](const auto& w) { return now - w.second > kWokenKept; });
  }
  for (MHD_Connection* c : due) MHD_resume_connection(c);
}

size_t HttpServer::Held() {
  std::lock_guard lk(heldMu_);
  return held_.size();
}

void HttpServer::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(tasksMu_);
      tasksCv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and nothing is left
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

unsigned HttpServer::OpenConnections(const std::string& key) {
  std::lock_guard lk(connectionsMu_);
  auto it = connections_.find(key);
  return it == connections_.end() ? 0 : it->second;
}

HttpServer::HttpServer(HttpServerOptions options, Admit admit, Handler handler)
    : options_(std::move(options)), admit_(std::move(admit)), handler_(std::move(handler)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::Bind(const HttpServerOptions& options, Admit admit,
                                                    Handler handler) {
  if (!options.TLSCertPEM.empty() && !MHD_is_feature_supported(MHD_FEATURE_TLS))
    return Error("this build of libmicrohttpd has no TLS");
  auto fd = Listen(options.Host, options.Port);
  if (!fd) return fd.error();
  std::unique_ptr<HttpServer> server(new HttpServer(options, std::move(admit), std::move(handler)));
  server->listenFD_ = *fd;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len);
  server->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return server;
}

Status HttpServer::Serve() {
  if (daemon_ != nullptr) return Error("already serving");
  const HttpServerOptions& o = options_;
  const bool tls = !o.TLSCertPEM.empty();
  // The daemon closes the socket it serves on when it stops, and also when
  // it fails to start: it gets a duplicate, and this one stays ours.
  int served = ::fcntl(listenFD_, F_DUPFD_CLOEXEC, 0);
  if (served < 0) return Error(std::string("cannot serve: ") + std::strerror(errno));
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_LISTEN_SOCKET, served, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(o.MaxConnections), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(o.IdleTimeoutSeconds), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpServerCallbacks::Completed), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpServerCallbacks::Connection), this},
      // Errors such as a failed TLS handshake or a client that went away
      // belong to the clients, not to the service's log.
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(+[](void*, const char*, va_list) {}), nullptr},
  };
  // One event loop is the daemon's own thread, not a pool of one.
  if (o.Threads > 1) items.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(o.Threads), nullptr});
  if (tls) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(o.TLSCertPEM.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(o.TLSKeyPEM.c_str())});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, &HttpServerCallbacks::Accept, this, &HttpServerCallbacks::Access, this,
                             MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (daemon_ == nullptr)
    return Error(tls ? "cannot serve HTTPS on " + o.Host + ":" + std::to_string(port_) +
                           ": the certificate or its key is not usable"
                     : "cannot serve on " + o.Host + ":" + std::to_string(port_));
  // Headers' deadlines are kept to within a second, held replies to within
  // a tick.
  const auto every = std::min<Clock::duration>(std::chrono::seconds(1), o.HeadersDeadline / 4);
  deadlines_ = std::thread([this, every] {
    auto overdue = Clock::now() + every;
    while (life_->Sleep(kHoldTick)) {
      const auto now = Clock::now();
      ReleaseDue(now);
      if (now < overdue) continue;
      CloseOverdue(now);
      overdue = now + every;
    }
  });
  if (o.Waits)
    for (unsigned i = 0; i < std::max(1u, o.Workers); ++i) workers_.emplace_back([this] { Work(); });
  return Ok();
}

HttpServer::~HttpServer() {
  life_->Cancel();
  if (deadlines_.joinable()) deadlines_.join();
  // Held replies go out now, and no reply is held from here on.
  {
    std::lock_guard lk(heldMu_);
    holding_ = false;
  }
  ReleaseDue(Clock::now());
  // The workers finish what they were handed (a request handed later is
  // answered 503): no connection stays suspended, and no handler runs once
  // the server is gone.
  {
    std::lock_guard lk(tasksMu_);
    stopping_ = true;
  }
  tasksCv_.notify_all();
  for (auto& w : workers_) w.join();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);  // joins the serving threads
  if (listenFD_ >= 0) ::close(listenFD_);
}

}  // namespace ottersend::service
