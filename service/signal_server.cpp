#include "service/signal_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "build_config.h"
#include "service/assets.h"
#include "service/host_key.h"
#include "types/offer.h"
#include "types/signaling_message.h"

namespace ottersend::service {
namespace {

using types::SignalingMessage;

void JsonReply(HttpResponse& res, int status, const Json& body) {
  res.Status = status;
  res.Body = DumpCompact(body);
  res.ContentType = "application/json";
}

void ErrorReply(HttpResponse& res, int status, const std::string& message);

// The database could not answer (it is restarting, or unreachable): the
// client asks again shortly, and nothing is taken for gone meanwhile.
void Unavailable(HttpResponse& res) {
  res.SetHeader("Retry-After", "2");
  ErrorReply(res, 503, "the service's database is unavailable, try again shortly");
}

void ErrorReply(HttpResponse& res, int status, const std::string& message) {
  JsonReply(res, status, Json{{"error", message}});
}

const char* SenderStateName(Relay::SenderState s) {
  switch (s) {
    case Relay::SenderState::Waiting: return "online";
    case Relay::SenderState::Busy: return "busy";
    case Relay::SenderState::Offline: return "offline";
  }
  return "offline";
}

// Whether an ID has the form of the app's share IDs (UUIDs, or the shorter
// test forms) and of client IDs (hex): letters, digits, "-" and "_". One of
// any other form names nothing, and is not looked up.
bool PlainID(const std::string& id) {
  return !id.empty() && id.size() <= ServiceLimits::kMaxIDBytes &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}
const std::string kInvalidID =
    "invalid transferID: up to " + std::to_string(ServiceLimits::kMaxIDBytes) + " letters, digits, - and _";

// What is wrong with a registration's metadata, or empty (its ID is
// checked with every message).
std::string InvalidRegistration(const types::MetaData& meta, Time now) {
  if (meta.HostID.size() > ServiceLimits::kMaxHostIDBytes) return "invalid hostID: too long";
  if (meta.FileSize < 0) return "invalid fileSize: negative";
  if (meta.FileName.size() > ServiceLimits::kMaxFileNameBytes) return "invalid fileName: too long";
  if (meta.TimeOutUTC <= now) return "share is already expired";
  if (meta.TimeOutUTC > now.Add(std::chrono::hours(72) + ServiceLimits::kExpirySlack))
    return "invalid timeOutUTC: a share lives at most 72 hours";
  return "";
}

// The rate limits' key of an address: an IPv4 address as it is, an IPv6
// address by its /64 (one household or machine has a whole /64). None for
// anything that is not an address.
std::optional<std::string> AddressKey(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  std::memset(v6.s6_addr + 8, 0, 8);
  char out[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

// The address tags a host names in "X-Ottersend-Full-From" (comma
// separated); anything that is not a tag is passed over.
std::vector<std::string> FullAddresses(std::string_view header) {
  std::vector<std::string> tags;
  while (!header.empty() && tags.size() < Relay::kMaxFullAddresses) {
    auto comma = header.find(',');
    std::string_view tag = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    if (tag.size() == 16 && tag.find_first_not_of("0123456789abcdef") == std::string_view::npos) tags.emplace_back(tag);
  }
  return tags;
}

// What a waiting request waits for: an offer for a share, an answer for a
// receiver.
std::string OfferKey(const std::string& transferID) { return "offer:" + transferID; }
std::string AnswerKey(const std::string& clientID) { return "answer:" + clientID; }

}  // namespace

// As many workers as event loops, up to a few: several instances on many
// cores must stay within the database's own limit on connections.
unsigned SignalServer::DatabaseWorkers(unsigned threads) { return std::clamp(threads, 1u, 15u); }

Result<std::unique_ptr<SignalServer>> SignalServer::Create(ServerOptions options, Logger log) {
  if (options.TLSCertFile.empty() != options.TLSKeyFile.empty())
    return Error("TLS needs both a certificate and a key");
  std::string cert, key;
  if (!options.TLSCertFile.empty()) {
    auto c = ReadFile(options.TLSCertFile);
    auto k = ReadFile(options.TLSKeyFile);
    if (!c || !k)
      return Error("failed to load the TLS certificate " + options.TLSCertFile + " or its key " + options.TLSKeyFile);
    cert = std::move(*c);
    key = std::move(*k);
  }
  // A database connection for each worker, one for the sweeper and one for
  // the relay's own writer of presences (PostgreSQL).
  auto storage = OpenStorage(options.DBPath, log, static_cast<int>(DatabaseWorkers(options.Threads) + 2),
                             options.RelayTimes);
  if (!storage) return wrap("failed to open share database", storage.error());
  return std::unique_ptr<SignalServer>(
      new SignalServer(std::move(options), std::move(log), std::move(*storage), std::move(cert), std::move(key)));
}

SignalServer::SignalServer(ServerOptions options, Logger log, Storage storage, std::string tlsCert,
                           std::string tlsKey)
    : options_(std::move(options)),
      log_(std::move(log)),
      store_(std::move(storage.Shares)),
      relay_(std::move(storage.Waiting)),
      tlsCert_(std::move(tlsCert)),
      tlsKey_(std::move(tlsKey)) {
  relay_->Tell({[this](const std::string& transferID) { Wake(OfferKey(transferID)); },
                [this](const std::string& clientID) { Wake(AnswerKey(clientID)); }, [this] { WakeAll(); }});
}

SignalServer::~SignalServer() {
  Stop();
  // The relay's listener may still hear news until the relay goes, after
  // this object's members: it tells nobody from here on.
  relay_->Tell({});
}

std::string SignalServer::url() const {
  if (!options_.PublicURL.empty()) return options_.PublicURL;
  return (options_.TLSCertFile.empty() ? "http://" : "https://") + options_.Host + ":" + std::to_string(port_);
}

Status SignalServer::Start() {
  if (http_) return Error("the service is already started");
  HttpServerOptions o;
  o.Host = options_.Host;
  o.Port = options_.Port;
  o.TLSCertPEM = tlsCert_;
  o.TLSKeyPEM = tlsKey_;
  o.Threads = options_.Threads;
  o.MaxConnections = options_.MaxConnections;
  o.MaxConnectionsPerAddress = ServiceLimits::kMaxConnectionsPerAddress;
  // Counted as the rate limits count (IPv6 by its /64); a trusted proxy's
  // own connections carry everyone's requests and are not limited.
  o.AddressKey = [this](const std::string& address) -> std::optional<std::string> {
    if (options_.Proxies.Contains(address)) return std::nullopt;
    return AddressKey(address).value_or(address);
  };
  o.Finish = &SignalServer::Finish;
  // A client that sends or reads this slowly, or keeps an idle connection
  // this long, loses it.
  o.IdleTimeoutSeconds = ServiceLimits::kIOTimeoutSeconds;
  o.HeadersDeadline = options_.HeadersDeadline;
  o.MaxBody = options_.MaxBody;
  // Requests that read or write the shares or the waiting receivers may
  // wait for the database: workers answer them, one for each of their
  // connections to it. The event loops answer the rest (the page, its
  // assets, the update record: what a load balancer's health check asks)
  // without ever waiting behind the database.
  o.Waits = [](const HttpRequest& req) {
    std::string part;
    const Route* route = FindRoute(req.Path, part);
    return route && route->Data == Uses::kDatabase && req.Method != "OPTIONS";
  };
  o.Workers = DatabaseWorkers(options_.Threads);
  auto http = HttpServer::Bind(
      o, [this](const HttpRequest& req) { return Admit(req); },
      [this](const HttpRequest& req, HttpResponse& res) { Handle(req, res); });
  if (!http) return http.error();
  // The port is known before the first request is served (links name it).
  port_ = (*http)->port();
  {
    std::lock_guard lk(wakeMu_);
    newsTo_ = http->get();
  }
  if (auto st = (*http)->Serve(); !st) {
    std::lock_guard lk(wakeMu_);
    newsTo_ = nullptr;
    return st;
  }
  http_ = std::move(*http);
  sweeper_ = std::thread([this] {
    while (life_->Sleep(std::chrono::seconds(10))) {
      int gone = store_->RemoveExpired(Time::Now());
      if (gone > 0) log_.Info("expired shares removed", {{"count", gone}});
      int unpolled = store_->WithdrawUnpolled(Time::Now().Add(-options_.UnpolledShareGone));
      if (unpolled > 0) log_.Info("unpolled shares withdrawn", {{"count", unpolled}});
      hostShares_.Sweep(ShareCache::Clock::now(), gone > 0 || unpolled > 0);
      relay_->Sweep(Relay::Clock::now());
      for (RateLimit* l : {&hostLimit_, &initLimit_, &offerLimit_, &pageLimit_}) l->Sweep(RateLimit::Clock::now());
    }
  });
  log_.Info("signaling service listening", {{"url", url()}});
  return Ok();
}

unsigned SignalServer::OpenConnections(const std::string& address) {
  auto key = AddressKey(address);
  return http_ && key ? http_->OpenConnections(*key) : 0;
}

size_t SignalServer::HeldRequests() {
  std::lock_guard lk(wakeMu_);
  return newsTo_ ? newsTo_->Held() : 0;
}

void SignalServer::Wake(const std::string& key) {
  std::lock_guard lk(wakeMu_);
  if (newsTo_) newsTo_->Wake(key);
}

void SignalServer::WakeAll() {
  std::lock_guard lk(wakeMu_);
  if (newsTo_) newsTo_->WakeAll();
}

std::chrono::milliseconds SignalServer::WaitOf(const HttpRequest& req) {
  const std::string text = req.Argument("wait");
  int seconds = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || seconds <= 0 || !relay_->Hears())
    return std::chrono::milliseconds::zero();
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), ServiceLimits::kMaxWait);
}

void SignalServer::Stop() {
  life_->Cancel();
  {
    std::lock_guard lk(wakeMu_);
    newsTo_ = nullptr;
  }
  http_.reset();  // joins the server's threads: no handler runs after this
  if (sweeper_.joinable()) sweeper_.join();
}

// Every route of the service: admission (method and rate limit, before the
// body is read) and dispatch read the same table.
const SignalServer::Route* SignalServer::FindRoute(const std::string& path, std::string& part) {
  // The receivers' API answers any origin: the download page may be a copy
  // served from another site. The hosts' endpoint does not; its callers are
  // apps, not pages.
  static const Route kRoutes[] = {
      {Method::kPost, Match::kExact, "/sender", "", Limit::kHost, &SignalServer::HandleSender, Origins::kSame,
       Uses::kDatabase},
      {Method::kPost, Match::kExact, "/api/offer", "", Limit::kOffer, &SignalServer::HandleOffer, Origins::kAny,
       Uses::kDatabase},
      {Method::kPost, Match::kSegment, "/api/offer/", "/withdraw", Limit::kPage, &SignalServer::HandleWithdraw,
       Origins::kAny, Uses::kDatabase},
      {Method::kGet, Match::kSegment, "/api/shares/", "", Limit::kPage, &SignalServer::HandleShare, Origins::kAny,
       Uses::kDatabase},
      {Method::kGet, Match::kSegment, "/api/answer/", "", Limit::kPage, &SignalServer::HandleAnswer, Origins::kAny,
       Uses::kDatabase},
      {Method::kGet, Match::kSegment, "/dl/", "", Limit::kPage, &SignalServer::HandlePage, Origins::kSame,
       Uses::kMemory},
      {Method::kGet, Match::kRest, "/assets/", "", Limit::kPage, &SignalServer::HandleAsset, Origins::kSame,
       Uses::kMemory},
      {Method::kGet, Match::kExact, "/sw.js", "", Limit::kPage, &SignalServer::HandleWorker, Origins::kSame,
       Uses::kMemory},
      {Method::kGet, Match::kExact, "/appversion", "", Limit::kPage, &SignalServer::HandleAppVersion,
       Origins::kSame, Uses::kMemory},
  };
  for (const Route& r : kRoutes) {
    if (r.How == Match::kExact) {
      if (path != r.Prefix) continue;
      part.clear();
      return &r;
    }
    if (path.size() <= r.Prefix.size() + r.Suffix.size() || !path.starts_with(r.Prefix) || !path.ends_with(r.Suffix))
      continue;
    part = path.substr(r.Prefix.size(), path.size() - r.Prefix.size() - r.Suffix.size());
    if (r.How == Match::kSegment && part.find('/') != std::string::npos) continue;
    return &r;
  }
  return nullptr;
}

bool SignalServer::Route::Allows(const std::string& method) const {
  if (method == "OPTIONS") return From == Origins::kAny;
  return Verb == Method::kPost ? method == "POST" : method == "GET" || method == "HEAD";
}

const char* SignalServer::Route::AllowHeader() const {
  if (From == Origins::kAny) return Verb == Method::kPost ? "POST, OPTIONS" : "GET, HEAD, OPTIONS";
  return Verb == Method::kPost ? "POST" : "GET, HEAD";
}

void SignalServer::Handle(const HttpRequest& req, HttpResponse& res) {
  std::string part;
  const Route* route = FindRoute(req.Path, part);
  if (route && req.Method == "OPTIONS" && route->Allows(req.Method))
    HandlePreflight(req, part, res);
  else if (route && route->Allows(req.Method))
    (this->*route->Run)(req, part, res);
  else
    ErrorReply(res, 404, "not found");
  log_.Debug("request", {{"method", req.Method}, {"path", req.Path}, {"status", res.Status}});
}

// What a page of another origin may send: the API's methods, and a JSON
// body (a Content-Type other than a form's needs asking first). Browsers
// keep the answer for 10 minutes instead of asking before every offer.
void SignalServer::HandlePreflight(const HttpRequest&, const std::string&, HttpResponse& res) {
  res.Status = 204;
  res.SetHeader("Access-Control-Allow-Methods", "GET, POST");
  res.SetHeader("Access-Control-Allow-Headers", "Content-Type");
  res.SetHeader("Access-Control-Max-Age", "600");
}

// Any origin, never with credentials: "*" makes browsers send no cookies
// or authorization along, and the API needs none. A page of another origin
// may read Retry-After, to wait as the service asks.
void SignalServer::Finish(const HttpRequest& req, HttpResponse& res) {
  std::string part;
  const Route* route = FindRoute(req.Path, part);
  if (!route || route->From != Origins::kAny) return;
  res.SetHeader("Access-Control-Allow-Origin", "*");
  res.SetHeader("Access-Control-Expose-Headers", "Retry-After");
}

// The receiver's page withdraws its offer when it closes or gives up (sent
// as a beacon, so a POST).
void SignalServer::HandleWithdraw(const HttpRequest&, const std::string& client, HttpResponse& res) {
  auto withdrawn = PlainID(client) ? relay_->Withdraw(client) : Result<bool>(false);
  if (!withdrawn) {
    Unavailable(res);
  } else if (!*withdrawn) {
    ErrorReply(res, 404, "unknown or expired receiver");
  } else {
    log_.Info("offer withdrawn", {{"client", client}});
    res.Status = 204;
  }
}

void SignalServer::HandlePage(const HttpRequest&, const std::string&, HttpResponse& res) {
  const Asset* page = FindAsset("/index.html");
  res.SetHeader("Cache-Control", "no-store");
  // Scripts only from here; 'wasm-unsafe-eval' lets them compile the
  // page's WebAssembly hash, and nothing else.
  res.SetHeader("Content-Security-Policy",
                "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
                "script-src 'self' 'wasm-unsafe-eval'");
  res.Body.assign(page->Data, page->Size);
  res.ContentType = page->ContentType;
}

void SignalServer::HandleAsset(const HttpRequest&, const std::string& name, HttpResponse& res) {
  const Asset* a = FindAsset("/" + name);
  if (!a) return ErrorReply(res, 404, "not found");
  res.Body.assign(a->Data, a->Size);
  res.ContentType = a->ContentType;
}

// The download page's service worker, served from the root so that it may
// answer the page's download requests.
void SignalServer::HandleWorker(const HttpRequest&, const std::string&, HttpResponse& res) {
  const Asset* worker = FindAsset("/stream-worker.js");
  res.SetHeader("Cache-Control", "no-cache");
  res.Body.assign(worker->Data, worker->Size);
  res.ContentType = worker->ContentType;
}

void SignalServer::HandleShare(const HttpRequest&, const std::string& id, HttpResponse& res) {
  if (!PlainID(id)) return ErrorReply(res, 404, "unknown or expired share");
  auto found = store_->Get(id, Time::Now());
  if (!found) return Unavailable(res);
  const auto& share = *found;
  if (!share) return ErrorReply(res, 404, "unknown or expired share");
  Json j = Json::object();
  j["transferID"] = share->ID;
  j["fileName"] = share->Meta.FileName;
  j["fileSize"] = share->Meta.FileSize;
  j["expiresUTC"] = share->Meta.TimeOutUTC.Format();
  auto sender = relay_->Sender(share->ID, Relay::Clock::now());
  if (!sender) return Unavailable(res);
  j["sender"] = SenderStateName(*sender);
  j["iceServers"] = options_.ICEServers;
  j["iceTransportPolicy"] = options_.ICERelayOnly ? "relay" : "all";
  if (share->Meta.TakesMediaSections) j["takesMediaSections"] = true;
  JsonReply(res, 200, j);
}

void SignalServer::HandleAnswer(const HttpRequest& req, const std::string& client, HttpResponse& res) {
  if (!PlainID(client)) return ErrorReply(res, 404, "unknown or expired receiver");
  auto answer = relay_->GetAnswer(client, Relay::Clock::now());
  switch (answer.State) {
    case Relay::AnswerState::Unknown: return ErrorReply(res, 404, "unknown or expired receiver");
    case Relay::AnswerState::Unavailable: return Unavailable(res);
    case Relay::AnswerState::Pending:
      // Asked to, it waits for the answer (asked again when it comes); a
      // page whose sender is offline hears so at once.
      if (answer.Sender != Relay::SenderState::Offline) res.Hold = WaitOf(req);
      res.HoldKey = AnswerKey(client);
      return JsonReply(res, 202, Json{{"status", "pending"}, {"sender", SenderStateName(answer.Sender)}});
    case Relay::AnswerState::Ready: return JsonReply(res, 200, Json{{"type", "answer"}, {"sdp", answer.SDP}});
  }
}

void SignalServer::HandleAppVersion(const HttpRequest& req, const std::string&, HttpResponse& res) {
  // Built from the request's host behind a proxy: never kept by a cache.
  res.SetHeader("Cache-Control", "no-store");
  if (!options_.AppVersionFile.empty()) {
    auto text = ReadFile(options_.AppVersionFile);
    if (!text) return ErrorReply(res, 500, "update record unavailable");
    res.Status = 200;
    res.Body = std::move(*text);
    res.ContentType = "application/json";
    return;
  }
  Json j = Json::object();
  j["appVersion"] = build::kVersion;
  j["appReleaseDate"] = build::kVersionDate;
  j["appDownloadURL"] = BaseURL(req) + "/";
  j["appTextURL"] = BaseURL(req) + "/";
  JsonReply(res, 200, j);
}

void SignalServer::HandleSender(const HttpRequest& req, const std::string&, HttpResponse& res) {
  auto msg = types::DecodeSignalingMessage(req.Body);
  if (!msg) return ErrorReply(res, 400, "invalid message: " + msg.error().text());
  if (msg->TransferID.empty()) return ErrorReply(res, 400, "missing transferID");
  const std::string& id = msg->TransferID;
  // A poll for an ID no share can have hears what a poll for an unknown
  // share hears.
  if (!PlainID(id)) return ErrorReply(res, msg->Type == "poll" ? 409 : 400, kInvalidID);
  Time now = Time::Now();

  if (msg->Type == "control") {
    auto meta = types::DecodeMetaData(msg->SDP);
    if (!meta) return ErrorReply(res, 400, "invalid metadata: " + meta.error().text());
    if (meta->HostID.empty()) return ErrorReply(res, 400, "missing hostID");
    if (msg->Command == types::kCommandInit) {
      if (auto invalid = InvalidRegistration(*meta, now); !invalid.empty()) return ErrorReply(res, 400, invalid);
    }
    // An ID stays its host's until the share would have expired, also once
    // it is withdrawn: a link holder cannot take it over.
    auto found = store_->Get(id, now);
    if (!found) return Unavailable(res);
    auto owner = store_->Owner(id, now);
    if (!owner) return Unavailable(res);
    const auto& existing = *found;
    if (*owner && !HostMatches(**owner, meta->HostID)) {
      log_.Warn("share owned by another host", {{"transferID", id}});
      return ErrorReply(res, 409, "share belongs to another host");
    }
    if (msg->Command == types::kCommandInit) {
      // Renewals (a host registers a share again after each download) are
      // not new registrations.
      const std::string address = ClientAddress(req);
      if (!existing && !initLimit_.Take(address, RateLimit::Clock::now()))
        return ErrorReply(res, 429, "too many registrations from this address, try again later");
      const std::string host = HostDigest(meta->HostID);
      if (!existing) {
        // Shares their hosts stopped polling do not count: registrations
        // nobody serves hold no room for long.
        auto live = store_->CountLive(host, address, now.Add(-options_.UnpolledShareGone));
        if (!live) return Unavailable(res);
        if (static_cast<size_t>(live->All) >= options_.MaxShares) return ErrorReply(res, 429, "too many shares");
        if (static_cast<size_t>(live->OfHost) >= ServiceLimits::kMaxSharesPerHost)
          return ErrorReply(res, 429, "too many shares of this host");
        if (static_cast<size_t>(live->OfAddress) >= options_.MaxSharesPerAddress)
          return ErrorReply(res, 429, "too many shares from this address");
      }
      // Only a digest of the host ID is kept, in the metadata not at all.
      types::MetaData stored = *meta;
      stored.HostID.clear();
      auto put = store_->Put({id, host, stored, address, now}, now);
      if (!put) {
        log_.Error("failed to store share", {{"transferID", id}, {"error", put.error()}});
        return Unavailable(res);
      }
      hostShares_.Forget(id);
      if (!*put) return ErrorReply(res, 409, "share belongs to another host");
      // The host is there: a receiver who comes before its first poll is
      // told it is online, not sent away. (A renewal comes from a host that
      // polls, and may be busy.)
      if (!existing) {
        if (auto seen = relay_->SenderPolled(id, false, {}, Relay::Clock::now()); !seen)
          log_.Warn("failed to note the sender's presence", {{"transferID", id}, {"error", seen.error()}});
      }
      log_.Info(existing ? "share renewed" : "share registered",
                {{"transferID", id}, {"file", meta->FileName}, {"size", meta->FileSize}});
      return JsonReply(res, 202, Json{{"status", "registered"}});
    }
    if (msg->Command == types::kCommandDelete) {
      if (existing) {
        if (auto st = store_->Remove(id); !st) {
          log_.Error("failed to withdraw share", {{"transferID", id}, {"error", st.error()}});
          return Unavailable(res);
        }
        hostShares_.Forget(id);
        relay_->Forget(id);
        log_.Info("share withdrawn", {{"transferID", id}});
      }
      return JsonReply(res, 202, Json{{"status", "withdrawn"}});
    }
    return ErrorReply(res, 400, "unknown command " + std::to_string(msg->Command));
  }

  if (msg->Type == "poll") {
    auto found = hostShares_.Get(id, now, ShareCache::Clock::now());
    if (!found) return Unavailable(res);
    const auto& share = *found;
    if (!share) return ErrorReply(res, 409, "unknown or withdrawn share");
    // A poll hands out receivers' offers: only the share's host gets them.
    // Anyone else hears what a host hears of a share it does not have.
    if (!FromHost(req, *share)) {
      log_.Debug("poll from another host refused", {{"transferID", id}});
      return ErrorReply(res, 409, "unknown or withdrawn share");
    }
    // A busy sender takes no receiver now: the offers wait, and their
    // receivers hear that the sender is busy rather than offline.
    const bool busy = req.Header("X-Ottersend-Busy") == "1";
    // Addresses that hold their share of the sender's slots: their
    // receivers come after everyone else's.
    const auto full = FullAddresses(req.Header("X-Ottersend-Full-From"));
    auto waiting = relay_->SenderPolled(id, busy, full, Relay::Clock::now());
    if (!waiting) return Unavailable(res);
    // The share is served: it keeps counting toward the limits. Recorded a
    // few times within the time it would take to stop counting, not at
    // every poll.
    if (now.Sub(share->Polled) >= options_.UnpolledShareGone / 5) {
      if (auto st = store_->Polled(id, now); !st) return Unavailable(res);
      hostShares_.Polled(id, now);
    }
    if (busy) {
      log_.Debug("sender busy", {{"transferID", id}, {"waiting", static_cast<int64_t>(waiting->All)},
                                 {"others", static_cast<int64_t>(waiting->Others)}});
      // Who waits: a sender whose receivers hardly move lets one of them go
      // to make room, and one address beyond its share gives a slot back to
      // the others.
      if (waiting->All > 0) res.SetHeader("X-Ottersend-Waiting", std::to_string(waiting->All));
      if (waiting->Others > 0) res.SetHeader("X-Ottersend-Waiting-Others", std::to_string(waiting->Others));
      res.Status = 202;
      return;
    }
    auto taken = relay_->TakeOffer(id, full, Relay::Clock::now());
    if (!taken) return Unavailable(res);
    const auto& offer = *taken;
    if (!offer) {
      // Asked to, it waits for an offer (polled again when one comes).
      res.Hold = WaitOf(req);
      res.HoldKey = OfferKey(id);
      res.Status = 202;
      return;
    }
    SignalingMessage out;
    out.ClientID = offer->ClientID;
    out.TransferID = id;
    out.Type = "offer";
    out.SDP = offer->SDP;
    out.From = offer->From;
    log_.Info("offer handed to host", {{"transferID", id}, {"client", offer->ClientID}});
    res.Status = 200;
    res.Body = types::Encode(out);
    res.ContentType = "application/json";
    return;
  }

  if (msg->Type == "answer") {
    if (msg->ClientID.empty() || msg->SDP.empty()) return ErrorReply(res, 400, "answer needs clientID and sdp");
    auto found = hostShares_.Get(id, now, ShareCache::Clock::now());
    if (!found) return Unavailable(res);
    if (const auto& share = *found; !share || !FromHost(req, *share)) {
      log_.Warn("answer from another host refused", {{"transferID", id}, {"client", msg->ClientID}});
      return ErrorReply(res, 403, "not the host of this share");
    }
    auto delivered = relay_->Answer(msg->ClientID, id, msg->SDP, Relay::Clock::now());
    if (!delivered) return Unavailable(res);
    if (!*delivered) return ErrorReply(res, 409, "no receiver waits for this answer");
    log_.Info("answer relayed", {{"transferID", id}, {"client", msg->ClientID}});
    return JsonReply(res, 202, Json{{"status", "delivered"}});
  }

  ErrorReply(res, 400, "unknown message type \"" + msg->Type + "\"");
}

std::string SignalServer::ClientAddress(const HttpRequest& req) const {
  // Only a proxy of the operator's list is believed: any other client
  // could name any address, and so escape its limits or take another's.
  if (options_.Proxies.Contains(req.RemoteAddress)) {
    // The proxy appends the address it saw to the last header: the last
    // entry is the one it vouches for (earlier ones may be made up).
    auto headers = req.HeaderValues("X-Forwarded-For");
    std::string chain = headers.empty() ? "" : headers.back();
    if (auto comma = chain.rfind(','); comma != std::string::npos) chain.erase(0, comma + 1);
    chain.erase(0, chain.find_first_not_of(" \t"));
    chain.erase(chain.find_last_not_of(" \t") + 1);
    if (auto key = AddressKey(chain)) return *key;
  }
  return AddressKey(req.RemoteAddress).value_or(req.RemoteAddress);
}

std::string SignalServer::BaseURL(const HttpRequest& req) const {
  if (!options_.PublicURL.empty() || !options_.Proxies.Contains(req.RemoteAddress)) return url();
  std::string proto = req.Header("X-Forwarded-Proto");
  std::string host = req.Header("X-Forwarded-Host");
  if (host.empty()) host = req.Header("Host");
  if ((proto != "http" && proto != "https") || host.empty() ||
      host.find_first_of("/\\ \t\"<>@?#") != std::string::npos)
    return url();
  return proto + "://" + host;
}

// Runs before the request's body is read; a request turned away here has
// its connection closed, since its unread body would otherwise be taken for
// the next request on it.
std::optional<HttpResponse> SignalServer::Admit(const HttpRequest& req) {
  auto refuse = [&](int status, const std::string& message) {
    HttpResponse res;
    ErrorReply(res, status, message);
    return res;
  };
  std::string part;
  const Route* route = FindRoute(req.Path, part);
  if (route && !route->Allows(req.Method)) {
    HttpResponse res = refuse(405, "method " + req.Method + " not allowed here");
    res.SetHeader("Allow", route->AllowHeader());
    return res;
  }
  // Paths of no route count as page requests: probing costs the same. So
  // does a preflight, which a browser sends once for many offers.
  RateLimit& limit = !route || route->Bucket == Limit::kPage || req.Method == "OPTIONS" ? pageLimit_
                     : route->Bucket == Limit::kHost                                    ? hostLimit_
                                                                                        : offerLimit_;
  if (!limit.Take(ClientAddress(req), RateLimit::Clock::now())) {
    HttpResponse res = refuse(429, "too many requests from this address, try again later");
    res.SetHeader("Retry-After", "1");
    return res;
  }
  return std::nullopt;
}

// Only the host that registered the share: a request without the header
// could come from anyone who has seen a link.
bool SignalServer::FromHost(const HttpRequest& req, const Share& share) const {
  auto host = RequestHost(req.Header("Authorization"));
  return host && HostMatches(share.HostID, *host);
}

void SignalServer::HandleOffer(const HttpRequest& req, const std::string&, HttpResponse& res) {
  // Run again once its answer came: the offer is queued already.
  if (!res.Carried.empty()) return OfferQueued(req, std::string(res.Carried), res);
  auto body = ParseJson(req.Body);
  if (!body) return ErrorReply(res, 400, "invalid JSON: " + body.error().text());
  std::string id, sdp;
  ObjectReader r(*body, "offer");
  r.Text("transferID", id);
  r.Text("sdp", sdp);
  if (!r.ok()) return ErrorReply(res, 400, r.status().error().text());
  if (id.empty() || sdp.empty()) return ErrorReply(res, 400, "offer needs transferID and sdp");
  if (!PlainID(id)) return ErrorReply(res, 404, "unknown or expired share");
  if (sdp.size() > ServiceLimits::kMaxOfferBytes)
    return ErrorReply(res, 413, "offer larger than " + std::to_string(ServiceLimits::kMaxOfferBytes) + " bytes");
  // Only an offer written anew from its checked fields is queued: a host of
  // any version is handed nothing its WebRTC stack could choke on.
  auto checked = types::RebuildOffer(sdp);
  if (!checked) return ErrorReply(res, 400, checked.error().text());
  sdp = checked->Relayed();
  auto found = store_->Get(id, Time::Now());
  if (!found) return Unavailable(res);
  if (!*found) return ErrorReply(res, 404, "unknown or expired share");
  // A host that did not say it answers audio or video sections refuses
  // such an offer: its receiver hears so now rather than waiting in vain.
  if (checked->Sections.size() > 1 && !(*found)->Meta.TakesMediaSections)
    return ErrorReply(res, 400, "invalid offer: the sender takes no audio or video sections");
  auto added = relay_->AddOffer(id, sdp, AddressTag((*found)->HostID, id, ClientAddress(req)), Relay::Clock::now());
  if (!added) return Unavailable(res);
  const auto& [queueing, client] = *added;
  if (queueing == Relay::Queueing::Full) return ErrorReply(res, 429, "too many receivers are waiting, try again later");
  if (queueing == Relay::Queueing::AddressFull) {
    // Its page tries again, and finds room once the sender has taken one.
    res.SetHeader("Retry-After", "1");
    return ErrorReply(res, 429, "too many receivers from this address are waiting for this share, try again later");
  }
  log_.Info("offer queued", {{"transferID", id}, {"client", client}});
  OfferQueued(req, client, res);
}

// The reply to a queued offer: the client ID it is known by and, asked to
// wait ("?wait=S"), the sender's answer once it comes. It waits while the
// sender takes receivers, as an ask for the answer does; the page of a busy
// or offline one hears at once, and asks for the answer as it would have.
// The answer is then a round trip sooner than by asking after the offer.
void SignalServer::OfferQueued(const HttpRequest& req, const std::string& client, HttpResponse& res) {
  Json reply{{"clientID", client}};
  res.Carried = client;
  if (auto hold = WaitOf(req); hold > std::chrono::milliseconds::zero()) {
    auto answer = relay_->GetAnswer(client, Relay::Clock::now());
    if (answer.State == Relay::AnswerState::Ready) {
      reply["sdp"] = answer.SDP;
    } else if (answer.State == Relay::AnswerState::Pending && answer.Sender == Relay::SenderState::Waiting) {
      res.Hold = hold;
      res.HoldKey = AnswerKey(client);
    }
  }
  JsonReply(res, 201, reply);
}

}  // namespace ottersend::service
