// The service's HTTP/1.1 server: event-driven (libmicrohttpd on epoll), so
// a connection costs a socket and a little memory, not a thread. Thousands
// of hosts keep their polling connections open and a new receiver is still
// served at once; a handful of threads serve them all. Requests whose
// handler waits (for a database) are answered on workers of their own, so
// that the event loops never wait: a page, an asset or a health check is
// answered at once however slow the database is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace ottersend::service {

struct HttpRequest {
  std::string Method;
  std::string Path;  // without the query
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string RemoteAddress;  // the peer's IP address as text
  std::vector<std::pair<std::string, std::string>> Query;  // the query's arguments, decoded, in order

  // The first value of a header (names compare case-insensitively), or "".
  std::string Header(std::string_view name) const;
  // The first value of a query argument (names compare exactly), or "".
  std::string Argument(std::string_view name) const;
  // Every value of a header, in the order they came.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct HttpResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Closes the connection after this reply (a refusal before the body was
  // read leaves the connection unusable).
  bool Close = false;
  // A reply that may wait for news (a request the options' Waits names):
  // with Hold set and a key, the reply as filled is held back for up to
  // Hold after the request's first run, and the handler runs again, on a
  // worker, each time the key is woken (HttpServer::Wake); the reply it then
  // gives goes out, or is held again until the same time. A long poll.
  std::chrono::milliseconds Hold{0};
  std::string HoldKey;
  // What a held request's run leaves for its next run (which finds it here
  // before the handler fills anything): what the first run did that a run
  // again must not do twice. Empty on a request's first run. A request
  // that carries something is never answered "try again" (503, 500) on a
  // run again: it gets the reply it holds.
  std::string Carried;

  void SetHeader(std::string name, std::string value) { Headers.emplace_back(std::move(name), std::move(value)); }
};

struct HttpServerOptions {
  std::string Host = "127.0.0.1";
  int Port = 0;                // 0: any free port
  std::string TLSCertPEM;      // both or neither: HTTPS
  std::string TLSKeyPEM;
  unsigned Threads = 4;        // event loops, each serving its share of connections
  unsigned MaxConnections = 20000;
  unsigned MaxConnectionsPerAddress = 500;
  // Which connections count against one budget of MaxConnectionsPerAddress:
  // a key for a peer's address, or none for a peer that is not limited.
  std::function<std::optional<std::string>(const std::string& address)> AddressKey;
  unsigned IdleTimeoutSeconds = 10;  // a connection without traffic this long is closed
  // A request's line and headers must have arrived this long after its
  // connection was accepted, or after the previous reply on it: a client
  // that drips them in, a line within each idle timeout, would otherwise
  // hold its connection for ever.
  std::chrono::seconds HeadersDeadline{10};
  // A request's body must have arrived this long after its headers: a
  // client that drips it in holds no memory for long.
  std::chrono::seconds BodyDeadline{15};
  size_t MaxBody = 64 * 1024;
  // Which requests may wait in their handler: they are handed to Workers
  // threads, their connections suspended until the reply is ready. None
  // when unset.
  std::function<bool(const HttpRequest&)> Waits;
  unsigned Workers = 4;
  // A request handed to the workers that waited this long for one is
  // answered 503 instead.
  std::chrono::milliseconds WorkerWait{5000};
  // Runs on every reply to a request before it is sent, the server's own
  // refusals (413) and the Admit's included: headers that every reply on a
  // path carries.
  std::function<void(const HttpRequest&, HttpResponse&)> Finish;
};

class HttpServer {
 public:
  // Looks at a request before its body is read: a reply here is sent as it
  // is and ends the connection; nothing lets the request go on.
  using Admit = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  // Answers a whole request. Runs on the server's threads, concurrently: on
  // an event loop, where it must not block, or on a worker for a request
  // the options' Waits names.
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  // Binds and listens; connections wait until Serve.
  static Result<std::unique_ptr<HttpServer>> Bind(const HttpServerOptions& options, Admit admit, Handler handler);
  // Serves until destruction.
  Status Serve();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // Open connections of an address key (as HttpServerOptions::AddressKey
  // makes them).
  unsigned OpenConnections(const std::string& key);
  // News for the requests held under `key`: each runs its handler again.
  // Also reaches a request whose handler is running now and then holds it.
  // Any thread; does not block.
  void Wake(const std::string& key);
  // The same for every request held.
  void WakeAll();
  // Requests held now.
  size_t Held();

 private:
  using Clock = std::chrono::steady_clock;
  // A connection from its start to its close.
  struct Open {
    std::optional<std::string> Key;  // its address key, when its address's connections are counted
    int FD = -1;                     // its socket: the daemon closes it only after telling us it closed
    std::optional<Clock::time_point> HeadersDue;  // while it waits for a request's line and headers
  };

  // A held request: its connection stays suspended, its reply in its
  // exchange, until its key is woken or its time is up.
  struct HeldRequest {
    MHD_Connection* Conn;
    void* Exchange;  // HttpServerCallbacks::Exchange, in the .cpp
    std::string Key;
  };
  HttpServer(HttpServerOptions options, Admit admit, Handler handler);
  friend struct HttpServerCallbacks;  // libmicrohttpd's callbacks, in the .cpp
  // Ends the connections whose headers are overdue (their event loop then
  // finds them closed, and closes them); runs on deadlines_.
  void CloseOverdue(Clock::time_point now);
  // Hands a task to the workers; false once they are stopping.
  bool Hand(std::function<void()> task);
  // A request whose handler ran at `ran` and asked to hold its reply
  // (kept in the exchange) under `key` until `until`: true when it is held,
  // or run again at once for news that came while it ran; false when the
  // reply is to go out now (its time is up, or the server is stopping).
  bool Park(MHD_Connection* c, void* exchange, const std::string& key, Clock::time_point until, Clock::time_point ran);
  // Sends the replies of held requests whose time is up; runs on deadlines_.
  void ReleaseDue(Clock::time_point now);
  // Runs the handlers of held requests again (they were woken).
  void RunAgain(const std::vector<HeldRequest>& woken);
  // Whether a connection's client has closed it (a held request's: the
  // server reads nothing from a suspended connection).
  bool ClientGone(MHD_Connection* c);
  // A worker: runs tasks until the workers stop and none is left.
  void Work();

  const HttpServerOptions options_;
  const Admit admit_;
  const Handler handler_;
  int port_ = 0;
  int listenFD_ = -1;             // ours; the daemon serves on a duplicate of its own
  MHD_Daemon* daemon_ = nullptr;  // owns the serving threads; stopped (and joined) in the destructor
  // Guards connections_ and open_: the serving threads open, serve and
  // close connections, the deadline thread ends overdue ones.
  std::mutex connectionsMu_;
  std::map<std::string, unsigned> connections_;     // open connections per address key
  std::unordered_map<MHD_Connection*, Open> open_;  // every open connection
  ScopePtr life_ = Scope::Root();  // ends deadlines_ in the destructor
  std::thread deadlines_;          // from Serve: checks the headers' deadlines
  // Guards tasks_ and stopping_: the event loops hand requests that wait to
  // the workers. Every task handed is run, also when stopping: each one
  // resumes a suspended connection, and the daemon stops only once none is.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // from Serve; joined in the destructor before the daemon stops
  // Guards held_, heldByKey_, woken_ and holding_: workers hold requests,
  // Wake (any thread) and the deadline thread release them. Never held
  // while a connection is resumed or a task is handed.
  std::mutex heldMu_;
  std::multimap<Clock::time_point, HeldRequest> held_;  // by the time its reply goes out anyway
  std::unordered_multimap<std::string, std::multimap<Clock::time_point, HeldRequest>::iterator> heldByKey_;
  // When each key was last woken, for a handler that was running then: its
  // request is run again rather than held. Kept a few seconds.
  std::unordered_map<std::string, Clock::time_point> woken_;
  bool holding_ = true;  // false once stopping: replies go out at once
};

}  // namespace ottersend::service
