#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "service/assets.h"
#include "service/command_line.h"
#include "service/http_server.h"
#include "service/ice_servers.h"
#include "service/memory_relay.h"
#include "service/page_export.h"
#include "service/pg_pool.h"
#include "service/postgres_storage.h"
#include "service/signal_server.h"
#include "service/sql_share_store.h"
#include "service/sqlite_db.h"
#include "service/storage.h"
#include "service/trusted_proxies.h"
#include "support/log_capture.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"
#include "types/offer.h"
#include "types/signaling_message.h"

namespace ottersend::service {
namespace {

using types::MetaData;
using types::SignalingMessage;

// A browser's offer, in the form the service hands offers on: written anew
// from its checked fields.
constexpr const char* kOffer =
    "v=0\r\no=- 0 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host generation 0\r\n"
    "a=ice-ufrag:Xq3b\r\na=ice-pwd:4mXPyGgYB7rtPNpHjKmvXlPs\r\n"
    "a=fingerprint:sha-256 "
    "2E:8B:6E:4C:43:AE:35:8A:B8:5A:6A:4E:11:6F:6C:4E:0F:1A:59:A6:4A:56:1F:4C:0E:1B:57:7C:30:2B:21:10\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  return text.replace(text.find(what), what.size(), with);
}

// An offer just within the size limit with bare line feeds, which its
// rebuilt form (CRLF, and the lines a host needs) takes beyond the limit.
std::string GrowsWrittenAnew() {
  std::string sdp;
  for (char c : std::string(kOffer))
    if (c != '\r') sdp += c;
  int n = 1;
  // A candidate line of at most `length` bytes.
  auto candidate = [&](size_t length) {
    ++n;
    std::string line = "a=candidate:" + std::to_string(n) + " 1 udp 2122260223 127.0.0.1 " + std::to_string(40000 + n) + " typ host";
    while (line.size() + 14 < length) line += " generation 0";
    return line + "\n";
  };
  constexpr size_t kLine = 540;
  while (types::kMaxOfferBytes - sdp.size() >= 2 * kLine) sdp += candidate(kLine);
  const size_t half = (types::kMaxOfferBytes - sdp.size()) / 2;
  sdp += candidate(half);
  sdp += candidate(half);
  return sdp;
}

std::string OfferBody(const std::string& id, const std::string& sdp = kOffer) {
  return DumpCompact(Json{{"transferID", id}, {"sdp", sdp}});
}

// A raw TCP connection to the service from a chosen loopback address; -1 if
// it cannot be made.
int Connect(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Sends `request` on a new connection and reads until the service closes
// it or stops answering: the raw reply ("" when the connection is refused).
std::string RawExchange(int port, const std::string& request, const char* from = "127.0.0.1") {
  int fd = Connect(port, from);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  ::close(fd);
  return reply;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }

  void StartServer(std::string appversion = "", bool behindProxy = false) {
    StartServer([&](ServerOptions& o) {
      o.AppVersionFile = appversion;
      if (behindProxy) o.Proxies = LoopbackProxy();
    });
  }
  // The proxy of the tests' requests behind a proxy: this machine.
  static TrustedProxies LoopbackProxy() { return *TrustedProxies::Parse("127.0.0.1,::1"); }
  // A service with the options `change` makes.
  void StartServer(const std::function<void(ServerOptions&)>& change) {
    client.reset();
    server.reset();
    ServerOptions o;
    o.Port = 0;
    o.DBPath = dir / "shares.db";
    change(o);
    auto s = SignalServer::Create(o, log.logger());
    ASSERT_TRUE(s.ok()) << s.error().text();
    server = std::move(*s);
    ASSERT_TRUE(server->Start().ok());
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // The host of the tests' shares names itself on every request.
    client->set_default_headers({{"Authorization", "Bearer host-a"}});
  }

 public:
  // Messages of the tests' hosts, shared with the other fixtures.
  static std::string Control(const std::string& id, const std::string& host, int64_t command,
                             Time timeout = Time::Now().Add(std::chrono::hours(72))) {
    MetaData meta;
    meta.FileName = "a.txt";
    meta.FileSize = 42;
    meta.TimeOutUTC = timeout;
    meta.HostID = host;
    SignalingMessage m;
    m.TransferID = id;
    m.Type = "control";
    m.SDP = types::Encode(meta);
    m.Command = command;
    return types::Encode(m);
  }
  // A registration of `id` by host-a, changed by `change`.
  static std::string Init(const std::string& id, const std::function<void(MetaData&)>& change) {
    MetaData meta;
    meta.FileName = "a.txt";
    meta.FileSize = 42;
    meta.TimeOutUTC = Time::Now().Add(std::chrono::hours(72));
    meta.HostID = "host-a";
    change(meta);
    SignalingMessage m;
    m.TransferID = id;
    m.Type = "control";
    m.SDP = types::Encode(meta);
    m.Command = 10;
    return types::Encode(m);
  }
  static std::string Message(const std::string& type, const std::string& id, const std::string& client = "",
                             const std::string& sdp = "") {
    SignalingMessage m;
    m.ClientID = client;
    m.TransferID = id;
    m.Type = type;
    m.SDP = sdp;
    return types::Encode(m);
  }
 protected:
  httplib::Result Post(const std::string& path, const std::string& body) {
    return client->Post(path, body, "application/json");
  }
  int Status(const std::string& path, const std::string& body) { return Post(path, body)->status; }
  // Posts as a client at `address` (through a proxy's header; the service
  // runs behind a proxy).
  httplib::Result PostFrom(const std::string& address, const std::string& path, const std::string& body) {
    return client->Post(path, {{"X-Forwarded-For", address}}, body, "application/json");
  }

  testing::TempDir dir;
  testing::LogCapture log;
  std::unique_ptr<SignalServer> server;
  std::unique_ptr<httplib::Client> client;
};

// A host that answers offers with audio or video sections says so when it
// registers; the page learns it from the share's facts, and such an offer
// reaches the host with its sections (reduced to what the answer needs).
TEST_F(ServiceTest, MediaSectionsReachOnlyAHostThatTakesThem) {
  ASSERT_EQ(Status("/sender", Control("old", "host-a", 10)), 202);
  ASSERT_EQ(Status("/sender", Init("new", [](MetaData& m) { m.TakesMediaSections = true; })), 202);
  EXPECT_FALSE(ParseJson(client->Get("/api/shares/old")->body)->contains("takesMediaSections"));
  EXPECT_EQ((*ParseJson(client->Get("/api/shares/new")->body))["takesMediaSections"], true);

  std::string withVideo = kOffer;
  withVideo.insert(withVideo.find("m=application"),
                   "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=mid:v\r\na=recvonly\r\n"
                   "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=extmap:1 urn:x\r\n");
  auto refused = Post("/api/offer", OfferBody("old", withVideo));
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ((*ParseJson(refused->body))["error"], "invalid offer: the sender takes no audio or video sections");
  ASSERT_EQ(Post("/api/offer", OfferBody("new", withVideo))->status, 201);
  auto polled = Post("/sender", Message("poll", "new"));
  ASSERT_EQ(polled->status, 200);
  auto offer = types::DecodeSignalingMessage(polled->body);
  ASSERT_TRUE(offer.ok());
  auto rebuilt = types::RebuildOffer(offer->SDP);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
  ASSERT_EQ(rebuilt->Sections.size(), 2u);
  EXPECT_EQ(rebuilt->Sections[0].Kind, "video");
  EXPECT_EQ(rebuilt->Sections[0].Mid, "v");
  EXPECT_EQ(rebuilt->Sections[0].Codec, "VP8/90000");
  EXPECT_EQ(offer->SDP.find("extmap"), std::string::npos) << "nothing else of the section is passed on";
}

TEST_F(ServiceTest, OfferAndAnswerFlowBetweenReceiverAndHost) {
  ASSERT_EQ(Status("/sender", Control("s1", "host-a", 10)), 202);
  auto meta = client->Get("/api/shares/s1");
  ASSERT_EQ(meta->status, 200);
  auto j = *ParseJson(meta->body);
  EXPECT_EQ(j["fileName"], "a.txt");
  EXPECT_EQ(j["fileSize"], 42);
  EXPECT_EQ(j["iceServers"][0]["urls"].size(), 2u) << "two STUN servers by default";
  EXPECT_FALSE(j.contains("hostID"));
  EXPECT_EQ(j["sender"], "online") << "registering counts as presence, before the first poll";

  EXPECT_EQ(Status("/sender", Message("poll", "s1")), 202) << "no receiver yet";
  auto offered = Post("/api/offer", OfferBody("s1"));
  ASSERT_EQ(offered->status, 201);
  std::string clientID = (*ParseJson(offered->body))["clientID"];
  EXPECT_EQ(client->Get("/api/answer/" + clientID)->status, 202);

  auto polled = Post("/sender", Message("poll", "s1"));
  ASSERT_EQ(polled->status, 200);
  auto offer = types::DecodeSignalingMessage(polled->body);
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer->Type, "offer");
  EXPECT_EQ(offer->ClientID, clientID);
  EXPECT_EQ(offer->SDP, kOffer);
  EXPECT_EQ(Status("/sender", Message("poll", "s1")), 202) << "an offer is handed out once";

  EXPECT_EQ(Status("/sender", Message("answer", "other", clientID, "answer-sdp")), 403) << "answer for another share";
  EXPECT_EQ(Status("/sender", Message("answer", "s1", clientID, "answer-sdp")), 202);
  EXPECT_EQ(Status("/sender", Message("answer", "s1", clientID, "answer-sdp")), 202)
      << "the same answer again: a host that did not hear the reply sends it again";
  EXPECT_EQ(Status("/sender", Message("answer", "s1", clientID, "again")), 409);
  auto answer = client->Get("/api/answer/" + clientID);
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ((*ParseJson(answer->body))["sdp"], "answer-sdp");
  EXPECT_EQ(client->Get("/api/answer/unknown")->status, 404);
}

TEST_F(ServiceTest, OnlyTheRegisteringHostRenewsOrWithdraws) {
  ASSERT_EQ(Status("/sender", Control("s1", "host-a", 10)), 202);
  EXPECT_EQ(Status("/sender", Control("s1", "host-b", 10)), 409);
  EXPECT_EQ(Status("/sender", Control("s1", "host-b", 25)), 409);
  EXPECT_EQ(client->Get("/api/shares/s1")->status, 200);
  EXPECT_EQ(Status("/sender", Control("s1", "host-a", 10)), 202) << "renewal";
  ASSERT_EQ(Status("/api/offer", OfferBody("s1")), 201);
  ASSERT_EQ(Status("/sender", Control("s1", "host-a", 25)), 202);
  EXPECT_EQ(Status("/sender", Message("poll", "s1")), 409) << "withdrawn";
  EXPECT_EQ(client->Get("/api/shares/s1")->status, 404);
  EXPECT_EQ(Status("/api/offer", OfferBody("s1")), 404);
  EXPECT_EQ(Status("/sender", Message("poll", "never")), 409) << "unknown";
  EXPECT_EQ(Status("/sender", Control("never", "host-a", 25)), 202) << "nothing to withdraw";
}

TEST_F(ServiceTest, OnlyTheSharesHostPollsAndAnswersAndItsIDIsKeptAsADigest) {
  ASSERT_EQ(Status("/sender", Control("s1", "host-a", 10)), 202);
  auto offered = Post("/api/offer", OfferBody("s1"));
  ASSERT_EQ(offered->status, 201);
  std::string clientID = (*ParseJson(offered->body))["clientID"];

  // Someone who holds only the link, without the header (as senders of
  // earlier versions sent no header), with one that names no host, or
  // naming another host, gets no offer and cannot answer in the host's
  // place: a poll hears what a poll of an unknown share hears.
  for (const char* authorization : {"", "Bearer ", "Basic aG9zdC1h", "Bearer host-b"}) {
    SCOPED_TRACE(std::string("Authorization: ") + authorization);
    httplib::Client c("127.0.0.1", server->port());
    if (*authorization) c.set_default_headers({{"Authorization", authorization}});
    auto polled = c.Post("/sender", Message("poll", "s1"), "application/json");
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->status, 409);
    EXPECT_EQ((*ParseJson(polled->body))["error"], "unknown or withdrawn share");
    EXPECT_EQ(c.Post("/sender", Message("answer", "s1", clientID, "fake"), "application/json")->status, 403);
  }
  auto polled = Post("/sender", Message("poll", "s1"));
  ASSERT_EQ(polled->status, 200) << "the offer is still there for the host";
  EXPECT_EQ(Status("/sender", Message("answer", "s1", clientID, "answer-sdp")), 202);
  auto answer = client->Get("/api/answer/" + clientID);
  ASSERT_EQ(answer->status, 200);

  // The ID never reaches a receiver, and the database keeps only a digest.
  for (const std::string& body : {client->Get("/api/shares/s1")->body, answer->body})
    EXPECT_EQ(body.find("host-a"), std::string::npos) << body;
  server.reset();
  for (const char* file : {"shares.db", "shares.db-wal"})
    EXPECT_EQ(testing::TempDir::Read(dir / file).find("host-a"), std::string::npos) << file;

  // After a restart, the host is known by its digest alone: still only it
  // is served, and a poll without the header is not.
  StartServer();
  offered = Post("/api/offer", OfferBody("s1"));
  ASSERT_EQ(offered->status, 201);
  clientID = (*ParseJson(offered->body))["clientID"];
  httplib::Client old("127.0.0.1", server->port());
  EXPECT_EQ(old.Post("/sender", Message("poll", "s1"), "application/json")->status, 409);
  EXPECT_EQ(old.Post("/sender", Message("answer", "s1", clientID, "fake"), "application/json")->status, 403);
  EXPECT_EQ(Status("/sender", Message("poll", "s1")), 200);
}

TEST_F(ServiceTest, BadInputGetsJsonErrorAndChangesNothing) {
  ASSERT_EQ(Status("/sender", Control("s1", "host-a", 10)), 202);
  struct Case {
    std::string path, body;
    int status;
  };
  std::vector<Case> cases = {
      {"/sender", "{not json", 400},
      {"/sender", "[]", 400},
      {"/sender", Message("poll", ""), 400},
      {"/sender", Message("dance", "s1"), 400},
      {"/sender", Control("s1", "host-a", 11), 400},
      {"/sender", Control("s2", "", 10), 400},
      {"/sender", Control("s2", "host-a", 10, Time::Now().Add(-std::chrono::seconds(1))), 400},
      {"/sender", Message("control", "s2", "", "{\"filesize\":\"big\"}"), 400},
      {"/sender", Message("answer", "s1", "", ""), 400},
      {"/sender", Message("answer", "s1", "nobody", "sdp"), 409},
      {"/sender", std::string(300 * 1024, ' '), 413},
      {"/api/offer", "nope", 400},
      {"/api/offer", R"({"transferID":"s1"})", 400},
      {"/api/offer", R"({"transferID":5,"sdp":"x"})", 400},
      // Registrations are checked field by field.
      {"/sender", Init("s2", [](MetaData& m) { m.FileSize = -1; }), 400},
      {"/sender", Init("s2", [](MetaData& m) { m.TimeOutUTC = Time::Now().Add(std::chrono::hours(80)); }), 400},
      {"/sender", Init("s2", [](MetaData& m) { m.HostID = std::string(200, 'h'); }), 400},
      {"/sender", Init("s2", [](MetaData& m) { m.FileName = std::string(2000, 'n'); }), 400},
      {"/sender", Init(std::string(65, 'i'), [](MetaData&) {}), 400},
      {"/sender", Init("../s2", [](MetaData&) {}), 400},
      // Offers are what browsers send, and of a bounded size; the engine's
      // tests go through what each check refuses.
      {"/api/offer", OfferBody("s1", "any text"), 400},
      {"/api/offer", OfferBody("s1", "v=0\r\nm=audio 9 RTP/AVP 0\r\n"), 400},
      {"/api/offer", OfferBody("s1", Replace(kOffer, "a=max-message-size:262144", "a=max-message-size:-5")), 400},
      {"/api/offer", OfferBody("s1", Replace(kOffer, "a=setup:actpass", "a=setup:holdconn")), 400},
      {"/api/offer", OfferBody("s1", std::string(kOffer) + "a=x:" + std::string(40 * 1024, 'x') + "\r\n"), 413},
      // Within the limit as sent, beyond it as written anew for the host.
      {"/api/offer", OfferBody("s1", GrowsWrittenAnew()), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    auto err = ParseJson(r->body);
    ASSERT_TRUE(err.ok()) << r->body;
    EXPECT_TRUE((*err)["error"].is_string()) << r->body;
  }
  EXPECT_EQ(client->Get("/api/shares/s2")->status, 404);
  EXPECT_EQ(client->Get("/api/shares/s1")->status, 200);
  EXPECT_EQ(Status("/sender", Message("poll", "s1")), 202);
}

TEST(ICEServers, FromAFileInTheSettingsShape) {
  testing::TempDir dir;
  auto good = LoadICEServers(dir.Write("ice.json", R"([
    {"urls": "stun:stun.example.org:3478"},
    {"URLs": ["turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"],
     "Username": "ottersend", "Credential": "s3cret", "CredentialType": "password"}])"));
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(*good, *ParseJson(R"([{"urls": ["stun:stun.example.org:3478"]},
    {"urls": ["turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"],
     "username": "ottersend", "credential": "s3cret"}])"));
  for (const char* bad : {"{}", "[]", "[1]", R"([{"urls": []}])", R"([{"urls": ["http://x"]}])",
                          R"([{"urls": "turn:t.example.org"}])", R"([{"urls": "stun:s", "username": 5}])"}) {
    auto r = LoadICEServers(dir.Write("bad.json", bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text().rfind("invalid ICE servers in ", 0), 0u) << r.error().text();
  }
  EXPECT_FALSE(LoadICEServers(dir / "missing.json").ok());
}

// The receivers' API takes OPTIONS too (a browser's preflight), and its
// refusals, like all its replies, may be read by a page of any origin.
TEST_F(ServiceTest, OtherMethodsGet405) {
  struct Case {
    std::string method, path, allow;
    bool anyOrigin;
  };
  for (const Case& c : std::vector<Case>{{"PUT", "/sender", "POST", false},
                                         {"GET", "/sender", "POST", false},
                                         {"OPTIONS", "/sender", "POST", false},
                                         {"OPTIONS", "/dl/s1", "GET, HEAD", false},
                                         {"OPTIONS", "/appversion", "GET, HEAD", false},
                                         {"DELETE", "/api/shares/s1", "GET, HEAD, OPTIONS", true},
                                         {"POST", "/dl/s1", "GET, HEAD", false},
                                         {"PATCH", "/api/offer/c1/withdraw", "POST, OPTIONS", true}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = {{"Origin", "https://elsewhere.example.net"}};
    auto r = client->send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->get_header_value("Allow"), c.allow);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.anyOrigin ? "*" : "");
    EXPECT_TRUE((*ParseJson(r->body))["error"].is_string());
  }
}

// Each address has its own budget: beyond it 429 (with Retry-After), and the
// budget comes back with time. Behind a proxy the address is the last entry
// of X-Forwarded-For, the one the proxy vouches for.
TEST_F(ServiceTest, RateLimitsPerAddressAnswer429AndRecover) {
  StartServer("", /*behindProxy=*/true);
  // A share for each offer, so that the offers waiting per address and
  // share stay below their own limit.
  constexpr int kShares = static_cast<int>(ServiceLimits::kOffersBurst) + 1;
  for (int i = 0; i < kShares; ++i) ASSERT_EQ(Status("/sender", Control("s" + std::to_string(i), "host-a", 10)), 202);
  auto offer = [&](int share, const std::string& forwarded) {
    return PostFrom(forwarded, "/api/offer", OfferBody("s" + std::to_string(share % kShares)));
  };
  int accepted = 0, refused = 0;
  std::string retryAfter;
  for (int i = 0; i < 100 && !refused; ++i) {
    auto r = offer(i, "203.0.113." + std::to_string(i) + ", 198.51.100.7");  // the first entries are made up
    if (r->status == 201) {
      ++accepted;
    } else {
      refused = r->status;
      retryAfter = r->get_header_value("Retry-After");
    }
  }
  EXPECT_EQ(accepted, static_cast<int>(ServiceLimits::kOffersBurst));
  EXPECT_EQ(refused, 429);
  EXPECT_EQ(retryAfter, "1");
  EXPECT_EQ(offer(0, "198.51.100.8")->status, 201) << "another address has its own budget";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(offer(1, "198.51.100.7")->status, 201) << "and the budget comes back";
}

// Live shares registered from one address are capped (IPv6: per /64);
// renewing one is not a new share, and other addresses are not held up.
TEST_F(ServiceTest, SharesPerAddressAreCapped) {
  StartServer([](ServerOptions& o) {
    o.Proxies = LoopbackProxy();
    o.MaxSharesPerAddress = 3;
  });
  struct Case {
    std::string address;
    int status;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"203.0.113.1", 202},
                                         {"203.0.113.1", 202},
                                         {"203.0.113.1", 202},
                                         {"203.0.113.1", 429},
                                         {"203.0.113.2", 202},
                                         {"2001:db8:0:1::1", 202},
                                         {"2001:db8:0:1::2", 202},
                                         {"2001:db8:0:1:ffff::3", 202},
                                         {"2001:db8:0:1::4", 429},
                                         {"2001:db8:0:2::1", 202}}) {
    // Each share of a host of its own: only the address counts.
    const std::string id = "s" + std::to_string(n++);
    auto r = PostFrom(c.address, "/sender", Control(id, "host-" + id, 10));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.address;
    if (c.status == 429) {
      EXPECT_EQ((*ParseJson(r->body))["error"], "too many shares from this address");
    }
  }
  EXPECT_EQ(PostFrom("203.0.113.1", "/sender", Control("s0", "host-s0", 10))->status, 202) << "a renewal";
}

// Registrations nobody polls stop counting toward the limits once their
// time is up, so that a host that serves its shares can register again;
// a share its host polls keeps counting.
TEST_F(ServiceTest, UnpolledSharesStopCountingSoAServedHostCanRegister) {
  constexpr auto kGone = std::chrono::seconds(2);
  StartServer([&](ServerOptions& o) {
    o.MaxShares = 2;
    o.UnpolledShareGone = kGone;
  });
  ASSERT_EQ(Status("/sender", Control("served", "host-a", 10)), 202);
  httplib::Client squatter("127.0.0.1", server->port());
  ASSERT_EQ(squatter.Post("/sender", Control("squatted", "host-x", 10), "application/json")->status, 202);
  auto full = Post("/sender", Control("honest", "host-a", 10));
  ASSERT_EQ(full->status, 429);
  EXPECT_EQ((*ParseJson(full->body))["error"], "too many shares");
  // The host polls its share, as it does every 2 seconds, and tries again
  // until the squatted share has stopped counting (times are recorded in
  // whole seconds).
  const auto deadline = std::chrono::steady_clock::now() + 3 * kGone + std::chrono::seconds(2);
  int status = 429;
  while (status == 429 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(Status("/sender", Message("poll", "served")), 202);
    status = Status("/sender", Control("honest", "host-a", 10));
    if (status == 429) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 202);
  // Both served now (however long this thread was held up): both count.
  ASSERT_EQ(Status("/sender", Message("poll", "served")), 202);
  ASSERT_EQ(Status("/sender", Message("poll", "honest")), 202);
  EXPECT_EQ(Status("/sender", Control("third", "host-a", 10)), 429) << "the polled share and the new one count";
}

// A host has at most kMaxSharesPerHost shares (addresses made different
// through the proxy header, so that the per-address limit stays out of it).
TEST_F(ServiceTest, SharesPerHostAreCapped) {
  StartServer("", /*behindProxy=*/true);
  auto init = [&](const std::string& id, const std::string& host, int n) {
    httplib::Headers h{{"X-Forwarded-For", "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250)}};
    return client->Post("/sender", h, Control(id, host, 10), "application/json")->status;
  };
  for (size_t i = 0; i < ServiceLimits::kMaxSharesPerHost; ++i)
    ASSERT_EQ(init("s" + std::to_string(i), "host-a", static_cast<int>(i)), 202) << i;
  EXPECT_EQ(init("one-more", "host-a", 0), 429);
  EXPECT_EQ(init("s0", "host-a", 1), 202) << "renewing is not a new share";
  EXPECT_EQ(init("other", "host-b", 2), 202) << "other hosts are not held up";
}

TEST_F(ServiceTest, RegistrationsSurviveRestartAndOfferQueueIsBounded) {
  ASSERT_EQ(Status("/sender", Control("s1", "host-a", 10)), 202);
  StartServer("", /*behindProxy=*/true);
  EXPECT_EQ(client->Get("/api/shares/s1")->status, 200);
  EXPECT_EQ(Status("/sender", Control("s1", "host-b", 10)), 409) << "the owner is remembered";
  for (size_t i = 0; i < Relay::kMaxOffersPerShare; ++i)
    ASSERT_EQ(PostFrom("198.51.100." + std::to_string(i), "/api/offer", OfferBody("s1"))->status, 201);
  EXPECT_EQ(PostFrom("198.51.100.200", "/api/offer", OfferBody("s1"))->status, 429);
}

TEST_F(ServiceTest, ExpiredSharesAreGone) {
  auto db = SqliteDb::Open(dir / "other.db");
  ASSERT_TRUE(db.ok());
  auto store = std::make_unique<SqlShareStore>(*db);
  Share s{"s1", "h", {}, "", {}};
  s.Meta.HostID = "h";
  s.Meta.TimeOutUTC = *Time::Parse("2030-01-01T00:00:00Z");
  ASSERT_TRUE(*store->Put(s, *Time::Parse("2029-12-01T00:00:00Z")));
  EXPECT_TRUE(*store->Get("s1", *Time::Parse("2029-12-31T23:59:59Z")));
  EXPECT_FALSE(*store->Get("s1", *Time::Parse("2030-01-01T00:00:01Z")));
  EXPECT_EQ(store->RemoveExpired(*Time::Parse("2030-01-01T00:00:01Z")), 1);
  EXPECT_EQ(store->CountLive("h", "", Time())->All, 0);
}

TEST_F(ServiceTest, AppVersionFromFileOrBuiltIn) {
  auto built = client->Get("/appversion");
  ASSERT_EQ(built->status, 200);
  auto j = *ParseJson(built->body);
  for (const char* key : {"appVersion", "appReleaseDate", "appDownloadURL", "appTextURL"})
    EXPECT_TRUE(j[key].is_string()) << key;
  std::string record = R"({"appVersion":"9.9.9","appReleaseDate":"2030-01-01T00:00:00Z","appDownloadURL":"https://x/","appTextURL":"https://x/t"})";
  StartServer(dir.Write("appversion.json", record));
  EXPECT_EQ(client->Get("/appversion")->body, record);
  EXPECT_EQ(client->Get("/dl/s1")->status, 200);
  EXPECT_EQ(client->Get("/assets/hash-wasm/blake2b.umd.min.js")->status, 200);
  EXPECT_EQ(client->Get("/assets/../etc/passwd")->status, 404);
}

}  // namespace
// What a client sends that the service does not take: each gets a reply it
// can read, and nothing of it stays.
TEST_F(ServiceTest, OversizedAndHeadRequestsOnTheWire) {
  const std::string big(300 * 1024, 'x');
  std::string chunked;
  for (size_t at = 0; at < big.size(); at += 16384) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", std::min<size_t>(16384, big.size() - at));
    chunked += size + big.substr(at, 16384) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;     // the reply's status line starts so
    std::string contains;   // and the reply holds this
    bool body;              // whether a body follows the head
  };
  for (const Case& c : std::vector<Case>{
           {"declared too large", "POST /sender HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                      std::to_string(big.size()) + "\r\n\r\n" + big,
            "HTTP/1.1 413", R"({"error":"request body too large"})", true},
           {"chunked past the limit", "POST /api/offer HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
            "HTTP/1.1 413", R"({"error":"request body too large"})", true},
           {"head of the page", "HEAD /dl/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200",
            "Content-Length:", false},
       }) {
    SCOPED_TRACE(c.what);
    std::string reply = RawExchange(server->port(), c.request);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
    EXPECT_NE(reply.find(c.contains), std::string::npos) << reply.substr(0, 400);
    size_t head = reply.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(reply.size() > head + 4, c.body);
  }
}

// One address may hold so many connections; another one is served all the
// same.
TEST_F(ServiceTest, ConnectionsPerAddressAreCapped) {
  rlimit files{};  // both ends of every connection are in this process
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 2 * ServiceLimits::kMaxConnectionsPerAddress + 100);
  std::vector<int> held;
  for (unsigned i = 0; i < ServiceLimits::kMaxConnectionsPerAddress; ++i) {
    int fd = Connect(server->port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // Every one of them is open at the service, and is served.
  for (int i = 0; i < 200 && server->OpenConnections("127.0.0.2") < held.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(server->OpenConnections("127.0.0.2"), held.size());
  std::string ask = "GET /appversion HTTP/1.1\r\nHost: x\r\n\r\n";
  char buf[16];
  for (int fd : {held.front(), held.back()}) {
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  }
  const std::string request = "GET /appversion HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(RawExchange(server->port(), request, "127.0.0.2"), "") << "one more from the same address";
  EXPECT_TRUE(RawExchange(server->port(), request, "127.0.0.3").starts_with("HTTP/1.1 200")) << "another address";
  for (int fd : held) ::close(fd);
}

// Several instances of the service on one PostgreSQL database: a receiver
// may reach one instance and the host another, for every step.
class PostgresServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { postgres = new testing::PostgresServer; }
  static void TearDownTestSuite() {
    delete postgres;
    postgres = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(postgres->problem().empty()) << postgres->problem();
    for (auto* s : {&a, &b}) {
      ServerOptions o;
      o.Port = 0;
      o.DBPath = postgres->uri();
      auto made = SignalServer::Create(o, log.logger());
      ASSERT_TRUE(made.ok()) << made.error().text();
      *s = std::move(*made);
      ASSERT_TRUE((*s)->Start().ok());
    }
  }
  httplib::Client Client(SignalServer& s, const std::string& host = "") {
    httplib::Client c("127.0.0.1", s.port());
    if (!host.empty()) c.set_default_headers({{"Authorization", "Bearer " + host}});
    return c;
  }

  static inline testing::PostgresServer* postgres = nullptr;
  testing::LogCapture log;
  std::unique_ptr<SignalServer> a, b;
};

TEST_F(PostgresServiceTest, AReceiverAndItsHostMeetThroughDifferentInstances) {
  auto hostAtA = Client(*a, "host-a");
  auto receiverAtB = Client(*b);
  auto post = [](httplib::Client& c, const std::string& path, const std::string& body) {
    return c.Post(path, body, "application/json");
  };
  ASSERT_EQ(post(hostAtA, "/sender", ServiceTest::Control("pg1", "host-a", 10))->status, 202);
  auto shown = receiverAtB.Get("/api/shares/pg1");
  ASSERT_EQ(shown->status, 200);
  EXPECT_EQ((*ParseJson(shown->body))["sender"], "online") << "registered at the other: present before polling";
  auto otherHostAtB = Client(*b, "host-b");
  EXPECT_EQ(post(otherHostAtB, "/sender", ServiceTest::Control("pg1", "host-b", 10))->status, 409)
      << "the owner is known to every instance";

  auto offered = post(receiverAtB, "/api/offer", OfferBody("pg1"));
  ASSERT_EQ(offered->status, 201);
  std::string client = (*ParseJson(offered->body))["clientID"];
  EXPECT_EQ(post(otherHostAtB, "/sender", ServiceTest::Message("poll", "pg1"))->status, 409)
      << "another host gets nothing";
  auto polled = post(hostAtA, "/sender", ServiceTest::Message("poll", "pg1"));
  ASSERT_EQ(polled->status, 200);
  auto offer = types::DecodeSignalingMessage(polled->body);
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer->ClientID, client);
  EXPECT_EQ(post(hostAtA, "/sender", ServiceTest::Message("poll", "pg1"))->status, 202) << "handed out once";
  EXPECT_EQ(receiverAtB.Get("/api/answer/" + client)->status, 202);
  ASSERT_EQ(post(hostAtA, "/sender", ServiceTest::Message("answer", "pg1", client, "v=0 answer"))->status, 202);
  auto hostAtB = Client(*b, "host-a");
  EXPECT_EQ(post(hostAtB, "/sender", ServiceTest::Message("answer", "pg1", client, "v=0 answer"))->status, 202)
      << "the same answer again, through the other instance, is taken";
  auto answered = receiverAtB.Get("/api/answer/" + client);
  ASSERT_EQ(answered->status, 200);
  EXPECT_EQ((*ParseJson(answered->body))["sdp"], "v=0 answer");
  EXPECT_EQ((*ParseJson(receiverAtB.Get("/api/shares/pg1")->body))["sender"], "online") << "polled at the other";

  // Withdrawn through one instance, gone at the other; the ID stays its host's.
  ASSERT_EQ(post(hostAtA, "/sender", ServiceTest::Control("pg1", "host-a", 25))->status, 202);
  EXPECT_EQ(receiverAtB.Get("/api/shares/pg1")->status, 404);
  EXPECT_EQ(post(otherHostAtB, "/sender", ServiceTest::Control("pg1", "host-b", 10))->status, 409);
}

// The cap on waiting offers counts offers waiting for a host only: one taken
// and answered, or withdrawn, makes room at once.
void OnlyWaitingOffersCount(Relay& relay) {
  const auto now = Relay::Clock::now();
  const size_t shares = Relay::kMaxClients / Relay::kMaxOffersPerShare;
  std::vector<std::string> firstOf(shares);
  for (size_t s = 0; s < shares; ++s)
    for (size_t i = 0; i < Relay::kMaxOffersPerShare; ++i) {
      auto added = relay.AddOffer("cap" + std::to_string(s), "sdp", std::to_string(i), now);
      ASSERT_TRUE(added.ok()) << added.error().text();
      ASSERT_EQ(added->first, Relay::Queueing::Queued) << s << "/" << i;
      if (i == 0) firstOf[s] = added->second;
    }
  auto full = relay.AddOffer("another", "sdp", "x", now);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->first, Relay::Queueing::Full);

  auto taken = relay.TakeOffer("cap0", {}, now);
  ASSERT_TRUE(taken.ok() && *taken);
  ASSERT_TRUE(*relay.Answer((*taken)->ClientID, "cap0", "answer", now));
  auto afterAnswer = relay.AddOffer("another", "sdp", "x", now);
  ASSERT_TRUE(afterAnswer.ok());
  EXPECT_EQ(afterAnswer->first, Relay::Queueing::Queued) << "an answered offer waits no more";
  EXPECT_EQ(relay.AddOffer("another", "sdp", "y", now)->first, Relay::Queueing::Full);
  ASSERT_TRUE(*relay.Withdraw(firstOf[1]));
  EXPECT_EQ(relay.AddOffer("another", "sdp", "y", now)->first, Relay::Queueing::Queued)
      << "a withdrawn offer waits no more";
}

TEST(RelayTest, OnlyWaitingOffersCountTowardsTheCapInMemory) {
  MemoryRelay relay(Relay::Times{});
  OnlyWaitingOffersCount(relay);
}

TEST_F(PostgresServiceTest, OnlyWaitingOffersCountTowardsTheCap) {
  // A database of its own: offers of the other tests would count too.
  const std::string uri = postgres->NewDatabase("cap");
  ASSERT_FALSE(uri.empty());
  // Receivers that never ask again still wait while the cap is filled.
  Relay::Times times;
  times.ReceiverGone = std::chrono::minutes(10);
  auto storage = OpenPostgresStorage(uri, log.logger(), 2, times);
  ASSERT_TRUE(storage.ok()) << storage.error().text();
  OnlyWaitingOffersCount(*storage->Waiting);
}

// A taken offer whose answer never comes is handed out again while its
// receiver asks; an answered one is not.
TEST(RelayTest, AnOfferWhoseAnswerNeverCameIsHandedOutAgain) {
  MemoryRelay relay(Relay::Times{});
  auto t0 = Relay::Clock::now();
  auto lost = relay.AddOffer("s", "sdp-lost", "a", t0)->second;
  auto answered = relay.AddOffer("s", "sdp-answered", "b", t0)->second;
  ASSERT_EQ((*relay.TakeOffer("s", {}, t0))->ClientID, lost);
  ASSERT_EQ((*relay.TakeOffer("s", {}, t0))->ClientID, answered);
  ASSERT_TRUE(*relay.Answer(answered, "s", "answer", t0));
  // Both receivers keep asking.
  for (auto at = t0; at <= t0 + Relay::Times{}.AnswerLost; at += std::chrono::seconds(5)) {
    relay.GetAnswer(lost, at);
    relay.GetAnswer(answered, at);
    if (at < t0 + Relay::Times{}.AnswerLost) {
      EXPECT_FALSE(*relay.TakeOffer("s", {}, at)) << "not yet";
    }
  }
  auto again = relay.TakeOffer("s", {}, t0 + Relay::Times{}.AnswerLost);
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_EQ((*again)->ClientID, lost);
  EXPECT_EQ((*again)->SDP, "sdp-lost");
  EXPECT_FALSE(*relay.TakeOffer("s", {}, t0 + Relay::Times{}.AnswerLost)) << "handed out once more, not twice";
  EXPECT_TRUE(*relay.Answer(lost, "s", "late answer", t0 + Relay::Times{}.AnswerLost));

  // Put back, then answered by the host that took it first: not handed out
  // again.
  auto late = relay.AddOffer("s2", "sdp", "a", t0)->second;
  ASSERT_EQ((*relay.TakeOffer("s2", {}, t0))->ClientID, late);
  const auto then = t0 + Relay::Times{}.AnswerLost;
  relay.GetAnswer(late, then);
  auto other = relay.AddOffer("s2", "sdp", "b", then)->second;
  ASSERT_EQ((*relay.TakeOffer("s2", {}, then))->ClientID, late) << "put back first";
  EXPECT_EQ((*relay.TakeOffer("s2", {}, then))->ClientID, other);
  auto late2 = relay.AddOffer("s3", "sdp", "a", t0)->second;
  ASSERT_EQ((*relay.TakeOffer("s3", {}, t0))->ClientID, late2);
  relay.GetAnswer(late2, then);
  auto blocker = relay.AddOffer("s3", "sdp", "b", then)->second;
  ASSERT_EQ((*relay.TakeOffer("s3", {"a"}, then))->ClientID, blocker) << "an address named full comes last";
  ASSERT_TRUE(*relay.Answer(late2, "s3", "late answer", then));
  EXPECT_FALSE(*relay.TakeOffer("s3", {}, then)) << "answered while put back: handed out no more";
}

TEST_F(PostgresServiceTest, AnOfferWhoseAnswerNeverCameIsHandedOutAgain) {
  Relay::Times times;
  times.AnswerLost = std::chrono::seconds(1);
  auto storage = OpenPostgresStorage(postgres->uri(), log.logger(), 1, times);
  ASSERT_TRUE(storage.ok()) << storage.error().text();
  Relay& relay = *storage->Waiting;
  const auto now = Relay::Clock::now;
  auto lost = relay.AddOffer("lost1", "sdp-lost", "a", now())->second;
  ASSERT_EQ((*relay.TakeOffer("lost1", {}, now()))->ClientID, lost);
  // The database's clock decides: asked until the offer comes again.
  std::optional<Relay::Offer> again;
  for (auto giveUp = now() + std::chrono::seconds(20); !again && now() < giveUp;) {
    relay.GetAnswer(lost, now());
    auto taken = relay.TakeOffer("lost1", {}, now());
    ASSERT_TRUE(taken.ok());
    again = *taken;
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ClientID, lost);
  EXPECT_TRUE(*relay.Answer(lost, "lost1", "answer", now()));
  EXPECT_FALSE(*relay.TakeOffer("lost1", {}, now())) << "answered: never handed out again";
}

// A host's poll of a share without offers asks the database once; an offer
// queued through any instance, or one whose answer is lost, is heard of and
// handed out.
TEST_F(PostgresServiceTest, AShareKnownQuietHearsOfOffersQueuedElsewhere) {
  Relay::Times times;
  times.AnswerLost = std::chrono::seconds(1);
  auto atA = OpenPostgresStorage(postgres->uri(), log.logger(), 1, times);
  auto atB = OpenPostgresStorage(postgres->uri(), log.logger(), 1, times);
  ASSERT_TRUE(atA.ok() && atB.ok());
  Relay &a = *atA->Waiting, &b = *atB->Waiting;
  const auto now = Relay::Clock::now;
  auto takeAtA = [&] {
    auto taken = a.TakeOffer("quiet1", {}, now());
    EXPECT_TRUE(taken.ok());
    return taken.ok() ? *taken : std::nullopt;
  };
  // Once A listens, one question that finds nothing makes the share quiet
  // there: an offer written without a word is not seen.
  PgPool db(log.logger());
  ASSERT_TRUE(db.Connect(postgres->uri(), 1).ok());
  bool quiet = false;
  for (int i = 0; i < 200 && !quiet; ++i) {
    ASSERT_FALSE(takeAtA());
    const std::string unheard = "unheard" + std::to_string(i);
    ASSERT_TRUE(db.Exec("INSERT INTO offers (client_id, transfer_id, sdp) VALUES ($1, 'quiet1', 'sdp')", {unheard}).ok());
    quiet = !takeAtA();
    ASSERT_TRUE(db.Exec("DELETE FROM offers WHERE client_id = $1", {unheard}).ok());
    if (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(quiet) << "A never knew the share quiet";

  auto offered = b.AddOffer("quiet1", "sdp", "x", now());
  ASSERT_TRUE(offered.ok() && offered->first == Relay::Queueing::Queued);
  std::optional<Relay::Offer> got;
  for (int i = 0; i < 200 && !got; ++i) {
    got = takeAtA();
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(got) << "the offer queued at B reaches A's host";
  EXPECT_EQ(got->ClientID, offered->second);
  ASSERT_FALSE(takeAtA());
  // Its answer never comes; its receiver asks through B.
  std::optional<Relay::Offer> again;
  for (int i = 0; i < 400 && !again; ++i) {
    b.GetAnswer(offered->second, now());
    again = takeAtA();
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(again) << "handed out again";
  EXPECT_EQ(again->ClientID, offered->second);

  // An offer locked a moment (as its receiver's asking locks it) is passed
  // over, and its share not taken for quiet.
  auto next = a.AddOffer("quiet1", "sdp", "y", now());
  ASSERT_TRUE(next.ok() && next->first == Relay::Queueing::Queued);
  ASSERT_TRUE(db.Exec("BEGIN").ok());
  ASSERT_TRUE(db.Exec("SELECT 1 FROM offers WHERE client_id = $1 FOR UPDATE", {next->second}).ok());
  EXPECT_FALSE(takeAtA()) << "locked: passed over";
  ASSERT_TRUE(db.Exec("ROLLBACK").ok());
  auto unlocked = takeAtA();
  ASSERT_TRUE(unlocked) << "taken once it is free";
  EXPECT_EQ(unlocked->ClientID, next->second);
}

// While the database is down, requests that need it get 503 (try again),
// never "unknown"; afterwards the same instances serve again.
TEST_F(PostgresServiceTest, AnOutageOfTheDatabaseIsAnsweredWith503AndPasses) {
  auto host = Client(*a, "host-a");
  ASSERT_EQ(host.Post("/sender", ServiceTest::Control("pg-outage", "host-a", 10), "application/json")->status, 202);
  auto receiver = Client(*b);
  ASSERT_TRUE(postgres->Stop());
  // Whatever needs the database says it is unavailable, never that a share,
  // a receiver or an offer is unknown.
  struct Case {
    const char* method;
    std::string path, body;
  };
  const Case cases[] = {
      {"GET", "/api/shares/pg-outage", ""},
      {"GET", "/api/answer/0123", ""},
      {"POST", "/api/offer/0123/withdraw", ""},
      {"POST", "/api/offer", OfferBody("pg-outage")},
      {"POST", "/sender", ServiceTest::Message("poll", "pg-outage")},
      {"POST", "/sender", ServiceTest::Message("answer", "pg-outage", "0123", "v=0")},
      {"POST", "/sender", ServiceTest::Control("pg-outage", "host-a", 10)},
      {"POST", "/sender", ServiceTest::Control("pg-new", "host-a", 10)},
      {"POST", "/sender", ServiceTest::Control("pg-outage", "host-a", 25)},
  };
  // An ID of no possible share or receiver names nothing: the database is
  // not asked.
  EXPECT_EQ(receiver.Post("/api/offer/%FF/withdraw", "", "application/json")->status, 404);
  EXPECT_EQ(receiver.Get("/api/shares/%FF")->status, 404);
  for (const auto& c : cases) {
    auto& client = c.path == "/sender" ? host : receiver;
    auto r = std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 503) << c.path << " " << c.body;
    EXPECT_EQ(r->get_header_value("Retry-After"), "2") << c.path;
    EXPECT_EQ(r->body, R"({"error":"the service's database is unavailable, try again shortly"})")
        << "no database detail reaches a client";
  }
  ASSERT_TRUE(postgres->Start());
  // Broken connections are made again at most every few seconds.
  for (int i = 0; i < 100 && receiver.Get("/api/shares/pg-outage")->status == 503; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(receiver.Get("/api/shares/pg-outage")->status, 200);
  for (int i = 0; i < 100 && host.Post("/sender", ServiceTest::Message("poll", "pg-outage"), "application/json")->status == 503; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host.Post("/sender", ServiceTest::Message("poll", "pg-outage"), "application/json")->status, 202);
}

// The page, its assets and the update record (what a load balancer's health
// check asks) are answered while the database keeps every request that
// needs it waiting, on the same event loop.
TEST_F(PostgresServiceTest, RequestsThatNeedNoDatabaseDoNotWaitForIt) {
  ServerOptions o;
  o.Port = 0;
  // Its statements wait for the lock as long as it is held.
  o.DBPath = postgres->uri() + "&options=-c%20statement_timeout%3D0";
  o.Threads = 1;
  auto made = SignalServer::Create(o, log.logger());
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto& server = **made;
  ASSERT_TRUE(server.Start().ok());
  auto host = Client(server, "host-a");
  ASSERT_EQ(host.Post("/sender", ServiceTest::Control("pg-held", "host-a", 10), "application/json")->status, 202);

  PgPool holder(log.logger()), watcher(log.logger());
  ASSERT_TRUE(holder.Connect(postgres->uri(), 1).ok());
  ASSERT_TRUE(watcher.Connect(postgres->uri(), 1).ok());
  ASSERT_TRUE(holder.Exec("BEGIN").ok());
  ASSERT_TRUE(holder.Exec("LOCK TABLE shares IN ACCESS EXCLUSIVE MODE").ok());
  std::atomic<int> held{0};
  std::thread waiting([&] {
    auto c = Client(server);
    auto r = c.Get("/api/shares/pg-held");
    held = r ? r->status : -1;
  });
  // Until its statement waits for the lock.
  auto waits = [&] {
    auto rows = watcher.Exec(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%FROM shares%'");
    return rows.ok() && rows->size() == 1 && rows->Int(0, 0) > 0;
  };
  for (int i = 0; i < 500 && !waits(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waits());

  auto page = Client(server);
  for (const char* path : {"/appversion", "/dl/pg-held", "/assets/hash-wasm/blake2b.umd.min.js", "/sw.js"}) {
    auto r = page.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  EXPECT_EQ(held, 0) << "still waiting for the database";
  ASSERT_TRUE(holder.Exec("ROLLBACK").ok());
  waiting.join();
  EXPECT_EQ(held, 200);
}

TEST_F(PostgresServiceTest, ExpiryIsSweptOnceWhoeverSweeps) {
  auto storage = OpenStorage(postgres->uri(), log.logger(), 1);
  ASSERT_TRUE(storage.ok()) << storage.error().text();
  ShareStore& store = *storage->Shares;
  Share s{"pg-expiring", "h", {}, "", {}};
  s.Meta.TimeOutUTC = *Time::Parse("2030-01-01T00:00:00Z");
  ASSERT_TRUE(*store.Put(s, *Time::Parse("2029-12-01T00:00:00Z")));
  EXPECT_EQ(*store.Owner("pg-expiring", *Time::Parse("2029-12-31T00:00:00Z")), "h");
  const Time after = *Time::Parse("2030-01-01T00:00:01Z");
  EXPECT_FALSE(*store.Get("pg-expiring", after));
  EXPECT_GE(store.RemoveExpired(after), 1);
  EXPECT_EQ(store.RemoveExpired(after), 0) << "a second instance's sweep finds nothing left";
}

// Hosts keep their polling connections open between polls, receivers' pages
// and browsers theirs: far more open connections than any pool of threads,
// and a new receiver is still served at once.
TEST_F(ServiceTest, ManyKeptAliveConnectionsDoNotStarveANewOne) {
  constexpr int kOpen = 400;
  std::vector<int> open;
  for (int i = 0; i < kOpen; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    open.push_back(fd);
    // Half of them have asked something and wait for their next poll; the
    // other half are in the middle of a request.
    std::string request = i % 2 ? "GET /api/shares/none HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /api/sha";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  httplib::Client late("127.0.0.1", server->port());
  late.set_read_timeout(std::chrono::seconds(3));
  auto res = late.Get("/dl/x");
  for (int fd : open) ::close(fd);
  ASSERT_TRUE(res) << "a new connection waits behind the kept-alive ones";
  EXPECT_EQ(res->status, 200);
}

// Reads a reply's head (status line and headers) from a connection; what
// came when the connection closed or stopped answering first.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// A client that drips its request's headers in, a line well within each
// idle timeout, loses its connection once they are overdue; a connection
// kept open for one request after another, each sent whole, is served past
// that time.
TEST_F(ServiceTest, HeadersDrippedInAreCutOffAtTheirDeadline) {
  using Clock = std::chrono::steady_clock;
  // Long enough that the kept connection, whose deadline starts again with
  // each reply, is not cut off when this thread is held up on a busy machine.
  constexpr auto kDeadline = std::chrono::seconds(4);
  StartServer([&](ServerOptions& o) { o.HeadersDeadline = kDeadline; });
  int kept = Connect(server->port(), "127.0.0.5");
  int dripping = Connect(server->port(), "127.0.0.4");
  ASSERT_GE(kept, 0);
  ASSERT_GE(dripping, 0);
  const auto start = Clock::now();
  const std::string line = "GET /appversion HTTP/1.1\r\n";
  ASSERT_EQ(::send(dripping, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  const std::string ask = "HEAD /appversion HTTP/1.1\r\nHost: x\r\n\r\n";
  std::optional<Clock::duration> closedAfter;
  int served = 0;
  while (Clock::now() - start < 3 * kDeadline && !(closedAfter && Clock::now() - start > kDeadline * 3 / 2)) {
    if (!closedAfter) {
      // A header line, then up to a third of a second for the close.
      const std::string header = "X-Line-" + std::to_string(served) + ": x\r\n";
      (void)::send(dripping, header.data(), header.size(), MSG_NOSIGNAL);
      pollfd ready{dripping, POLLIN, 0};
      if (::poll(&ready, 1, 300) > 0) {
        char buf[256];
        ssize_t n = ::recv(dripping, buf, sizeof buf, 0);
        ASSERT_LE(n, 0) << "a reply to headers that never ended: " << std::string(buf, n);
        closedAfter = Clock::now() - start;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the kept connection's pace
    }
    ASSERT_EQ(::send(kept, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    std::string reply = ReadHead(kept);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << "request " << served << ": " << reply;
    ++served;
  }
  ::close(kept);
  ::close(dripping);
  ASSERT_TRUE(closedAfter) << "the dripping connection is still open";
  EXPECT_GE(*closedAfter, kDeadline - std::chrono::milliseconds(100)) << "closed before its deadline";
  // Gone at the service as well.
  for (int i = 0; i < 100 && server->OpenConnections("127.0.0.4") > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server->OpenConnections("127.0.0.4"), 0u);
}

// The relay's rules with each store: SQLite and the relay in memory, or
// PostgreSQL.
class RelayTest : public ServiceTest, public ::testing::WithParamInterface<bool> {
 protected:
  static void SetUpTestSuite() { postgres = new testing::PostgresServer; }
  static void TearDownTestSuite() {
    delete postgres;
    postgres = nullptr;
  }
  // A service behind a proxy (clients' addresses come from its header),
  // with the store of the test's parameter.
  void StartWith(const std::function<void(ServerOptions&)>& change) {
    if (GetParam()) {
      ASSERT_TRUE(postgres->problem().empty()) << postgres->problem();
    }
    StartServer([&](ServerOptions& o) {
      if (GetParam()) o.DBPath = postgres->uri();
      o.Proxies = LoopbackProxy();
      change(o);
    });
  }

  static inline testing::PostgresServer* postgres = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Stores, RelayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

// A receiver whose sender is busy keeps its place for as long as its page
// asks for the answer, longer than a taken offer's answer is waited for; an
// offer nobody asks for is dropped.
TEST_P(RelayTest, AQueuedOfferWaitsAsLongAsItsReceiverAsks) {
  constexpr auto kWait = std::chrono::seconds(1);
  // A page that asks every 200 ms is not taken for gone when this thread is
  // held up for a moment.
  constexpr auto kGone = std::chrono::seconds(3);
  StartWith([&](ServerOptions& o) { o.RelayTimes = {.AnswerWait = kWait, .ReceiverGone = kGone}; });
  ASSERT_EQ(Status("/sender", Control("queued", "host-a", 10)), 202);
  auto pollBusy = [&] {
    return client->Post("/sender", {{"X-Ottersend-Busy", "1"}}, Message("poll", "queued"), "application/json");
  };
  ASSERT_EQ(pollBusy()->status, 202);
  std::string waiting, forgotten;
  for (auto [address, clientID] : {std::pair{"198.51.100.1", &waiting}, std::pair{"198.51.100.2", &forgotten}}) {
    auto offered = PostFrom(address, "/api/offer", OfferBody("queued"));
    ASSERT_EQ(offered->status, 201);
    *clientID = (*ParseJson(offered->body))["clientID"];
  }
  // A busy sender hears how many wait (and may make room for them).
  EXPECT_EQ(pollBusy()->get_header_value("X-Ottersend-Waiting"), "2");
  // The sender stays busy; the page asks, as it does twice a second.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::max<std::chrono::seconds>(3 * kWait, kGone + kWait)) {
    ASSERT_EQ(pollBusy()->status, 202);
    auto asked = client->Get("/api/answer/" + waiting);
    ASSERT_EQ(asked->status, 202) << "forgotten after "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start).count() << " ms";
    EXPECT_EQ((*ParseJson(asked->body))["sender"], "busy");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(client->Get("/api/answer/" + forgotten)->status, 404) << "an offer nobody asked for";
  EXPECT_EQ(pollBusy()->get_header_value("X-Ottersend-Waiting"), "1");
  auto polled = Post("/sender", Message("poll", "queued"));
  ASSERT_EQ(polled->status, 200);
  EXPECT_EQ(types::DecodeSignalingMessage(polled->body)->ClientID, waiting);
  auto taken = client->Get("/api/answer/" + waiting);
  EXPECT_EQ(taken->status, 202);
  EXPECT_EQ((*ParseJson(taken->body))["sender"], "online") << "its sender took the offer and answers";
  EXPECT_EQ(Status("/sender", Message("poll", "queued")), 202) << "the forgotten offer is not handed out";
  ASSERT_EQ(Status("/sender", Message("answer", "queued", waiting, "v=0 answer")), 202);
  EXPECT_EQ(client->Get("/api/answer/" + waiting)->status, 200);
}

// One address has at most kMaxOffersPerAddress offers waiting for a share:
// beyond them 429 with an error that says so. Other addresses, its other
// shares, and its next receiver once the host has taken an offer are
// queued.
TEST_P(RelayTest, OffersWaitingPerAddressAndShareAreCapped) {
  StartWith([](ServerOptions&) {});
  for (const char* id : {"crowded", "other"}) ASSERT_EQ(Status("/sender", Control(id, "host-a", 10)), 202);
  const std::string office = "203.0.113.9";
  for (size_t i = 0; i < Relay::kMaxOffersPerAddress; ++i)
    ASSERT_EQ(PostFrom(office, "/api/offer", OfferBody("crowded"))->status, 201);
  auto refused = PostFrom(office, "/api/offer", OfferBody("crowded"));
  ASSERT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  EXPECT_EQ((*ParseJson(refused->body))["error"],
            "too many receivers from this address are waiting for this share, try again later");
  EXPECT_EQ(PostFrom("203.0.113.10", "/api/offer", OfferBody("crowded"))->status, 201) << "another address";
  EXPECT_EQ(PostFrom(office, "/api/offer", OfferBody("other"))->status, 201) << "another share";
  ASSERT_EQ(Status("/sender", Message("poll", "crowded")), 200);
  EXPECT_EQ(PostFrom(office, "/api/offer", OfferBody("crowded"))->status, 201) << "one of its offers was taken";
}

// The host is told an address's tag with each offer (one address, one tag
// per share). Receivers of addresses the host names as holding their share
// of its slots come after everyone else's, and are told apart among those
// who wait; alone, they are served.
TEST_P(RelayTest, ReceiversOfAFullAddressComeAfterOthers) {
  StartWith([](ServerOptions&) {});
  for (const char* id : {"fair", "other"}) ASSERT_EQ(Status("/sender", Control(id, "host-a", 10)), 202);
  const std::string office = "198.51.100.7", home = "198.51.100.8";
  auto poll = [&](const std::string& full, bool busy = false) {
    httplib::Headers headers{{"X-Ottersend-Full-From", full}};
    if (busy) headers.emplace("X-Ottersend-Busy", "1");
    return client->Post("/sender", headers, Message("poll", "fair"), "application/json");
  };
  auto taken = [](const httplib::Result& r) {
    EXPECT_EQ(r->status, 200);
    auto m = types::DecodeSignalingMessage(r->body);
    return r->status == 200 && m.ok() ? std::pair(m->ClientID, m->From) : std::pair<std::string, std::string>();
  };
  auto post = [&](const std::string& address, const char* share = "fair") {
    auto r = PostFrom(address, "/api/offer", OfferBody(share));
    EXPECT_EQ(r->status, 201);
    return r->status == 201 ? (*ParseJson(r->body))["clientID"].get<std::string>() : std::string();
  };
  post(office);
  const auto [first, officeTag] = taken(poll(""));
  ASSERT_EQ(officeTag.size(), 16u);
  EXPECT_EQ(officeTag.find(office), std::string::npos);
  const std::string second = post(office), fromHome = post(home);
  // Not tags, or too many: passed over.
  const std::string full = "zz, 0123, " + officeTag;
  auto busy = poll(full, /*busy=*/true);
  EXPECT_EQ(busy->get_header_value("X-Ottersend-Waiting"), "2");
  EXPECT_EQ(busy->get_header_value("X-Ottersend-Waiting-Others"), "1") << "the home receiver";
  EXPECT_EQ(poll("", /*busy=*/true)->get_header_value("X-Ottersend-Waiting-Others"), "2");
  const auto [next, homeTag] = taken(poll(full));
  EXPECT_EQ(next, fromHome) << "the older offer of the full address waits";
  EXPECT_NE(homeTag, officeTag);
  EXPECT_EQ(taken(poll(full)), std::pair(second, officeTag)) << "alone, it is served";
  post(office, "other");
  auto other = client->Post("/sender", Message("poll", "other"), "application/json");
  EXPECT_NE(taken(other).second, officeTag) << "another share, another tag";
}

// A request sent on a thread of its own, with a client of its own: one the
// service may hold.
class Sent {
 public:
  Sent(int port, const std::string& host, std::function<httplib::Result(httplib::Client&)> send)
      : thread_([this, port, host, send = std::move(send)] {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(30);
          if (!host.empty()) c.set_default_headers({{"Authorization", "Bearer " + host}});
          auto r = send(c);
          std::lock_guard lk(mu_);
          reply_ = r ? std::pair(r->status, r->body) : std::pair(-1, std::string());
          cv_.notify_all();
        }) {}
  ~Sent() { thread_.join(); }
  bool Done() {
    std::lock_guard lk(mu_);
    return reply_.has_value();
  }
  // Its status and body, once it has them.
  std::pair<int, std::string> Reply() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reply_.has_value(); });
    return *reply_;
  }

 private:
  std::mutex mu_;  // guards reply_: set by the thread, read by the test
  std::condition_variable cv_;
  std::optional<std::pair<int, std::string>> reply_;
  std::thread thread_;
};

// Sends a request until the service holds it (a service on PostgreSQL
// holds none before it hears the database's notifications): the held one.
std::unique_ptr<Sent> HeldBy(SignalServer& server, const std::string& host,
                             const std::function<httplib::Result(httplib::Client&)>& send) {
  const size_t before = server.HeldRequests();
  for (int tries = 0; tries < 200; ++tries) {
    auto sent = std::make_unique<Sent>(server.port(), host, send);
    while (!sent->Done() && server.HeldRequests() <= before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!sent->Done()) return sent;
    EXPECT_EQ(sent->Reply().first, 202) << "answered at once, as one that waits for nothing";
  }
  ADD_FAILURE() << "the service never held the request";
  return nullptr;
}

// A host's poll and a page's ask for its answer, with "?wait=S", wait for
// an offer and for the answer and get it as it comes; with no news they
// hear what they would have heard at once when their time is up, also when
// the service stops meanwhile.
TEST_P(RelayTest, APollAndAnAskForTheAnswerWaitForTheirNews) {
  StartWith([](ServerOptions&) {});
  ASSERT_EQ(Status("/sender", Control("held", "host-a", 10)), 202);
  auto poll = [](const char* wait) {
    return [wait](httplib::Client& c) {
      return c.Post(std::string("/sender?wait=") + wait, ServiceTest::Message("poll", "held"), "application/json");
    };
  };
  auto polled = HeldBy(*server, "host-a", poll("5"));
  ASSERT_TRUE(polled);
  auto offered = Post("/api/offer", OfferBody("held"));
  ASSERT_EQ(offered->status, 201);
  const std::string clientID = (*ParseJson(offered->body))["clientID"];
  auto [status, body] = polled->Reply();
  ASSERT_EQ(status, 200);
  EXPECT_EQ(types::DecodeSignalingMessage(body)->ClientID, clientID);

  auto asked = HeldBy(*server, "", [&](httplib::Client& c) { return c.Get("/api/answer/" + clientID + "?wait=5"); });
  ASSERT_TRUE(asked);
  ASSERT_EQ(Status("/sender", Message("answer", "held", clientID, "v=0 answer")), 202);
  auto [answerStatus, answer] = asked->Reply();
  ASSERT_EQ(answerStatus, 200);
  EXPECT_EQ((*ParseJson(answer))["sdp"], "v=0 answer");

  auto idle = HeldBy(*server, "host-a", poll("1"));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Reply().first, 202) << "its time is up";
  EXPECT_EQ(server->HeldRequests(), 0u);

  auto stopped = HeldBy(*server, "host-a", poll("5"));
  ASSERT_TRUE(stopped);
  server->Stop();
  EXPECT_EQ(stopped->Reply().first, 202) << "the service stopped";
}

// An offer posted with "?wait=S" gets the sender's answer in its reply once
// it comes; one for a busy sender gets its client ID at once (its page then
// shows the queue and asks for the answer as it always did).
TEST_P(RelayTest, AnOfferThatWaitsGetsTheAnswerInItsReply) {
  StartWith([](ServerOptions&) {});
  ASSERT_EQ(Status("/sender", Control("held", "host-a", 10)), 202);
  // Once a poll is held the service hears of news (on PostgreSQL, its
  // notifications): from then on an offer's wait is taken.
  auto polled = HeldBy(*server, "host-a", [](httplib::Client& c) {
    return c.Post("/sender?wait=5", ServiceTest::Message("poll", "held"), "application/json");
  });
  ASSERT_TRUE(polled);
  Sent offered(server->port(), "", [](httplib::Client& c) {
    return c.Post("/api/offer?wait=5", OfferBody("held"), "application/json");
  });
  auto [status, body] = polled->Reply();
  ASSERT_EQ(status, 200);
  const std::string clientID = types::DecodeSignalingMessage(body)->ClientID;
  ASSERT_EQ(Status("/sender", Message("answer", "held", clientID, "v=0 answer")), 202);
  auto [offerStatus, reply] = offered.Reply();
  ASSERT_EQ(offerStatus, 201);
  EXPECT_EQ((*ParseJson(reply))["clientID"], clientID);
  EXPECT_EQ((*ParseJson(reply))["sdp"], "v=0 answer");

  ASSERT_EQ(client->Post("/sender", {{"X-Ottersend-Busy", "1"}}, Message("poll", "held"), "application/json")->status,
            202);
  const size_t held = server->HeldRequests();
  Sent queued(server->port(), "", [](httplib::Client& c) {
    return c.Post("/api/offer?wait=5", OfferBody("held"), "application/json");
  });
  while (!queued.Done() && server->HeldRequests() == held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(queued.Done()) << "held for a busy sender";
  auto [queuedStatus, queuedReply] = queued.Reply();
  EXPECT_EQ(queuedStatus, 201);
  EXPECT_FALSE(ParseJson(queuedReply)->contains("sdp"));
}

// A host that goes while its poll waits (its app quit) takes no offer: the
// offer that comes next waits for the host's next poll.
TEST_F(ServiceTest, AnOfferIsNotHandedToAHeldPollWhoseHostWent) {
  ASSERT_EQ(Status("/sender", Control("gone", "host-a", 10)), 202);
  const std::string body = Message("poll", "gone");
  int fd = Connect(server->port());
  ASSERT_GE(fd, 0);
  const std::string request = "POST /sender?wait=5 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer host-a\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  while (server->HeldRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::close(fd);
  auto offered = Post("/api/offer", OfferBody("gone"));
  ASSERT_EQ(offered->status, 201);
  while (server->HeldRequests() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto polled = Post("/sender", body);
  ASSERT_EQ(polled->status, 200) << "the offer still waits";
  EXPECT_EQ(types::DecodeSignalingMessage(polled->body)->ClientID, (*ParseJson(offered->body))["clientID"]);
}

// News that comes while a handler runs, before it holds its reply, runs it
// again at once: it is not missed until the hold's time is up.
TEST(HttpServerTest, NewsWhileTheHandlerRunsIsNotMissed) {
  std::atomic<int> runs{0};
  HttpServer* self = nullptr;
  HttpServerOptions o;
  o.Waits = [](const HttpRequest&) { return true; };
  auto bound = HttpServer::Bind(
      o, [](const HttpRequest&) { return std::optional<HttpResponse>(); },
      [&](const HttpRequest&, HttpResponse& res) {
        res.Body = "run " + std::to_string(++runs);
        if (runs > 1) return;
        self->Wake("news");
        res.Hold = std::chrono::seconds(30);
        res.HoldKey = "news";
      });
  ASSERT_TRUE(bound.ok()) << bound.error().text();
  self = bound->get();
  ASSERT_TRUE(self->Serve().ok());
  httplib::Client c("127.0.0.1", self->port());
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "run 2");
  EXPECT_EQ(self->Held(), 0u);
}

TEST(TrustedProxies, MatchAddressesAndRanges) {
  struct Case {
    const char* list;
    const char* address;
    bool trusted;
  };
  const Case cases[] = {
      {"127.0.0.1,::1", "127.0.0.1", true},
      {"127.0.0.1,::1", "::1", true},
      {"127.0.0.1,::1", "127.0.0.2", false},
      {"127.0.0.1,::1", "::2", false},
      {" 127.0.0.1 ,\t::1 ", "::1", true},
      // An IPv4 peer on an IPv6 socket is the IPv4 address it maps.
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"10.0.0.0/8", "::ffff:10.200.3.4", true},
      {"::1", "::ffff:0.0.0.1", false},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"172.16.0.0/12", "172.31.255.1", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // bits below the prefix are ignored
      {"203.0.113.7/32", "203.0.113.7", true},
      {"203.0.113.7/32", "203.0.113.8", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range holds no IPv6 address
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "2001:db8::1", true},
      // Only addresses are in a list.
      {"127.0.0.1", "localhost", false},
      {"127.0.0.1", "", false},
      {"::1", "[::1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " holds " + c.address);
    auto proxies = TrustedProxies::Parse(c.list);
    ASSERT_TRUE(proxies.ok()) << proxies.error().text();
    EXPECT_FALSE(proxies->empty());
    EXPECT_EQ(proxies->Contains(c.address), c.trusted);
  }
  EXPECT_FALSE(TrustedProxies().Contains("127.0.0.1")) << "no list trusts no one";
}

TEST(TrustedProxies, RefuseWhatIsNotAnAddressOrRange) {
  struct Case {
    const char* list;
    const char* error;
  };
  const Case cases[] = {
      {"", "an empty entry in the list of proxies"},
      {"127.0.0.1,", "an empty entry in the list of proxies"},
      {"127.0.0.1,,::1", "an empty entry in the list of proxies"},
      {"proxy.example.org", "not an address or range: \"proxy.example.org\""},
      {"127.0.0.1,localhost", "not an address or range: \"localhost\""},
      {"10.0.0/8", "not an address or range: \"10.0.0/8\""},
      {"10.0.0.0/", "not an address or range: \"10.0.0.0/\""},
      {"10.0.0.0/-1", "not an address or range: \"10.0.0.0/-1\""},
      {"10.0.0.0/+8", "not an address or range: \"10.0.0.0/+8\""},
      {"10.0.0.0/8x", "not an address or range: \"10.0.0.0/8x\""},
      {"10.0.0.0/8/8", "not an address or range: \"10.0.0.0/8/8\""},
      {"10.0.0.0 /8", "not an address or range: \"10.0.0.0 /8\""},
      {"[::1]", "not an address or range: \"[::1]\""},
      {"fe80::1%eth0", "not an address or range: \"fe80::1%eth0\""},
      {"10.0.0.0/33", "prefix longer than 32 bits: \"10.0.0.0/33\""},
      {"::/129", "prefix longer than 128 bits: \"::/129\""},
      {"::1/4294967297", "not an address or range: \"::1/4294967297\""},
  };
  for (const Case& c : cases) {
    auto proxies = TrustedProxies::Parse(c.list);
    ASSERT_FALSE(proxies.ok()) << c.list;
    EXPECT_EQ(proxies.error().text(), c.error) << c.list;
  }
}

// Sends one request with `headers` (whole lines) from a loopback address
// on a connection of its own: the raw reply.
std::string RawRequest(int port, const char* from, const std::string& method, const std::string& path,
                       const std::string& headers, const std::string& body = "") {
  return RawExchange(port,
                     method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
                         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body,
                     from);
}
int ReplyStatus(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0;
}
std::string ReplyBody(const std::string& reply) {
  size_t head = reply.find("\r\n\r\n");
  return head == std::string::npos ? "" : reply.substr(head + 4);
}

// Only a peer of the operator's list speaks for its clients: any other
// peer is counted, linked to and limited as itself, whatever its
// forwarding headers say.
TEST_F(ServiceTest, OnlyListedProxiesAreBelieved) {
  StartServer([](ServerOptions& o) {
    o.Proxies = *TrustedProxies::Parse("127.0.0.2,::1");
    o.MaxSharesPerAddress = 1;
  });
  const char* kProxy = "127.0.0.2";
  const char* kStranger = "127.0.0.3";  // loopback, yet not listed

  // Connections: the proxy's carry everyone's requests and are not
  // counted; the stranger's are. Each has been served, so is open at the
  // service.
  const std::string ask = "HEAD /appversion HTTP/1.1\r\nHost: x\r\n\r\n";
  int fromProxy = Connect(server->port(), kProxy), fromStranger = Connect(server->port(), kStranger);
  ASSERT_GE(fromProxy, 0);
  ASSERT_GE(fromStranger, 0);
  for (int fd : {fromProxy, fromStranger}) {
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    ASSERT_TRUE(ReadHead(fd).starts_with("HTTP/1.1 200"));
  }
  EXPECT_EQ(server->OpenConnections(kStranger), 1u);
  EXPECT_EQ(server->OpenConnections(kProxy), 0u) << "a listed proxy's connections are not limited";
  ::close(fromProxy);
  ::close(fromStranger);

  // Limits: one share per address. The stranger's named client is not
  // believed, the proxy's is.
  struct Case {
    const char* peer;
    std::string forwarded;
    int status;
    const char* why;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {kStranger, "203.0.113.1", 202, "the stranger's first share"},
           {kStranger, "203.0.113.2", 429, "counted as the stranger, whoever it names"},
           {kProxy, "203.0.113.1", 202, "a client of the proxy: the stranger's share was not counted as its"},
           {kProxy, "203.0.113.2", 202, "another client of the proxy"},
           {kProxy, "203.0.113.1", 429, "the client the proxy names is counted"},
           {kProxy, "198.51.100.9, 127.0.0.3", 429, "the stranger's share was counted as its own"},
       }) {
    SCOPED_TRACE(std::string(c.peer) + " naming " + c.forwarded + ": " + c.why);
    const std::string id = "p" + std::to_string(n++);
    auto reply = RawRequest(server->port(), c.peer, "POST", "/sender", "X-Forwarded-For: " + c.forwarded + "\r\n",
                            Control(id, "host-a", 10));
    EXPECT_EQ(ReplyStatus(reply), c.status) << reply.substr(0, 300);
  }

  // Links: built from the proxy's headers, not from the stranger's.
  const std::string forwarded = "X-Forwarded-Proto: https\r\nX-Forwarded-Host: signal.example.org\r\n";
  for (auto [peer, link] : {std::pair<const char*, std::string>{kProxy, "https://signal.example.org/"},
                            std::pair<const char*, std::string>{kStranger, server->url() + "/"}}) {
    auto reply = RawRequest(server->port(), peer, "GET", "/appversion", forwarded);
    ASSERT_EQ(ReplyStatus(reply), 200) << reply;
    auto record = ParseJson(ReplyBody(reply));
    ASSERT_TRUE(record.ok()) << reply;
    EXPECT_EQ((*record)["appDownloadURL"], link) << peer;
  }
}

// The receivers' API may be called by a page of any origin (a copy of the
// download page on another site), never with credentials; the hosts'
// endpoint and the page's own files are not.
TEST_F(ServiceTest, TheReceiversAPIAnswersAnyOrigin) {
  ASSERT_EQ(Status("/sender", Control("s1", "host-a", 10)), 202);
  httplib::Client page("127.0.0.1", server->port());
  page.set_default_headers({{"Origin", "https://copy.example.net"}});
  auto anyOrigin = [](const httplib::Result& r) {
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->get_header_value("Access-Control-Expose-Headers"), "Retry-After");
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Credentials"));
  };

  for (const char* path : {"/api/offer", "/api/shares/s1", "/api/answer/c1", "/api/offer/c1/withdraw"}) {
    SCOPED_TRACE(path);
    auto preflight = page.Options(path, {{"Access-Control-Request-Method", "POST"},
                                         {"Access-Control-Request-Headers", "content-type"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    anyOrigin(preflight);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(preflight->get_header_value("Access-Control-Max-Age"), "600");
    EXPECT_EQ(preflight->body, "");
  }

  // What the page does, and what can go wrong on the way: every reply is
  // readable, the server's own refusal of a body too large too.
  auto shares = page.Get("/api/shares/s1");
  ASSERT_EQ(shares->status, 200);
  anyOrigin(shares);
  auto offered = page.Post("/api/offer", OfferBody("s1"), "application/json");
  ASSERT_EQ(offered->status, 201);
  anyOrigin(offered);
  const std::string clientID = (*ParseJson(offered->body))["clientID"];
  auto pending = page.Get("/api/answer/" + clientID);
  ASSERT_EQ(pending->status, 202);
  anyOrigin(pending);
  auto unknown = page.Get("/api/shares/nothing");
  ASSERT_EQ(unknown->status, 404);
  anyOrigin(unknown);
  auto tooLarge = page.Post("/api/offer", std::string(300 * 1024, ' '), "application/json");
  ASSERT_TRUE(tooLarge);
  ASSERT_EQ(tooLarge->status, 413);
  anyOrigin(tooLarge);
  auto withdrawn = page.Post("/api/offer/" + clientID + "/withdraw", "", "application/json");
  ASSERT_EQ(withdrawn->status, 204);
  anyOrigin(withdrawn);

  auto hosts = page.Post("/sender", Message("poll", "s1"), "application/json");
  ASSERT_EQ(hosts->status, 409) << "the page names no host";
  EXPECT_FALSE(hosts->has_header("Access-Control-Allow-Origin"));
  for (const char* path : {"/dl/s1", "/assets/download.js", "/sw.js", "/appversion"}) {
    auto r = page.Get(path);
    ASSERT_EQ(r->status, 200) << path;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << path;
  }
}

TEST(CommandLine, OptionsAndUsageErrors) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;  // what the error starts with; empty: taken
  };
  const Case cases[] = {
      {{}, ""},
      {{"--behind-proxy", "127.0.0.1,::1,10.0.0.0/8,fd00::/8"}, ""},
      {{"--export-page", dir / "site", "--page-service", "https://signal.example.org/"}, ""},
      // An old unit file fails at start, and says why.
      {{"--listen", "127.0.0.1:8080", "--open-polls"},
       "--open-polls was removed: a poll or answer must name the share's host, or anyone with a link could take "
       "its receivers' offers"},
      {{"--behind-proxy", "--db", "signal.db"},
       "--behind-proxy needs the proxies' addresses or CIDR ranges, separated by commas (e.g. 127.0.0.1,::1): "
       "not an address or range: \"--db\""},
      {{"--behind-proxy", "10.0.0.0/33"},
       "--behind-proxy needs the proxies' addresses or CIDR ranges, separated by commas (e.g. 127.0.0.1,::1): "
       "prefix longer than 32 bits: \"10.0.0.0/33\""},
      {{"--behind-proxy"}, "missing value for --behind-proxy\nusage: "},
      {{"--page-service", "https://signal.example.org"}, "--page-service goes with --export-page"},
      {{"--export-page", dir / "site", "--page-service", "signal.example.org"}, "--page-service needs an http://"},
      {{"--listen", "127.0.0.1:80x"}, "bad port in 127.0.0.1:80x"},
      {{"--max-connections", "8"}, "--max-connections needs a number from 16 to 1000000"},
      {{"--ice-relay-only"}, "--ice-relay-only needs a TURN server in --ice-servers"},
      {{"--open-ports"}, "unknown option --open-ports\nusage: "},
      {{"--open-ports", "8"}, "unknown option --open-ports\nusage: "},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto cmd = ParseCommandLine(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(cmd.ok()) << cmd.error().text();
    } else {
      ASSERT_FALSE(cmd.ok());
      EXPECT_TRUE(cmd.error().text().starts_with(c.error)) << cmd.error().text();
    }
  }
  auto behind = ParseCommandLine({"--behind-proxy", "127.0.0.1,::1,10.0.0.0/8"});
  ASSERT_TRUE(behind.ok());
  EXPECT_EQ(behind->Do, CommandLine::Action::kServe);
  EXPECT_TRUE(behind->Server.Proxies.Contains("10.1.2.3"));
  EXPECT_FALSE(behind->Server.Proxies.Contains("192.168.1.2")) << "a private network is not trusted unless listed";
  EXPECT_TRUE(ParseCommandLine({}).value().Server.Proxies.empty()) << "no proxy is trusted by default";
  auto exporting = ParseCommandLine({"--export-page", "site", "--page-service", "https://signal.example.org//"});
  ASSERT_TRUE(exporting.ok());
  EXPECT_EQ(exporting->Do, CommandLine::Action::kExportPage);
  EXPECT_EQ(exporting->ExportDir, "site");
  EXPECT_EQ(exporting->PageService, "https://signal.example.org");
}

TEST(PageExport, ServiceURLs) {
  struct Case {
    const char* given;
    const char* taken;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://signal.example.org", "https://signal.example.org"},
      {"https://signal.example.org/", "https://signal.example.org"},
      {"HTTP://signal.example.org:8080//", "http://signal.example.org:8080"},
      {"https://example.org/ottersend/", "https://example.org/ottersend"},
      {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
      {"signal.example.org", nullptr},
      {"ftp://signal.example.org", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https://", nullptr},
      {"https:///signal", nullptr},
      {"https://signal example.org", nullptr},
      {"https://x\"><script>alert(1)</script>", nullptr},
      {"https://x'", nullptr},
      {"https://user:secret@signal.example.org", nullptr},
      {"https://signal.example.org/?a=1&b=2", nullptr},
      {"https://signal.example.org/#top", nullptr},
  };
  for (const Case& c : cases) {
    auto url = PageServiceURL(c.given);
    if (c.taken == nullptr) {
      EXPECT_FALSE(url.ok()) << c.given << " -> " << url.value();
    } else {
      ASSERT_TRUE(url.ok()) << c.given << ": " << url.error().text();
      EXPECT_EQ(*url, c.taken);
    }
  }
}

TEST(PageExport, PageForAFolderOfItsOwn) {
  const std::string page =
      "<head>\n  <meta name=\"ottersend-service\" content=\"\">\n"
      "  <link rel=\"stylesheet\" href=\"/assets/style.css\">\n"
      "  <script type=\"module\" src=\"/assets/download.js\"></script>\n</head>\n"
      "<p data-content=\"\">/assets/ in text stays</p>\n";
  const std::string relative =
      "<head>\n  <meta name=\"ottersend-service\" content=\"\">\n"
      "  <link rel=\"stylesheet\" href=\"assets/style.css\">\n"
      "  <script type=\"module\" src=\"assets/download.js\"></script>\n</head>\n"
      "<p data-content=\"\">/assets/ in text stays</p>\n";
  EXPECT_EQ(PageForFolder(page, "").value(), relative);
  EXPECT_EQ(PageForFolder(page, "https://signal.example.org").value(),
            Replace(relative, "content=\"\">", "content=\"https://signal.example.org\">"));
  const std::string noMeta = "<head><link href=\"/assets/style.css\"></head>";
  EXPECT_EQ(PageForFolder(noMeta, "").value(), "<head><link href=\"assets/style.css\"></head>");
  for (const std::string& without :
       {noMeta, Replace(page, "content=\"\"", "content=\"https://elsewhere\""),
        Replace(page, "name=\"ottersend-service\" content=\"\">", "name=\"ottersend-service\">")}) {
    auto r = PageForFolder(without, "https://signal.example.org");
    ASSERT_FALSE(r.ok()) << without;
    EXPECT_EQ(r.error().text(), "the page has no <meta name=\"ottersend-service\" content=\"\"> to name the service in");
  }
}

// The exported folder holds what the service serves: the page (for a
// folder of its own), every asset byte for byte, and the service worker,
// readable by a web server of another user however tight the umask.
TEST_F(ServiceTest, ExportedPageIsWhatTheServiceServes) {
  const std::string site = dir / "www/ottersend";
  const mode_t umask = ::umask(077);
  auto exported = ExportPage(site, "https://signal.example.org");
  ::umask(umask);
  ASSERT_TRUE(exported.ok()) << exported.error().text();

  const std::string index = testing::TempDir::Read(site + "/index.html");
  auto served = client->Get("/dl/s1");
  ASSERT_EQ(served->status, 200);
  EXPECT_EQ(index, PageForFolder(served->body, "https://signal.example.org").value());
  EXPECT_EQ(index.find("\"/assets/"), std::string::npos) << index;
  EXPECT_NE(index.find("\"assets/download.js\""), std::string::npos) << index;
  EXPECT_NE(index.find("<meta name=\"ottersend-service\" content=\"https://signal.example.org\">"), std::string::npos)
      << index;

  size_t files = 0;
  for (const Asset& a : AllAssets()) {
    SCOPED_TRACE(a.Path);
    auto asset = client->Get(std::string("/assets") + a.Path);
    ASSERT_EQ(asset->status, 200);
    EXPECT_EQ(testing::TempDir::Read(site + "/assets" + a.Path), asset->body);
    ++files;
  }
  EXPECT_GT(files, 3u);
  auto worker = client->Get("/sw.js");
  ASSERT_EQ(worker->status, 200);
  EXPECT_EQ(testing::TempDir::Read(site + "/sw.js"), worker->body);

  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const char* file : {"/index.html", "/sw.js", "/assets/download.js", "/assets/hash-wasm/blake2b.umd.min.js"})
    EXPECT_EQ(mode(site + file), 0644u) << file;
  for (const char* folder : {"", "/assets", "/assets/hash-wasm"}) EXPECT_EQ(mode(site + folder), 0755u) << folder;

  // Again into the folder it made: the files are replaced.
  ASSERT_TRUE(ExportPage(site, "").ok());
  EXPECT_EQ(testing::TempDir::Read(site + "/index.html"), PageForFolder(served->body, "").value());
  // A folder that cannot be made (below a file) is an error that names it.
  auto onAFile = ExportPage(site + "/index.html/sub", "");
  ASSERT_FALSE(onAFile.ok());
  EXPECT_NE(onAFile.error().text().find("index.html"), std::string::npos) << onAFile.error().text();
}

}  // namespace ottersend::service
