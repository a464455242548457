#include "service/signal_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "base/files.h"
#include "build_config.h"
#include "service/assets.h"
#include "service/host_key.h"
#include "types/signaling_message.h"

namespace ottersend::service {
namespace {

using types::SignalingMessage;

void JsonReply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(DumpCompact(body), "application/json");
}

void ErrorReply(httplib::Response& res, int status, const std::string& message) {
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

// What is wrong with a registration, or empty. IDs are the app's (UUIDs,
// or the shorter test forms): letters, digits, "-" and "_".
std::string InvalidRegistration(const std::string& id, const types::MetaData& meta, Time now) {
  auto plain = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
  };
  if (id.size() > ServiceLimits::kMaxIDBytes || !plain(id))
    return "invalid transferID: up to " + std::to_string(ServiceLimits::kMaxIDBytes) +
           " letters, digits, - and _";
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

// Loopback and private-network peers (where a reverse proxy runs).
bool IsLocalPeer(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, v6.s6_addr + 12, v4text, sizeof v4text);
    return IsLocalPeer(v4text);
  }
  return (v6.s6_addr[0] & 0xfe) == 0xfc;  // unique local fc00::/7
}

// A receiver's offer as browsers make it: SDP with a data-channel section,
// ICE credentials and a DTLS fingerprint. Anything else would only make the
// host fail to connect.
bool LooksLikeDataChannelOffer(const std::string& sdp) {
  auto hasLine = [&](std::string_view prefix) {
    for (size_t at = 0; at < sdp.size();) {
      size_t end = sdp.find('\n', at);
      if (std::string_view(sdp).substr(at, prefix.size()) == prefix) return true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return false;
  };
  return sdp.starts_with("v=0") && hasLine("m=application ") && hasLine("a=ice-ufrag:") && hasLine("a=fingerprint:");
}

}  // namespace

Result<std::unique_ptr<SignalServer>> SignalServer::Create(ServerOptions options, Logger log) {
  std::unique_ptr<httplib::Server> http;
  if (options.TLSCertFile.empty() != options.TLSKeyFile.empty())
    return Error("TLS needs both a certificate and a key");
  if (!options.TLSCertFile.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options.TLSCertFile.c_str(), options.TLSKeyFile.c_str());
    if (!tls->is_valid())
      return Error("failed to load the TLS certificate " + options.TLSCertFile + " or its key " + options.TLSKeyFile);
    http = std::move(tls);
  } else {
    http = std::make_unique<httplib::Server>();
  }
  auto store = ShareStore::Open(options.DBPath);
  if (!store) return wrap("failed to open share database", store.error());
  return std::unique_ptr<SignalServer>(
      new SignalServer(std::move(options), std::move(log), std::move(*store), std::move(http)));
}

SignalServer::SignalServer(ServerOptions options, Logger log, std::unique_ptr<ShareStore> store,
                           std::unique_ptr<httplib::Server> http)
    : options_(std::move(options)), log_(std::move(log)), store_(std::move(store)), http_(std::move(http)) {
  http_->set_payload_max_length(options_.MaxBody);
  // Hosts poll every share every couple of seconds: keep their connections.
  http_->set_keep_alive_max_count(10000);
  // The server gives each connection a worker for as long as it is kept
  // alive, and a host, every waiting receiver page and each browser's idle
  // sockets keep theirs: with the library's 8 workers a handful of receivers
  // left page loads queued for good. Enough workers for a group of receivers
  // of several shares, and idle connections let go after 3 seconds (a host
  // polling every 2 keeps its own).
  http_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http_->set_keep_alive_timeout(3);
  // A client that sends or reads this slowly loses its connection.
  http_->set_read_timeout(ServiceLimits::kIOTimeoutSeconds, 0);
  http_->set_write_timeout(ServiceLimits::kIOTimeoutSeconds, 0);
  http_->set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return Admit(req, res); });
  Routes();
}

SignalServer::~SignalServer() { Stop(); }

std::string SignalServer::url() const {
  if (!options_.PublicURL.empty()) return options_.PublicURL;
  return (options_.TLSCertFile.empty() ? "http://" : "https://") + options_.Host + ":" + std::to_string(port_);
}

Status SignalServer::Start() {
  if (listener_.joinable()) return Error("the service is already started");
  port_ = options_.Port == 0 ? http_->bind_to_any_port(options_.Host) : options_.Port;
  if (options_.Port != 0 && !http_->bind_to_port(options_.Host, options_.Port)) port_ = -1;
  if (port_ < 0) return Error("cannot listen on " + options_.Host + ":" + std::to_string(options_.Port));
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop that came before the listener runs would do nothing, and the
  // listener would then run for ever: Start returns once it runs.
  for (int i = 0; i < 5000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!http_->is_running()) {
    http_->stop();
    listener_.join();
    return Error("the service did not start listening on " + options_.Host + ":" + std::to_string(port_));
  }
  sweeper_ = std::thread([this] {
    while (life_->Sleep(std::chrono::seconds(10))) {
      int gone = store_->RemoveExpired(Time::Now());
      if (gone > 0) log_.Info("expired shares removed", {{"count", gone}});
      relay_.Sweep(Relay::Clock::now());
      for (RateLimit* l : {&hostLimit_, &initLimit_, &offerLimit_, &pageLimit_}) l->Sweep(RateLimit::Clock::now());
    }
  });
  log_.Info("signaling service listening", {{"url", url()}});
  return Ok();
}

void SignalServer::Stop() {
  life_->Cancel();
  http_->stop();
  if (listener_.joinable()) listener_.join();
  if (sweeper_.joinable()) sweeper_.join();
}

void SignalServer::Routes() {
  http_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Replies without a body of their own (e.g. an oversized request) still
    // carry a JSON error.
    if (res.body.empty() && res.status >= 400) {
      std::string message = res.status == 413   ? "request body too large"
                            : res.status == 404 ? "not found"
                                                : "request failed with status " + std::to_string(res.status);
      ErrorReply(res, res.status, message);
    }
  });
  http_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    log_.Debug("request", {{"method", req.method}, {"path", req.path}, {"status", res.status}});
  });

  http_->Post("/sender", [this](const httplib::Request& req, httplib::Response& res) { HandleSender(req, res); });
  http_->Post("/api/offer", [this](const httplib::Request& req, httplib::Response& res) { HandleOffer(req, res); });

  http_->Get(R"(/api/shares/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto share = store_->Get(req.matches[1], Time::Now());
    if (!share) return ErrorReply(res, 404, "unknown or expired share");
    Json j = Json::object();
    j["transferID"] = share->ID;
    j["fileName"] = share->Meta.FileName;
    j["fileSize"] = share->Meta.FileSize;
    j["expiresUTC"] = share->Meta.TimeOutUTC.Format();
    j["sender"] = SenderStateName(relay_.Sender(share->ID, Relay::Clock::now()));
    j["iceServers"] = options_.ICEServers;
    JsonReply(res, 200, j);
  });

  http_->Get(R"(/api/answer/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto [state, sdp] = relay_.GetAnswer(req.matches[1], Relay::Clock::now());
    switch (state) {
      case Relay::AnswerState::Unknown: return ErrorReply(res, 404, "unknown or expired receiver");
      case Relay::AnswerState::Pending: {
        std::string share = relay_.ShareOf(req.matches[1]);
        return JsonReply(res, 202,
                         Json{{"status", "pending"},
                              {"sender", SenderStateName(relay_.Sender(share, Relay::Clock::now()))}});
      }
      case Relay::AnswerState::Ready: return JsonReply(res, 200, Json{{"type", "answer"}, {"sdp", sdp}});
    }
  });

  // The receiver's page withdraws its offer when it closes or gives up
  // (sent as a beacon, so a POST).
  http_->Post(R"(/api/offer/([^/]+)/withdraw)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!relay_.Withdraw(req.matches[1])) return ErrorReply(res, 404, "unknown or expired receiver");
    log_.Info("offer withdrawn", {{"client", std::string(req.matches[1])}});
    res.status = 204;
  });

  http_->Get(R"(/dl/([^/]+))", [](const httplib::Request&, httplib::Response& res) {
    const Asset* page = FindAsset("/index.html");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
                   "script-src 'self'");
    res.set_content(std::string(page->Data, page->Size), page->ContentType);
  });

  http_->Get(R"(/assets/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    const Asset* a = FindAsset("/" + std::string(req.matches[1]));
    if (!a) return ErrorReply(res, 404, "not found");
    res.set_content(std::string(a->Data, a->Size), a->ContentType);
  });

  http_->Get("/appversion", [this](const httplib::Request& req, httplib::Response& res) {
    // Built from the request's host behind a proxy: never kept by a cache.
    res.set_header("Cache-Control", "no-store");
    if (!options_.AppVersionFile.empty()) {
      auto text = ReadFile(options_.AppVersionFile);
      if (!text) return ErrorReply(res, 500, "update record unavailable");
      res.status = 200;
      res.set_content(*text, "application/json");
      return;
    }
    Json j = Json::object();
    j["appVersion"] = build::kVersion;
    j["appReleaseDate"] = build::kVersionDate;
    j["appDownloadURL"] = BaseURL(req) + "/";
    j["appTextURL"] = BaseURL(req) + "/";
    JsonReply(res, 200, j);
  });
}

void SignalServer::HandleSender(const httplib::Request& req, httplib::Response& res) {
  auto msg = types::DecodeSignalingMessage(req.body);
  if (!msg) return ErrorReply(res, 400, "invalid message: " + msg.error().text());
  if (msg->TransferID.empty()) return ErrorReply(res, 400, "missing transferID");
  const std::string& id = msg->TransferID;
  Time now = Time::Now();

  if (msg->Type == "control") {
    auto meta = types::DecodeMetaData(msg->SDP);
    if (!meta) return ErrorReply(res, 400, "invalid metadata: " + meta.error().text());
    if (meta->HostID.empty()) return ErrorReply(res, 400, "missing hostID");
    // An ID stays its host's until the share would have expired, also once
    // it is withdrawn: a link holder cannot take it over.
    auto existing = store_->Get(id, now);
    if (auto owner = store_->Owner(id, now); owner && !HostMatches(*owner, meta->HostID)) {
      log_.Warn("share owned by another host", {{"transferID", id}});
      return ErrorReply(res, 409, "share belongs to another host");
    }
    if (msg->Command == types::kCommandInit) {
      // Renewals (a host registers a share again after each download) are
      // not new registrations.
      if (!existing && !initLimit_.Take(ClientAddress(req), RateLimit::Clock::now()))
        return ErrorReply(res, 429, "too many registrations from this address, try again later");
      if (auto invalid = InvalidRegistration(id, *meta, now); !invalid.empty()) return ErrorReply(res, 400, invalid);
      const std::string host = HostDigest(meta->HostID);
      if (!existing && static_cast<size_t>(store_->Count()) >= options_.MaxShares)
        return ErrorReply(res, 429, "too many shares");
      if (!existing && static_cast<size_t>(store_->CountOfHost(host)) >= ServiceLimits::kMaxSharesPerHost)
        return ErrorReply(res, 429, "too many shares of this host");
      // Only a digest of the host ID is kept, in the metadata not at all.
      types::MetaData stored = *meta;
      stored.HostID.clear();
      auto put = store_->Put({id, host, stored}, now);
      if (!put) return ErrorReply(res, 500, put.error().text());
      if (!*put) return ErrorReply(res, 409, "share belongs to another host");
      log_.Info(existing ? "share renewed" : "share registered",
                {{"transferID", id}, {"file", meta->FileName}, {"size", meta->FileSize}});
      return JsonReply(res, 202, Json{{"status", "registered"}});
    }
    if (msg->Command == types::kCommandDelete) {
      if (existing) {
        if (auto st = store_->Remove(id); !st) return ErrorReply(res, 500, st.error().text());
        relay_.Forget(id);
        log_.Info("share withdrawn", {{"transferID", id}});
      }
      return JsonReply(res, 202, Json{{"status", "withdrawn"}});
    }
    return ErrorReply(res, 400, "unknown command " + std::to_string(msg->Command));
  }

  if (msg->Type == "poll") {
    auto share = store_->Get(id, now);
    if (!share) return ErrorReply(res, 409, "unknown or withdrawn share");
    // A poll hands out receivers' offers: only the share's host gets them.
    // Anyone else hears what a host hears of a share it does not have.
    if (!FromHost(req, *share)) {
      log_.Debug("poll from another host refused", {{"transferID", id}});
      return ErrorReply(res, 409, "unknown or withdrawn share");
    }
    // A busy sender takes no receiver now: the offers wait, and their
    // receivers hear that the sender is busy rather than offline.
    const bool busy = req.get_header_value("X-Ottersend-Busy") == "1";
    relay_.SenderPolled(id, busy, Relay::Clock::now());
    if (busy) {
      log_.Debug("sender busy", {{"transferID", id}});
      res.status = 202;
      return;
    }
    auto offer = relay_.TakeOffer(id, Relay::Clock::now());
    if (!offer) {
      res.status = 202;
      return;
    }
    SignalingMessage out;
    out.ClientID = offer->ClientID;
    out.TransferID = id;
    out.Type = "offer";
    out.SDP = offer->SDP;
    log_.Info("offer handed to host", {{"transferID", id}, {"client", offer->ClientID}});
    res.status = 200;
    res.set_content(types::Encode(out), "application/json");
    return;
  }

  if (msg->Type == "answer") {
    if (msg->ClientID.empty() || msg->SDP.empty()) return ErrorReply(res, 400, "answer needs clientID and sdp");
    if (auto share = store_->Get(id, now); !share || !FromHost(req, *share)) {
      log_.Warn("answer from another host refused", {{"transferID", id}, {"client", msg->ClientID}});
      return ErrorReply(res, 403, "not the host of this share");
    }
    if (!relay_.Answer(msg->ClientID, id, msg->SDP, Relay::Clock::now()))
      return ErrorReply(res, 409, "no receiver waits for this answer");
    log_.Info("answer relayed", {{"transferID", id}, {"client", msg->ClientID}});
    return JsonReply(res, 202, Json{{"status", "delivered"}});
  }

  ErrorReply(res, 400, "unknown message type \"" + msg->Type + "\"");
}

std::string SignalServer::ClientAddress(const httplib::Request& req) const {
  // Only a proxy of this machine or of its private network is believed: a
  // client that reaches the port directly could name any address.
  if (options_.BehindProxy && IsLocalPeer(req.remote_addr)) {
    // The proxy appends the address it saw to the last header: the last
    // entry is the one it vouches for (earlier ones may be made up).
    size_t headers = req.get_header_value_count("X-Forwarded-For");
    std::string chain = headers ? req.get_header_value("X-Forwarded-For", headers - 1) : "";
    if (auto comma = chain.rfind(','); comma != std::string::npos) chain.erase(0, comma + 1);
    chain.erase(0, chain.find_first_not_of(" \t"));
    chain.erase(chain.find_last_not_of(" \t") + 1);
    if (auto key = AddressKey(chain)) return *key;
  }
  return AddressKey(req.remote_addr).value_or(req.remote_addr);
}

std::string SignalServer::BaseURL(const httplib::Request& req) const {
  if (!options_.PublicURL.empty() || !options_.BehindProxy) return url();
  if (!IsLocalPeer(req.remote_addr)) return url();
  std::string proto = req.get_header_value("X-Forwarded-Proto");
  std::string host = req.get_header_value("X-Forwarded-Host");
  if (host.empty()) host = req.get_header_value("Host");
  if ((proto != "http" && proto != "https") || host.empty() ||
      host.find_first_of("/\\ \t\"<>@?#") != std::string::npos)
    return url();
  return proto + "://" + host;
}

// Runs before the request's body is read: a request turned away here has
// its connection closed, since the unread body would otherwise be taken for
// the next request on it.
httplib::Server::HandlerResponse SignalServer::Admit(const httplib::Request& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  auto refuse = [&](int status, const std::string& message) {
    res.set_header("Connection", "close");
    ErrorReply(res, status, message);
    return HR::Handled;
  };
  const std::string& p = req.path;
  auto under = [&](std::string_view prefix) { return p.size() > prefix.size() && p.starts_with(prefix); };
  const bool post = p == "/sender" || p == "/api/offer" || (under("/api/offer/") && p.ends_with("/withdraw"));
  const bool get = !post && (under("/api/shares/") || under("/api/answer/") || under("/dl/") || under("/assets/") ||
                             p == "/appversion");
  if ((post && req.method != "POST") || (get && req.method != "GET" && req.method != "HEAD")) {
    res.set_header("Allow", post ? "POST" : "GET, HEAD");
    return refuse(405, "method " + req.method + " not allowed here");
  }
  RateLimit& limit = p == "/sender" ? hostLimit_ : p == "/api/offer" ? offerLimit_ : pageLimit_;
  if (!limit.Take(ClientAddress(req), RateLimit::Clock::now())) {
    res.set_header("Retry-After", "1");
    return refuse(429, "too many requests from this address, try again later");
  }
  return HR::Unhandled;
}

bool SignalServer::FromHost(const httplib::Request& req, const Share& share) const {
  auto host = RequestHost(req);
  return host ? HostMatches(share.HostID, *host) : options_.OpenPolls;
}

void SignalServer::HandleOffer(const httplib::Request& req, httplib::Response& res) {
  auto body = ParseJson(req.body);
  if (!body) return ErrorReply(res, 400, "invalid JSON: " + body.error().text());
  std::string id, sdp;
  ObjectReader r(*body, "offer");
  r.Text("transferID", id);
  r.Text("sdp", sdp);
  if (!r.ok()) return ErrorReply(res, 400, r.status().error().text());
  if (id.empty() || sdp.empty()) return ErrorReply(res, 400, "offer needs transferID and sdp");
  if (sdp.size() > ServiceLimits::kMaxOfferBytes)
    return ErrorReply(res, 413, "offer larger than " + std::to_string(ServiceLimits::kMaxOfferBytes) + " bytes");
  if (!LooksLikeDataChannelOffer(sdp)) return ErrorReply(res, 400, "not a WebRTC offer with a data channel");
  if (!store_->Get(id, Time::Now())) return ErrorReply(res, 404, "unknown or expired share");
  auto client = relay_.AddOffer(id, sdp, Relay::Clock::now());
  if (!client) return ErrorReply(res, 429, client.error().text());
  log_.Info("offer queued", {{"transferID", id}, {"client", *client}});
  JsonReply(res, 201, Json{{"clientID", *client}});
}

}  // namespace ottersend::service
