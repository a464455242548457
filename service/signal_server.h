// ottersend-signal: the development signaling service. It registers shares
// for their hosts, relays offers and answers between receivers' browsers and
// the hosts, serves the download page and the update record.
//
// Host side:     POST /sender            one SignalingMessage per request, with
//                                        "Authorization: Bearer <host ID>"
// Receiver side: GET  /dl/<id>           the download page
//                GET  /api/shares/<id>   public metadata of a live share
//                POST /api/offer         {"transferID","sdp"} -> {"clientID"}
//                GET  /api/answer/<cid>  200 answer, 202 pending, 404 unknown
//                A poll and an ask for an answer with "?wait=S" are
//                answered as soon as there is an offer or the answer, or
//                after S seconds (at most ServiceLimits::kMaxWait).
//                POST /api/offer/<cid>/withdraw
//                The /api/ routes answer any origin (a copy of the page
//                served from elsewhere), without credentials.
// Updates:       GET  /appversion        the update record
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/json.h"
#include "base/log.h"
#include "service/http_server.h"
#include "service/ice_servers.h"
#include "service/rate_limit.h"
#include "service/relay.h"
#include "service/share_cache.h"
#include "service/share_store.h"
#include "service/storage.h"
#include "service/trusted_proxies.h"

namespace ottersend::service {

// What the service accepts, and how much of it.
struct ServiceLimits {
  // What one client address may do (token buckets: per second, burst). A
  // host polls each of its shares every 2 seconds and registers a share
  // again after each download; a receiver's page asks for its answer twice a
  // second. One address may be a whole office behind its router.
  static constexpr double kHostRequestsPerSecond = 500, kHostRequestsBurst = 2000;  // POST /sender
  static constexpr double kInitsPerSecond = 5, kInitsBurst = 100;                     // registrations
  static constexpr double kOffersPerSecond = 2, kOffersBurst = 30;                    // receivers' offers
  static constexpr double kPageRequestsPerSecond = 100, kPageRequestsBurst = 400;     // everything else
  static constexpr size_t kMaxSharesPerHost = 1000;
  static constexpr size_t kMaxOfferBytes = 32 * 1024;
  static constexpr size_t kMaxIDBytes = 64;
  static constexpr size_t kMaxHostIDBytes = 128;
  static constexpr size_t kMaxFileNameBytes = 1024;
  // A share lives 72 hours; a registration may reach this much further (the
  // host's clock may run ahead).
  static constexpr auto kExpirySlack = std::chrono::minutes(10);
  static constexpr int kIOTimeoutSeconds = 10;  // a connection without traffic this long is closed
  // A request's line and headers are due this long after the connection
  // was accepted (or its previous reply sent), however steadily they drip.
  static constexpr auto kHeadersDeadline = std::chrono::seconds(10);
  // A share whose host has not polled it for this long (hosts poll every 2
  // seconds) has been given up: it stops counting toward the limits on
  // shares and the sweeper withdraws it. A host that comes back hears 409
  // and registers it again.
  static constexpr auto kUnpolledShareGone = std::chrono::minutes(5);
  // Open connections from one address (IPv6: one /64): a host keeps one or
  // a few, a receiver's browser a handful; an office behind one router has
  // hundreds of both.
  static constexpr unsigned kMaxConnectionsPerAddress = 500;
  // A host's poll and a receiver's ask for its answer may wait for news
  // (`?wait=S`, seconds) up to this long: well within the 8 s after which a
  // host that has not polled is called offline, and a receiver's page
  // hears how its sender is doing at least this often.
  static constexpr auto kMaxWait = std::chrono::seconds(5);
};

struct ServerOptions {
  std::string Host = "127.0.0.1";
  int Port = 8080;  // 0: any free port
  std::string PublicURL;  // base URL printed in logs; defaults to http://host:port
  std::string DBPath = "ottersend-signal.db";
  std::string AppVersionFile;  // empty: the built-in record
  Json ICEServers = DefaultICEServers();  // what the page's connection uses
  // Receivers connect through a TURN relay of ICEServers only, never
  // directly: their addresses stay hidden from senders, at the relay's cost.
  bool ICERelayOnly = false;
  // HTTPS: a PEM certificate (chain) and its private key; both or neither.
  std::string TLSCertFile, TLSKeyFile;
  // Behind reverse proxies: for a request from one of these, the client's
  // address is the last one of X-Forwarded-For and links use
  // X-Forwarded-Proto and -Host; their own connections are not limited per
  // address. Empty: every peer is taken for itself.
  TrustedProxies Proxies;
  // Open connections in all (each costs a socket and a few KiB, not a
  // thread: hosts keep theirs open between polls).
  unsigned MaxConnections = 20000;
  // The server's event loops, and as many workers for the requests that
  // use the database (at most 15).
  unsigned Threads = std::max(4u, std::thread::hardware_concurrency());
  size_t MaxShares = 10000;
  // Live shares registered from one client address (IPv6: one /64): the
  // hosts of an office behind its router, while a few addresses cannot
  // take the whole table.
  size_t MaxSharesPerAddress = 200;
  std::chrono::seconds HeadersDeadline = ServiceLimits::kHeadersDeadline;
  std::chrono::seconds UnpolledShareGone = ServiceLimits::kUnpolledShareGone;
  Relay::Times RelayTimes;  // how long offers and answers wait
  size_t MaxBody = 64 * 1024;  // an offer (at most 32 KiB of SDP) in its JSON
};

class SignalServer {
 public:
  static Result<std::unique_ptr<SignalServer>> Create(ServerOptions options, Logger log);
  ~SignalServer();

  // Binds and serves on threads of its own until Stop or destruction.
  Status Start();
  void Stop();
  int port() const { return port_; }
  // Connections open now from an address (counted as the per-address
  // budget counts them); 0 once stopped.
  unsigned OpenConnections(const std::string& address);
  // Polls and asks for answers held now, waiting for news; 0 once stopped.
  size_t HeldRequests();
  std::string url() const;

 private:
  SignalServer(ServerOptions options, Logger log, Storage storage, std::string tlsCert, std::string tlsKey);
  // One route: its method, how it matches a path, the rate limit its
  // requests count toward, and its handler, which gets the part of the
  // path the route leaves open (a share's or receiver's ID, an asset's name).
  enum class Method { kPost, kGet };  // kGet takes HEAD too
  enum class Origins { kSame, kAny };  // kAny: any page may call it (CORS), and OPTIONS asks how
  enum class Match { kExact, kSegment, kRest };  // the path; prefix, one segment, suffix; prefix and the rest
  enum class Limit { kHost, kOffer, kPage };
  enum class Uses { kMemory, kDatabase };  // kDatabase: its handler may wait for the database
  using Handler = void (SignalServer::*)(const HttpRequest& req, const std::string& part, HttpResponse& res);
  struct Route {
    Method Verb;
    Match How;
    std::string_view Prefix, Suffix;
    Limit Bucket;
    Handler Run;
    Origins From;
    Uses Data;
    bool Allows(const std::string& method) const;
    // The methods it allows, for a 405's Allow header.
    const char* AllowHeader() const;
  };
  // Workers that answer the requests that use the database (the server's
  // event loops answer the rest): one for each of its connections to it.
  static unsigned DatabaseWorkers(unsigned threads);
  // The route of `path`, with the part it leaves open; none for an unknown
  // path.
  static const Route* FindRoute(const std::string& path, std::string& part);

  // Runs a request's route; unknown paths get 404.
  void Handle(const HttpRequest& req, HttpResponse& res);
  // A browser's preflight before a cross-origin request.
  void HandlePreflight(const HttpRequest& req, const std::string&, HttpResponse& res);
  // Adds what every reply on a route that any origin may call carries,
  // the server's own refusals included.
  static void Finish(const HttpRequest& req, HttpResponse& res);
  void HandleSender(const HttpRequest& req, const std::string&, HttpResponse& res);
  void HandleOffer(const HttpRequest& req, const std::string&, HttpResponse& res);
  void OfferQueued(const HttpRequest& req, const std::string& client, HttpResponse& res);
  void HandleWithdraw(const HttpRequest& req, const std::string& client, HttpResponse& res);
  void HandleShare(const HttpRequest& req, const std::string& id, HttpResponse& res);
  void HandleAnswer(const HttpRequest& req, const std::string& client, HttpResponse& res);
  void HandlePage(const HttpRequest& req, const std::string& id, HttpResponse& res);
  void HandleAsset(const HttpRequest& req, const std::string& name, HttpResponse& res);
  void HandleWorker(const HttpRequest& req, const std::string&, HttpResponse& res);
  void HandleAppVersion(const HttpRequest& req, const std::string&, HttpResponse& res);
  // Lets requests waiting under `key` run again (the relay's news).
  void Wake(const std::string& key);
  // Lets every waiting request run again (news may have gone unheard).
  void WakeAll();
  // How long a request may wait for news ("?wait=S"), when the relay hears
  // all of it; zero otherwise.
  std::chrono::milliseconds WaitOf(const HttpRequest& req);
  // Whether a poll or answer for `share` comes from its host.
  bool FromHost(const HttpRequest& req, const Share& share) const;
  // The client's address, for the rate limits.
  std::string ClientAddress(const HttpRequest& req) const;
  // The base URL a client reached the service at.
  std::string BaseURL(const HttpRequest& req) const;
  // Before the body is read: 405 for a known path with another method, 429
  // beyond a rate limit.
  std::optional<HttpResponse> Admit(const HttpRequest& req);

  const ServerOptions options_;
  const Logger log_;
  std::unique_ptr<ShareStore> store_;
  std::unique_ptr<Relay> relay_;
  ShareCache hostShares_{*store_};  // what hosts' polls and answers look up
  RateLimit hostLimit_{ServiceLimits::kHostRequestsPerSecond, ServiceLimits::kHostRequestsBurst};
  RateLimit initLimit_{ServiceLimits::kInitsPerSecond, ServiceLimits::kInitsBurst};
  RateLimit offerLimit_{ServiceLimits::kOffersPerSecond, ServiceLimits::kOffersBurst};
  RateLimit pageLimit_{ServiceLimits::kPageRequestsPerSecond, ServiceLimits::kPageRequestsBurst};
  const std::string tlsCert_, tlsKey_;  // PEM texts, read at creation
  std::unique_ptr<HttpServer> http_;    // serving from Start to Stop; its threads call the handlers
  int port_ = 0;
  // Guards newsTo_: the relay's news (a request's thread, or the relay's
  // listener) reaches the server only while it serves.
  std::mutex wakeMu_;
  HttpServer* newsTo_ = nullptr;  // http_ while it serves: the server whose held requests news wakes

  ScopePtr life_ = Scope::Root();  // ends the sweeper on Stop
  std::thread sweeper_;            // drops expired and unpolled shares and stale offers
};

}  // namespace ottersend::service
