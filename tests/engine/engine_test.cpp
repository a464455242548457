// The serving engine with real parts: libwebrtc connections, the in-process
// development signaling service, and receivers that post offers over HTTP.
// Runs in a loopback-only network namespace.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "host/file_checksum.h"
#include "net/http_client.h"
#include "net/peer_connection_factory.h"
#include "host/settings.h"
#include "host/signaling.h"
#include "host/transfer_manager.h"
#include "service/signal_server.h"
#include "support/log_capture.h"
#include "support/stub_server.h"
#include "support/temp_dir.h"
#include "types/signaling_message.h"

namespace ottersend::host {
namespace {

using namespace std::chrono_literals;

// An offer with a data section that never connects: it carries no candidate.
const char* kSilentOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xq3b\r\n"
    "a=ice-pwd:4mXPyGgYB7rtPNpHjKmvXlPs\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "2E:8B:6E:4C:43:AE:35:8A:B8:5A:6A:4E:11:6F:6C:4E:0F:1A:59:A6:4A:56:1F:4C:0E:1B:57:7C:30:2B:21:10\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// A receiver's page while its offer waits: it asks for the answer as pages
// do, until it has one or goes.
class AskingPage {
 public:
  AskingPage(int port, std::string clientID)
      : thread_([this, port, clientID = std::move(clientID)] {
          httplib::Client c("127.0.0.1", port);
          while (asking_) {
            auto r = c.Get("/api/answer/" + clientID);
            if (r && r->status != 202) break;
            std::this_thread::sleep_for(200ms);
          }
        }) {}
  ~AskingPage() {
    asking_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> asking_{true};  // before thread_, which reads it
  std::thread thread_;
};

rtc::PeerConnectionFactory& Factory() {
  static auto factory = rtc::NewPeerConnectionFactory(/*allowLoopback=*/true);
  return *factory;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::ServerOptions o;
    o.Port = 0;
    o.DBPath = dir / "signal.db";
    auto s = service::SignalServer::Create(o, serviceLog.logger());
    ASSERT_TRUE(s.ok());
    server = std::move(*s);
    ASSERT_TRUE(server->Start().ok());

    Settings() = settingsT{};
    Settings().HostID = "engine-host";
    Settings().SignalingServerURL = server->url();
    Settings().TransfersFile = dir / "transfers.json";
    Settings().ICEServersList.clear();
    Settings().PollingPeriod = 100ms;
    Settings().GatheringTimeout = 2s;
    manager = std::make_unique<TransferManager>(root, log.logger(), signaling, &Factory());
    receiver = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << log.Text() << serviceLog.Text();
    manager->Shutdown();
    manager.reset();
    receiver.reset();
    http.reset();  // closes kept-alive connections, so the server stops at once
    server.reset();
    Settings() = settingsT{};
  }

  // Waits until a log line holds every fragment.
  bool WaitForLog(std::initializer_list<std::string> fragments, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (log.Count(fragments) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  size_t ControlMessages() { return log.Count({"send to signalserver", "type=control"}); }
  // Waits until `done` holds.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // A share with an ID of its own, to show that time passed for others.
  TransferPtr Witness() {
    const std::string n = std::to_string(++files);
    auto t = manager->NewTransfer(dir.Write("witness-" + n + ".bin", "w") + "|witness-" + n);
    EXPECT_TRUE(t.ok()) << t.error().text();
    return t.ok() ? *t : nullptr;
  }
  TransferPtr Share(const std::string& content = "some bytes") {
    auto t = manager->NewTransfer(dir.Write("file-" + std::to_string(++files) + ".bin", content));
    EXPECT_TRUE(t.ok()) << t.error().text();
    return t.ok() ? *t : nullptr;
  }
  // Shares that hold every preparing slot for far longer than a test runs
  // (sparse files of 256 GiB): a share made next stays "preparing" until
  // one of them is deleted.
  std::vector<TransferPtr> TakePreparingSlots() {
    std::vector<TransferPtr> out;
    for (size_t i = 0; i < kMaxPreparingAtOnce; ++i) {
      std::string path = dir / ("huge-" + std::to_string(i) + ".bin");
      std::ofstream{path};
      std::filesystem::resize_file(path, uintmax_t{256} << 30);
      auto t = manager->NewTransfer(path + "|huge-" + std::to_string(i));  // test-mode IDs are per second
      EXPECT_TRUE(t.ok() && *t);
      if (t.ok() && *t) out.push_back(*t);
    }
    return out;
  }
  // The status of a share, once it is `want` (or the last one seen).
  std::string WaitForStatus(const TransferPtr& t, const std::string& want, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string status;
    while ((status = t->ToJson()["DownloadStatus"]) != want && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return status;
  }
  int ShareStatusAtService(const std::string& id) { return receiver->Get("/api/shares/" + id)->status; }
  std::string StoredChecksum(const std::string& id) {
    auto saved = DecodeTransfers(testing::TempDir::Read(dir / "transfers.json"));
    if (saved.ok())
      for (const auto& p : *saved)
        if (p.ID == id) return p.FileChecksum;
    return "(not stored)";
  }
  // The stored checksum once it is `want` (or the last one seen): the save
  // follows the checksum on a task of its own.
  std::string WaitForStoredChecksum(const std::string& id, const std::string& want) {
    std::string got;
    for (int i = 0; i < 500 && (got = StoredChecksum(id)) != want; ++i) std::this_thread::sleep_for(20ms);
    return got;
  }

  // Posts an offer from 127.0.0.<from>: the service queues only a few
  // offers of one address for a share. `clientID` receives the receiver's
  // client ID.
  int PostOffer(const std::string& id, const std::string& sdp, int from = 1, std::string* clientID = nullptr) {
    Json body = Json{{"transferID", id}, {"sdp", sdp}};
    httplib::Client c("127.0.0.1", server->port());
    c.set_interface("127.0.0." + std::to_string(from));
    auto r = c.Post("/api/offer", DumpCompact(body), "application/json");
    if (r && r->status == 201 && clientID) *clientID = (*ParseJson(r->body))["clientID"];
    return r ? r->status : 0;
  }

  testing::TempDir dir;
  testing::LogCapture log, serviceLog;
  std::unique_ptr<service::SignalServer> server;
  std::unique_ptr<net::CurlHttpClient> http = std::make_unique<net::CurlHttpClient>();
  SignalingClient signaling{*http, log.logger()};
  ScopePtr root = Scope::Root();
  std::unique_ptr<TransferManager> manager;
  std::unique_ptr<httplib::Client> receiver;
  int files = 0;
};

TEST_F(EngineTest, ReceiverThatNeverConnectsIsDroppedAndTheShareRegisteredAgain) {
  Settings().ICEConnectionTimeout = 1500ms;
  auto t = Share();
  ASSERT_TRUE(t);
  auto firstSpare = t->Server().Spare();
  ASSERT_TRUE(firstSpare);
  EXPECT_EQ(ControlMessages(), 1u);
  ASSERT_EQ(PostOffer(t->ID, kSilentOffer), 201);
  ASSERT_TRUE(WaitForLog({"received offer", "transferID=" + t->ID, "session=1"}));
  ASSERT_TRUE(WaitForLog({"ERROR", "ICE connection timed out", "timeout=1.5s", "session=1"}));
  ASSERT_TRUE(WaitForLog({"DEBUG", "Reset the transfer", "session=1"}));
  EXPECT_TRUE(WaitFor([&] { return ControlMessages() >= 2; }, 20s));
  EXPECT_EQ(ControlMessages(), 2u) << "one init after the dropped receiver";
  auto spare = t->Server().Spare();
  ASSERT_TRUE(spare);
  EXPECT_NE(spare, firstSpare) << "a fresh spare was armed when the offer was taken";
  EXPECT_TRUE(WaitFor([&] { return t->Server().RunningSessions() == 0 && manager->RunningSessions() == 0; }, 20s));
  // The checksum runs at the lowest priority: on a busy machine it may come
  // after all this.
  EXPECT_EQ(WaitForStatus(t, "Available"), "Available");
  EXPECT_EQ(t->ToJson()["IsEnabled"], true);
}

TEST_F(EngineTest, DeletingWhileWaitingForICEEndsTheWaitAndTheShareStaysGone) {
  Settings().ICEConnectionTimeout = 1500ms;
  auto t = Share();
  ASSERT_TRUE(t);
  ASSERT_EQ(PostOffer(t->ID, kSilentOffer), 201);
  ASSERT_TRUE(WaitForLog({"Wait for ICE connection to establish"}));
  manager->DeleteTransfer(t->ID);
  ASSERT_TRUE(WaitForLog({"ERROR", "ICE connection failed", "error=\"context canceled\""}, 5s));
  // A second share waits for a silent receiver too, from a later start: once
  // its wait has timed out, the deleted share's would have as well, and
  // many polling periods have passed.
  auto witness = Witness();
  ASSERT_TRUE(witness);
  ASSERT_EQ(PostOffer(witness->ID, kSilentOffer, 2), 201);
  ASSERT_TRUE(WaitForLog({"ICE connection timed out", "transferID=" + witness->ID}));
  EXPECT_EQ(log.Count({"ICE connection timed out"}), 1u) << "only the witness's wait timed out";
  EXPECT_EQ(log.Count({"send to signalserver", "type=control", "id=" + t->ID}), 2u) << "init, then the withdrawal";
  EXPECT_EQ(serviceLog.Count({"share withdrawn"}), 1u);
  EXPECT_EQ(serviceLog.Count({"path=/sender", "status=409"}), 0u) << "no poll for the withdrawn share";
  EXPECT_FALSE(manager->GetTransfer(t->ID));
  EXPECT_FALSE(t->Server().Spare());
  EXPECT_EQ(t->Server().RunningSessions(), 0u);
  // The witness's session ends just after its timeout is logged.
  EXPECT_TRUE(WaitFor([&] { return manager->RunningSessions() == 0; }, 20s));
}

// Offers as anyone holding a link may post them, handed to the engine by a
// service that passes them on unchecked. The hostile ones once ended the
// process inside the WebRTC stack; each is refused with a Warn and polling
// goes on. The near misses are what real browsers send, and are answered.
// A stub service's reply to a poll: the next queued offer, or none.
testing::StubServer::Reply NextOffer(std::deque<types::SignalingMessage>& queue) {
  testing::StubServer::Reply r;
  if (queue.empty()) return r;
  r.status = 200;
  r.body = types::Encode(queue.front());
  queue.pop_front();
  return r;
}

TEST_F(EngineTest, HostileOffersAreRefusedAndRealOnesAnswered) {
  Settings().ICEConnectionTimeout = 1s;
  // Replaces the first line that starts with `prefix` (or appends `with`).
  auto replacing = [](std::string prefix, std::string with) {
    return [prefix, with](std::string sdp) {
      auto at = sdp.find(prefix);
      if (at == std::string::npos) return sdp + with;
      auto end = sdp.find("\r\n", at) + 2;
      return sdp.replace(at, end - at, with);
    };
  };
  auto dropping = [&](std::string prefix) { return replacing(prefix, ""); };
  auto adding = [](std::string lines) { return [lines](std::string sdp) { return sdp + lines; }; };
  auto candidates = [](int n, std::string tail = "") {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " + std::to_string(40000 + i) +
             " typ host" + tail + "\r\n";
    return out;
  };
  const std::string kCandidate = "a=candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host";
  // An audio or video section as Chromium writes one, with `mid` (none if
  // empty).
  auto media = [&](std::string kind, std::string mid) {
    return "m=" + kind + " 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n" + kCandidate +
           "\r\na=ice-ufrag:Xq3b\r\na=ice-pwd:4mXPyGgYB7rtPNpHjKmvXlPs\r\na=setup:actpass\r\n" +
           (mid.empty() ? "" : "a=mid:" + mid + "\r\n") +
           "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtpmap:97 rtx/90000\r\n"
           "a=fmtp:97 apt=96\r\n";
  };
  struct Case {
    std::string name;
    std::function<std::string(std::string)> edit;
    std::string refusedFor;  // empty: answered
    // The answer's bundle and sections, in order, as `answerSections`
    // gives them; checked when given.
    std::vector<std::string> answerSections = {};
  };
  const std::vector<Case> cases = {
      {"negative max-message-size", replacing("a=max-message-size:", "a=max-message-size:-5\r\n"), "bad max-message-size"},
      {"max-message-size -1", replacing("a=max-message-size:", "a=max-message-size:-1\r\n"), "bad max-message-size"},
      {"max-message-size INT_MIN", replacing("a=max-message-size:", "a=max-message-size:-2147483648\r\n"), "bad max-message-size"},
      {"max-message-size beyond int", replacing("a=max-message-size:", "a=max-message-size:2147483648\r\n"), "bad max-message-size"},
      {"max-message-size huge", replacing("a=max-message-size:", "a=max-message-size:99999999999999999999\r\n"), "bad max-message-size"},
      {"setup holdconn", replacing("a=setup:", "a=setup:holdconn\r\n"), "bad setup role"},
      {"setup unknown", replacing("a=setup:", "a=setup:both\r\n"), "bad setup role"},
      {"two data sections", adding("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"), "more than one data channel section"},
      {"audio section only", replacing("m=application", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), "no data channel section"},
      {"four sections", adding(media("audio", "1") + media("video", "2") + media("video", "3")), "too many media sections"},
      {"media section without mid", adding(media("video", "")), "missing mid"},
      {"media section with the data's mid", adding(media("video", "0")), "two sections with one mid"},
      {"withdrawn media section", adding("m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n"), "withdrawn media section"},
      {"media section's payload type not a number", adding("m=video 9 UDP/TLS/RTP/SAVPF VP8\r\na=mid:1\r\n"), "bad payload type"},
      {"media section's codec with a semicolon", adding("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 VP8;x/90000\r\n"), "bad rtpmap"},
      {"unknown section", adding("m=text 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:1\r\n"), "not a data channel section"},
      {"rejected section", replacing("m=application", "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"), "the data section is rejected"},
      {"no media section", dropping("m=application"), "no data channel section"},
      {"no ice-ufrag", dropping("a=ice-ufrag:"), "missing ICE credentials"},
      {"no ice-pwd", dropping("a=ice-pwd:"), "missing ICE credentials"},
      {"short ice-pwd", replacing("a=ice-pwd:", "a=ice-pwd:short\r\n"), "bad ice-pwd"},
      {"two different ice-ufrag", adding("a=ice-ufrag:Other\r\n"), "several ice-ufrag"},
      {"no fingerprint", dropping("a=fingerprint:"), "missing fingerprint"},
      {"short fingerprint", replacing("a=fingerprint:", "a=fingerprint:sha-256 2E:8B\r\n"), "bad fingerprint length"},
      {"unknown fingerprint hash", replacing("a=fingerprint:", "a=fingerprint:md5 2E:8B\r\n"), "unsupported fingerprint hash"},
      {"sctp-port 0", replacing("a=sctp-port:", "a=sctp-port:0\r\n"), "bad sctp-port"},
      {"sctp-port too large", replacing("a=sctp-port:", "a=sctp-port:70000\r\n"), "bad sctp-port"},
      {"no mid", dropping("a=mid:"), "missing mid"},
      {"escape character", adding("a=tool:\x1b[31m\r\n"), "not clean UTF-8 text"},
      {"NUL byte", adding(std::string("a=tool:x\0y\r\n", 12)), "not clean UTF-8 text"},
      {"too many candidates", adding(candidates(65)), "too many candidates"},
      {"candidate priority beyond 32 bits", adding("a=candidate:1 1 udp 4294967296 127.0.0.1 40000 typ host\r\n"), "bad candidate priority"},
      {"candidate port too large", adding("a=candidate:1 1 udp 1 127.0.0.1 70000 typ host\r\n"), "bad candidate port"},
      {"candidate of unknown type", adding("a=candidate:1 1 udp 1 127.0.0.1 4000 typ bogus\r\n"), "bad candidate type"},
      {"not SDP", [](std::string) { return std::string("hello"); }, "malformed line"},
      {"no version line", dropping("v=0"), "does not start with v=0"},
      {"larger than 32 KiB", adding("a=x:" + std::string(33 * 1024, 'x') + "\r\n"), "larger than 32768 bytes"},
      // Near misses, as browsers send them.
      {"max-message-size 0 (no limit)", replacing("a=max-message-size:", "a=max-message-size:0\r\n"), ""},
      {"max-message-size of Firefox", replacing("a=max-message-size:", "a=max-message-size:1073741823\r\n"), ""},
      {"largest max-message-size", replacing("a=max-message-size:", "a=max-message-size:2147483647\r\n"), ""},
      {"no max-message-size", dropping("a=max-message-size:"), ""},
      // The download page's: a video section it receives nothing on, the
      // data section after it, one bundle for both.
      {"video section before the data section",
       [&](std::string sdp) {
         auto at = sdp.find("m=application");
         sdp.insert(at, media("video", "v"));
         return replacing("a=group:BUNDLE", "a=group:BUNDLE v 0\r\n")(sdp);
       },
       "", {"a=group:BUNDLE v 0", "m=video fingerprint v inactive 96 VP8/90000", "m=application fingerprint 0"}},
      {"audio and video sections after the data section", adding(media("audio", "a") + media("video", "v")), "",
       {"a=group:BUNDLE 0 a v", "m=application fingerprint 0", "m=audio fingerprint a inactive 96 VP8/90000",
        "m=video fingerprint v inactive 96 VP8/90000"}},
      {"setup active, candidates and extensions",
       [&](std::string sdp) {
         return replacing("a=setup:", "a=setup:active\r\n")(sdp) + candidates(62, " generation 0 network-id 1 network-cost 10") +
                "a=candidate:2 1 TCP 1518280447 host-1.local 9 typ host tcptype active unknown-key value\r\n"
                "a=end-of-candidates\r\na=sendrecv\r\na=extmap-allow-mixed\r\n";
       },
       ""},
      {"setup passive, line feeds only, fingerprint at session level",
       [&](std::string sdp) {
         sdp = replacing("a=setup:", "a=setup:passive\r\n")(sdp);
         auto at = sdp.find("a=fingerprint:");
         auto fp = sdp.substr(at, sdp.find("\r\n", at) + 2 - at);
         sdp.erase(at, fp.size());
         sdp.insert(sdp.find("m=application"), fp);
         std::string lf;
         for (char c : sdp)
           if (c != '\r') lf += c;
         return lf + kCandidate + "\n";
       },
       ""},
  };

  // The stub hands out one offer per poll, as the service does, while the
  // host is not busy.
  std::mutex mu;  // guards queue
  std::deque<types::SignalingMessage> queue;
  testing::StubServer service([&](const httplib::Request& req) {
    testing::StubServer::Reply r;
    if (req.body.find("\"type\":\"poll\"") == std::string::npos || req.get_header_value("X-Ottersend-Busy") == "1")
      return r;
    std::lock_guard lk(mu);
    return NextOffer(queue);
  });
  Settings().SignalingServerURL = service.url();
  auto t = Share();
  ASSERT_TRUE(t);
  auto answered = [&](const std::string& client) {
    for (const auto& r : service.requests())
      if (r.body.find("\"type\":\"answer\"") != std::string::npos && r.body.find("\"" + client + "\"") != std::string::npos)
        return true;
    return false;
  };
  // The answer's bundle and media sections: "m=<kind> <mid>" each, with
  // what it says of its fingerprint (one for all), direction and codec.
  auto answerSections = [&](const std::string& client) {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) {
      if (r.body.find("\"type\":\"answer\"") == std::string::npos || r.body.find("\"" + client + "\"") == std::string::npos)
        continue;
      auto answer = types::DecodeSignalingMessage(r.body);
      if (!answer) continue;
      std::istringstream lines(answer->SDP);
      std::string fingerprint;
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("a=group:")) out.push_back(line);
        if (line.starts_with("m=")) out.push_back(line.substr(0, line.find(' ')));
        if (line.starts_with("a=mid:")) out.back() += " " + line.substr(6);
        if (line == "a=inactive") out.back() += " inactive";
        if (line.starts_with("a=rtpmap:")) out.back() += " " + line.substr(9);
        if (line.starts_with("a=fingerprint:")) {
          if (!fingerprint.empty() && line != fingerprint) out.push_back("another fingerprint");
          fingerprint = line;
          out.back() += " fingerprint";
        }
      }
    }
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::SignalingMessage offer;
    offer.ClientID = "client-" + std::to_string(++n);
    offer.TransferID = t->ID;
    offer.Type = "offer";
    offer.SDP = c.edit(kSilentOffer);
    {
      std::lock_guard lk(mu);
      queue.push_back(offer);
    }
    if (c.refusedFor.empty()) {
      EXPECT_TRUE(WaitFor([&] { return answered(offer.ClientID); }, 20s)) << "the offer is answered";
      if (!c.answerSections.empty()) {
        EXPECT_EQ(answerSections(offer.ClientID), c.answerSections);
      }
    } else {
      EXPECT_TRUE(WaitForLog({"WARN", "offer refused", "client=" + offer.ClientID, "invalid offer: " + c.refusedFor}));
      EXPECT_FALSE(answered(offer.ClientID));
    }
  }
  EXPECT_EQ(log.Count({"failed to set remote description"}), 0u);
  EXPECT_TRUE(t->Server().Spare()) << "still armed for the next receiver";
  EXPECT_TRUE(WaitFor([&] { return t->Server().RunningSessions() == 0; }, 20s));
  EXPECT_EQ(WaitForStatus(t, "Available"), "Available");
}

TEST_F(EngineTest, AnAnswerTheServiceCouldNotTakeIsSentAgainWhileItIsAway) {
  Settings().ICEConnectionTimeout = 2s;
  // One offer per poll; the answers of "away" are refused twice (once with
  // Retry-After), as by a service restarting behind its proxy; "gone"'s
  // receiver is no longer there.
  std::mutex mu;  // guards queue and answers
  std::deque<types::SignalingMessage> queue;
  std::map<std::string, int> answers;
  std::chrono::steady_clock::time_point taken;  // when "away"'s answer was taken
  testing::StubServer service([&](const httplib::Request& req) {
    testing::StubServer::Reply r;
    std::lock_guard lk(mu);
    if (req.body.find("\"type\":\"answer\"") != std::string::npos) {
      const std::string client = req.body.find("\"away\"") != std::string::npos ? "away" : "gone";
      const int n = ++answers[client];
      if (client == "gone") return testing::StubServer::Reply{.status = 409, .body = R"({"error":"no receiver waits"})"};
      if (n == 1) return testing::StubServer::Reply{.status = 503, .body = R"({"error":"unavailable"})"};
      if (n == 2)
        return testing::StubServer::Reply{.status = 503, .body = R"({"error":"unavailable"})", .headers = {{"Retry-After", "2"}}};
      taken = std::chrono::steady_clock::now();
      return r;
    }
    if (req.body.find("\"type\":\"poll\"") == std::string::npos) return r;
    return NextOffer(queue);
  });
  Settings().SignalingServerURL = service.url();
  auto t = Share();
  ASSERT_TRUE(t);
  for (const char* client : {"away", "gone"}) {
    types::SignalingMessage offer;
    offer.ClientID = client;
    offer.TransferID = t->ID;
    offer.Type = "offer";
    offer.SDP = kSilentOffer;
    std::lock_guard lk(mu);
    queue.push_back(offer);
  }
  ASSERT_TRUE(WaitFor([&] { std::lock_guard lk(mu); return answers["away"] == 3 && answers["gone"] == 1; }, 20s));
  EXPECT_TRUE(WaitForLog({"WARN", "failed to send answer, trying again", "503", "retryIn=1s"}));
  EXPECT_TRUE(WaitForLog({"WARN", "failed to send answer, trying again", "503", "retryIn=2s"}));
  EXPECT_TRUE(WaitForLog({"ERROR", "failed to send answer", "409"}));
  // The receiver that got its answer (it never connects here) has the
  // whole time limit from then on: the retries took 3 s of it.
  EXPECT_TRUE(WaitForLog({"ICE connection timed out"}));
  std::lock_guard lk(mu);
  EXPECT_GE(std::chrono::steady_clock::now() - taken, 2s);
  EXPECT_EQ(answers["gone"], 1) << "a receiver that is gone is not answered again";
}

TEST_F(EngineTest, LostRegistrationIsRenewedOncePerMinute) {
  auto t = Share();
  ASSERT_TRUE(t);
  // The service forgets the share (as after a reset of its database).
  net::CurlHttpClient other;
  SignalingClient stranger(other, serviceLog.logger());
  ASSERT_TRUE(stranger.sendDeleteMessage(*t).ok());
  ASSERT_TRUE(WaitForLog({"WARN", "share unknown to the signaling service, registering it again"}, 5s));
  const size_t polls = serviceLog.Count({"path=/sender"});
  ASSERT_TRUE(WaitFor([&] { return serviceLog.Count({"path=/sender"}) >= polls + 10; }, 20s)) << "ten more polls";
  EXPECT_EQ(log.Count({"share unknown to the signaling service"}), 1u);
  EXPECT_EQ(serviceLog.Count({"share registered"}), 2u) << "registered at creation and once again";
}

// The list hears when a share's service stops answering, and when it
// answers again.
TEST_F(EngineTest, AShareKnowsWhenItsServiceCannotBeReached) {
  // The service goes away and comes back on the same address; the settings
  // stay as they are while the share runs.
  auto accept = [](const httplib::Request&) { return testing::StubServer::Reply{}; };
  auto service = std::make_unique<testing::StubServer>(accept);
  const int port = service->port();
  Settings().SignalingServerURL = service->url();
  auto t = Share();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Server().ServiceReachable());
  service.reset();
  ASSERT_TRUE(WaitFor([&] { return !t->Server().ServiceReachable(); }, 5s));
  service = std::make_unique<testing::StubServer>(accept, port);
  ASSERT_GT(service->port(), 0);
  ASSERT_TRUE(WaitFor([&] { return t->Server().ServiceReachable(); }, 5s));
}

// A service that refuses polls (a limit, an outage) is a service in trouble,
// and the share waits as long as it asks before polling again.
TEST_F(EngineTest, RefusedPollsMarkTheServiceAndHonourRetryAfter) {
  std::mutex mu;  // guards polls and refusing
  std::vector<std::chrono::steady_clock::time_point> polls;
  bool refusing = false;
  testing::StubServer service([&](const httplib::Request& req) {
    testing::StubServer::Reply r;
    std::lock_guard lk(mu);
    if (req.body.find("\"type\":\"poll\"") == std::string::npos || !refusing) return r;
    polls.push_back(std::chrono::steady_clock::now());
    return testing::StubServer::Reply{.status = 429, .body = R"({"error":"too many requests"})", .headers = {{"Retry-After", "1"}}};
  });
  Settings().SignalingServerURL = service.url();
  auto t = Share();
  ASSERT_TRUE(t);
  {
    std::lock_guard lk(mu);
    refusing = true;
  }
  ASSERT_TRUE(WaitFor([&] { return !t->Server().ServiceReachable(); }, 5s));
  ASSERT_TRUE(WaitFor([&] { std::lock_guard lk(mu); return polls.size() >= 3; }, 20s));
  {
    std::lock_guard lk(mu);
    for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 950ms) << "poll " << i;
    refusing = false;
  }
  EXPECT_GE(log.Count({"WARN", "poll refused by the signaling service", "too many requests", "retryAfter=1s"}), 1u);
  ASSERT_TRUE(WaitFor([&] { return t->Server().ServiceReachable(); }, 5s));
}

TEST_F(EngineTest, ShareDeletedWhileRegisteringAgainIsWithdrawnLast) {
  // The service forgets the share; the registration that follows hangs until
  // the user deletes the share.
  std::atomic<int> inits{0};
  std::atomic<bool> serving{false};  // from then on every share is served
  testing::StubServer service([&](const httplib::Request& req) {
    testing::StubServer::Reply r;
    if (serving) return r;
    if (req.body.find("\"type\":\"poll\"") != std::string::npos) r.status = 409;
    if (req.body.find("\"command\":10") != std::string::npos && ++inits > 1) r.hang = true;
    return r;
  });
  Settings().SignalingServerURL = service.url();
  auto t = Share();
  ASSERT_TRUE(t);
  for (int i = 0; i < 100 && inits < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(inits, 2);
  manager->DeleteTransfer(t->ID);
  auto commands = [&] {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      if (auto at = r.body.find("\"command\":"); at != std::string::npos && r.body.find("\"type\":\"control\"") != std::string::npos)
        out.push_back(r.body.substr(at + 10, 2));
    return out;
  };
  for (int i = 0; i < 100 && commands().size() < 4; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(commands(), (std::vector<std::string>{"10", "10", "25", "25"}))
      << "the withdrawal is sent again after the registration it may have overtaken";
  // Another share polls several times meanwhile: the deleted one does not.
  serving = true;
  auto seen = service.requests().size();
  auto witness = Witness();
  ASSERT_TRUE(witness);
  auto since = [&] {
    auto all = service.requests();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(seen));
    return all;
  };
  ASSERT_TRUE(WaitFor([&] {
    auto polls = std::ranges::count_if(since(), [&](const auto& r) {
      return r.body.find(witness->ID) != std::string::npos && r.body.find("\"type\":\"poll\"") != std::string::npos;
    });
    return polls >= 5;
  }, 20s));
  for (const auto& r : since()) EXPECT_EQ(r.body.find(t->ID), std::string::npos) << "nothing for the deleted share";
  Settings().SignalingServerURL = server->url();
}

TEST_F(EngineTest, ReceiversBeyondTheLimitWaitAndTheSenderSaysBusy) {
  Settings().ICEConnectionTimeout = 20s;
  auto t = Share();
  ASSERT_TRUE(t);
  for (size_t i = 0; i <= kMaxDownloadsPerShare; ++i) ASSERT_EQ(PostOffer(t->ID, kSilentOffer, 1 + i), 201);
  ASSERT_TRUE(WaitForLog({"received offer", "session=" + std::to_string(kMaxDownloadsPerShare)}));
  for (int i = 0; i < 100 && serviceLog.Count({"sender busy"}) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(serviceLog.Count({"sender busy"}), 0u) << "the service hears that the sender is busy";
  EXPECT_EQ(t->Server().RunningSessions(), kMaxDownloadsPerShare);
  EXPECT_EQ(log.Count({"received offer"}), kMaxDownloadsPerShare) << "the last offer waits at the service";
  EXPECT_TRUE(t->Server().Spare()) << "still armed for the next receiver";
  manager->DeleteTransfer(t->ID);
  EXPECT_EQ(manager->RunningSessions(), 0u) << "delete ends every session";
  EXPECT_EQ(t->Server().RunningSessions(), 0u);
}

// A full share whose receivers never connect: while another waits, the one
// that has held its slot past the connecting grace gives it up.
TEST_F(EngineTest, AWaitingReceiverTakesTheSlotOfOneThatNeverConnected) {
  Settings().ICEConnectionTimeout = 120s;  // on its own, no slot comes free within the test
  auto t = Share();
  ASSERT_TRUE(t);
  for (size_t i = 1; i <= kMaxDownloadsPerShare; ++i) ASSERT_EQ(PostOffer(t->ID, kSilentOffer, static_cast<int>(i)), 201);
  ASSERT_TRUE(WaitForLog({"received offer", "session=" + std::to_string(kMaxDownloadsPerShare)}));
  std::string waiting;
  ASSERT_EQ(PostOffer(t->ID, kSilentOffer, 100, &waiting), 201);
  AskingPage page(server->port(), waiting);
  ASSERT_TRUE(WaitForLog({"WARN", "receiver too slow while others wait, giving its slot up", "bytesPerSecond=0",
                          "state=connecting"},
                         60s));
  EXPECT_TRUE(WaitFor([&] { return log.Count({"received offer"}) == kMaxDownloadsPerShare + 1; }, 30s))
      << "the waiting receiver was answered";
  EXPECT_EQ(log.Count({"receiver too slow while others wait"}), 1u) << "one slot for one waiting receiver";
  EXPECT_EQ(t->Server().RunningSessions(), kMaxDownloadsPerShare);
}

// One address holding more than its share of a full share's slots (it
// took them while nobody else waited): a receiver of another address that
// waits takes one of them back at once, not after the connecting grace.
TEST_F(EngineTest, AnAddressBeyondItsShareMakesRoomForAnother) {
  Settings().ICEConnectionTimeout = 120s;
  auto t = Share();
  ASSERT_TRUE(t);
  constexpr int kOffice = 1;
  const size_t officeSessions = kFairDownloadsPerAddress + 1;
  for (size_t i = 1; i <= kMaxDownloadsPerShare; ++i) {
    ASSERT_EQ(PostOffer(t->ID, kSilentOffer, i <= officeSessions ? kOffice : static_cast<int>(i)), 201);
    ASSERT_TRUE(WaitForLog({"received offer", "session=" + std::to_string(i)}));  // one at a time: a few wait per address
  }
  std::string waiting;
  ASSERT_EQ(PostOffer(t->ID, kSilentOffer, 100, &waiting), 201);
  AskingPage page(server->port(), waiting);
  ASSERT_TRUE(WaitForLog({"WARN", "receiver of an address beyond its share of the slots, giving its slot up",
                          "addressSessions=" + std::to_string(officeSessions)}));
  EXPECT_TRUE(WaitFor([&] { return log.Count({"received offer", "client=" + waiting}) == 1; }, 20s))
      << "the waiting receiver was answered";
  EXPECT_EQ(log.Count({"giving its slot up"}), 1u);
  EXPECT_EQ(t->Server().RunningSessions(), kMaxDownloadsPerShare);
}

// Receivers of other shares filling the process's slots leave a share its
// own; and shares that serve nobody, their polls waiting at the service for
// a receiver, hold no slot the others could use meanwhile.
TEST_F(EngineTest, ReceiversOfOtherSharesCannotTakeEveryShareItsSlot) {
  Settings().ICEConnectionTimeout = 120s;
  const size_t fullShares = kMaxDownloadsPerProcess / kMaxDownloadsPerShare;
  int from = 0;
  // Explicit IDs: test-mode IDs are made per second.
  auto share = [&](const std::string& name) {
    auto t = manager->NewTransfer(dir.Write("f-" + name, "bytes") + "|share-" + name);
    EXPECT_TRUE(t.ok()) << t.error().text();
    return t.ok() ? *t : nullptr;
  };
  for (const char* quiet : {"quiet-1", "quiet-2"}) ASSERT_TRUE(share(quiet));
  ASSERT_TRUE(WaitFor([&] { return server->HeldRequests() == 2; }, 20s)) << "both quiet shares' polls wait";
  std::vector<TransferPtr> full;
  for (size_t i = 0; i < fullShares; ++i) {
    auto t = share(std::to_string(i));
    ASSERT_TRUE(t);
    full.push_back(t);
    for (size_t k = 0; k < kMaxDownloadsPerShare; ++k) ASSERT_EQ(PostOffer(t->ID, kSilentOffer, ++from), 201);
  }
  // The process counts a slot as soon as it is taken (a waiting poll takes
  // one for the offer it brings back): the shares' sessions are what to wait
  // for.
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(full.begin(), full.end(),
                       [](const TransferPtr& t) { return t->Server().RunningSessions() == kMaxDownloadsPerShare; });
  }, 30s));
  EXPECT_EQ(manager->RunningSessions(), kMaxDownloadsPerProcess);
  auto last = share("last");
  ASSERT_TRUE(last);
  ASSERT_EQ(PostOffer(last->ID, kSilentOffer, ++from), 201);
  EXPECT_TRUE(WaitFor([&] { return last->Server().RunningSessions() == kDownloadsAlwaysPerShare; }, 20s));
  EXPECT_EQ(manager->RunningSessions(), kMaxDownloadsPerProcess + kDownloadsAlwaysPerShare);
}

// A share serving a receiver waits at the service for the next one too
// (with the slot it took for it, the process having room to spare): a
// receiver who comes later is answered when its offer comes.
TEST_F(EngineTest, AShareServingAReceiverWaitsForTheNext) {
  Settings().ICEConnectionTimeout = 120s;
  auto t = manager->NewTransfer(dir.Write("busy.bin", "bytes"));
  ASSERT_TRUE(t.ok()) << t.error().text();
  ASSERT_TRUE(WaitFor([&] { return server->HeldRequests() == 1; }, 20s)) << "its poll waits for a first receiver";
  ASSERT_EQ(PostOffer((*t)->ID, kSilentOffer, 1), 201);
  ASSERT_TRUE(WaitFor([&] { return (*t)->Server().RunningSessions() == 1; }, 20s));
  EXPECT_TRUE(WaitFor([&] { return server->HeldRequests() == 1; }, 20s)) << "and then for a second";
  ASSERT_EQ(PostOffer((*t)->ID, kSilentOffer, 2), 201);
  EXPECT_TRUE(WaitFor([&] { return (*t)->Server().RunningSessions() == 2; }, 20s));
  // The slot a waiting poll held goes back with the share, as the
  // receivers' do.
  manager->DeleteTransfer((*t)->ID);
  EXPECT_TRUE(WaitFor([&] { return manager->RunningSessions() == 0; }, 20s));
}

// Shares serving nobody wait at the service with at most kMaxWaitingPolls
// of the process's polls at once, busy or not; the shares beyond them poll
// a period apart and still take their receivers.
TEST_F(EngineTest, AtMostFourPollsWaitAndTheOtherSharesStillTakeReceivers) {
  Settings().ICEConnectionTimeout = 120s;
  std::vector<TransferPtr> shares;
  for (size_t i = 0; i < kMaxWaitingPolls + 2; ++i) {
    // Explicit IDs: test-mode IDs are made per second.
    auto t = manager->NewTransfer(dir.Write("w-" + std::to_string(i), "bytes") + "|waits-" + std::to_string(i));
    ASSERT_TRUE(t.ok()) << t.error().text();
    shares.push_back(*t);
  }
  ASSERT_TRUE(WaitFor([&] { return server->HeldRequests() == kMaxWaitingPolls; }, 20s));
  // The most polls the service held at once while every share took a
  // receiver, read every few milliseconds on a thread of the test (a cap
  // that is not kept holds more for a period at a time).
  std::atomic<size_t> most{0};
  std::jthread watch([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const size_t held = server->HeldRequests();
      if (held > most.load()) most = held;
      std::this_thread::sleep_for(2ms);
    }
  });
  int from = 0;
  for (const auto& t : shares) ASSERT_EQ(PostOffer(t->ID, kSilentOffer, ++from), 201);
  EXPECT_TRUE(WaitFor([&] {
    return std::all_of(shares.begin(), shares.end(), [](const TransferPtr& t) { return t->Server().RunningSessions() == 1; });
  }, 30s));
  watch.request_stop();
  watch.join();
  EXPECT_LE(most.load(), kMaxWaitingPolls);
}

TEST_F(EngineTest, RefusedRegistrationFailsTheShare) {
  // Refuses the first registration; serves whatever comes after it.
  std::atomic<bool> refused{false};
  testing::StubServer refusing([&](const httplib::Request&) {
    if (refused.exchange(true)) return testing::StubServer::Reply{};
    return testing::StubServer::Reply{.status = 429, .body = R"({"error":"too many shares"})"};
  });
  Settings().SignalingServerURL = refusing.url();
  auto r = manager->NewTransfer(dir.Write("refused.bin", "bytes"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to send transfer init message: refused: 429 Too Many Requests: too many shares");
  EXPECT_EQ(manager->Count(), 0u);
  EXPECT_EQ(manager->RunningSessions(), 0u);
  // Another share polls several times meanwhile: the refused one does not.
  auto witness = Witness();
  ASSERT_TRUE(witness);
  ASSERT_TRUE(WaitFor([&] { return refusing.requests().size() >= 7; }, 20s));
  auto all = refusing.requests();
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_NE(all[i].body.find(witness->ID), std::string::npos) << "the refused share does not poll";
  Settings().SignalingServerURL = server->url();
}

// The pin a page takes from the a=fingerprint line of the answer to an
// offer for share `id`: the first 16 bytes of the SHA-256 fingerprint in
// unpadded base64url.
static std::string PinOfAnswer(int port, const std::string& clientID) {
  httplib::Client c("127.0.0.1", port);
  std::string sdp;
  for (int i = 0; i < 500 && sdp.empty(); ++i) {
    if (auto r = c.Get("/api/answer/" + clientID); r && r->status == 200) {
      sdp = (*ParseJson(r->body))["sdp"];
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  auto at = sdp.find("a=fingerprint:sha-256 ");
  if (at == std::string::npos) return "(no SHA-256 fingerprint in the answer)";
  std::string bytes;
  for (size_t i = at + 22; bytes.size() < 16; i += 3) bytes += static_cast<char>(std::stoi(sdp.substr(i, 2), nullptr, 16));
  std::string b64, pin;
  AppendBase64(b64, bytes);
  for (char ch : b64)
    if (ch != '=') pin += ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return pin;
}

// Every link carries the pin of the certificate that the share's answers
// show, and both hold across a restart: a link made before it still
// verifies after it. The stored link stays plain.
TEST_F(EngineTest, LinksPinTheCertificateThatAnswersShowAcrossARestart) {
  auto t = Share();
  ASSERT_TRUE(t);
  const std::string link = t->Link();
  const auto hash = link.find("#fp=");
  ASSERT_NE(hash, std::string::npos) << link;
  const std::string pin = link.substr(hash + 4);
  EXPECT_EQ(pin.size(), 22u);
  EXPECT_EQ(link.substr(0, hash), t->URL);
  EXPECT_EQ(t->ToJson()["URL"], link) << "the page shows and copies the whole link";
  EXPECT_EQ(std::filesystem::status(dir / "certificate.pem").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string client;
  ASSERT_EQ(PostOffer(t->ID, kSilentOffer, 1, &client), 201);
  EXPECT_EQ(PinOfAnswer(server->port(), client), pin);

  const std::string id = t->ID;
  t.reset();
  manager->Shutdown();
  manager.reset();
  EXPECT_EQ(DecodeTransfers(testing::TempDir::Read(dir / "transfers.json"))->at(0).URL, link.substr(0, hash));
  manager = std::make_unique<TransferManager>(root, log.logger(), signaling, &Factory());
  ASSERT_TRUE(manager->LoadTransfers().ok());
  auto restored = *manager->GetTransfer(id);
  EXPECT_EQ(restored->Link(), link);
  ASSERT_EQ(WaitForStatus(restored, "Available"), "Available");
  ASSERT_EQ(PostOffer(id, kSilentOffer, 2, &client), 201);
  EXPECT_EQ(PinOfAnswer(server->port(), client), pin) << "the same certificate after the restart";

  // A damaged certificate file is replaced by a new identity.
  restored.reset();
  manager->Shutdown();
  manager.reset();
  dir.Write("certificate.pem", "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
  manager = std::make_unique<TransferManager>(root, log.logger(), signaling, &Factory());
  EXPECT_EQ(log.Count({"WARN", "certificate file unreadable, making a new one"}), 1u);
  ASSERT_TRUE(manager->LoadTransfers().ok());
  const std::string renewed = (*manager->GetTransfer(id))->Link();
  EXPECT_NE(renewed, link);
  EXPECT_EQ(renewed.find("#fp="), hash);
}

TEST_F(EngineTest, ExpiredRestoredShareIsDisabledAtFirstTick) {
  std::string file = dir.Write("old.bin", "old content");
  dir.Write("transfers.json", R"([{"id":"old","hostID":"engine-host","filePath":")" + file +
                                  R"(","fileName":"old.bin","fileSize":11,"isEnabled":true,"isTest":true,
                                    "fileChecksum":"c","timeOutUTC":"2020-01-01T00:00:00Z","url":"u","downloads":3}])");
  ASSERT_TRUE(manager->LoadTransfers().ok());
  auto t = *manager->GetTransfer("old");
  EXPECT_EQ(t->ToJson()["DownloadStatus"], "Available");
  ASSERT_TRUE(WaitForLog({"INFO", "Transfer disabled", "transferID=old"}));
  EXPECT_EQ(log.Count({"INFO", "transfer timed out", "timeOutUTC=2020-01-01T00:00:00Z"}), 1u);
  EXPECT_EQ(ControlMessages(), 1u) << "the withdrawal only; restore registers nothing";
  EXPECT_EQ(serviceLog.Count({"path=/sender"}), 1u) << "no poll before the expiry check";
  Json j = t->ToJson();
  EXPECT_EQ(j["DownloadStatus"], "");
  EXPECT_EQ(j["IsEnabled"], false);
  auto saved = DecodeTransfers(testing::TempDir::Read(dir / "transfers.json"));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_FALSE((*saved)[0].IsEnabled);
  EXPECT_EQ((*saved)[0].Downloads, 3);
}

// BLAKE2b-256 of "some bytes", the content Share() writes, from `b2sum -l 256`.
constexpr const char* kSomeBytesChecksum = "f486ab0b260b8472f77f0e7744290c856fe8edce9e19dbca88cb8e75eca16896";

TEST_F(EngineTest, LinkComesBeforeTheChecksumWhichFollowsInTurn) {
  auto blockers = TakePreparingSlots();
  ASSERT_EQ(blockers.size(), kMaxPreparingAtOnce);
  auto t = Share();
  ASSERT_TRUE(t);
  // Live at once: registered, armed and saved, without a checksum.
  EXPECT_EQ(ShareStatusAtService(t->ID), 200);
  EXPECT_TRUE(t->Server().Spare());
  EXPECT_EQ(t->ToJson()["FileChecksum"], "");
  EXPECT_EQ(t->ToJson()["DownloadStatus"], "preparing");
  EXPECT_EQ(StoredChecksum(t->ID), "");
  // Both slots are at work: the new share waits for one of them.
  ASSERT_TRUE(WaitFor([&] { return blockers[0]->Preparing().Hashed > 0 && blockers[1]->Preparing().Hashed > 0; }, 20s));
  EXPECT_EQ(t->Preparing().Hashed, 0) << "it waits for a free slot";

  manager->DeleteTransfer(blockers[0]->ID);
  EXPECT_EQ(WaitForStatus(t, "Available"), "Available");
  EXPECT_EQ(t->ToJson()["FileChecksum"], kSomeBytesChecksum);
  EXPECT_EQ(WaitForStoredChecksum(t->ID, kSomeBytesChecksum), kSomeBytesChecksum);
  EXPECT_EQ(log.Count({"INFO", "file checksum calculated", "transferID=" + t->ID}), 1u);
  EXPECT_EQ(blockers[1]->ToJson()["DownloadStatus"], "preparing");
}

TEST_F(EngineTest, ShareStoppedWhilePreparingPreparesAgainAtStart) {
  auto blockers = TakePreparingSlots();
  auto t = Share();
  ASSERT_TRUE(t);
  const std::string id = t->ID;
  t.reset();
  manager->Shutdown();
  manager.reset();
  EXPECT_EQ(StoredChecksum(id), "");
  // Only the share stopped while waiting comes back.
  for (const auto& b : blockers) std::filesystem::remove(b->FilePath);
  blockers.clear();

  manager = std::make_unique<TransferManager>(root, log.logger(), signaling, &Factory());
  ASSERT_TRUE(manager->LoadTransfers().ok());
  ASSERT_EQ(manager->Count(), 1u);
  auto restored = *manager->GetTransfer(id);
  EXPECT_EQ(WaitForStatus(restored, "Available"), "Available");
  EXPECT_EQ(WaitForStoredChecksum(id, kSomeBytesChecksum), kSomeBytesChecksum);
  EXPECT_TRUE(restored->Server().Spare()) << "and it serves";
}

// A file written to at its end all the while (a log) is served as far as
// its shared size: that part holds still, whatever is appended.
TEST_F(EngineTest, AFileThatKeepsGrowingIsPreparedAsFarAsItsSharedSize) {
  const std::string path = dir / "growing.log";
  std::ofstream{path};
  // Hashing it takes milliseconds at least and appends come every one, so
  // they come meanwhile. At 32 MiB a build with sanitizers on two busy
  // cores took longer than the wait below to hash it twice.
  std::filesystem::resize_file(path, 8 << 20);
  std::atomic<bool> appending{true};
  std::thread appender([&] {
    std::ofstream out(path, std::ios::app);
    while (appending) {
      out << "another line\n" << std::flush;
      std::this_thread::sleep_for(1ms);
    }
  });
  auto t = manager->NewTransfer(path);
  std::string status = t.ok() ? WaitForStatus(*t, "Available", 60s) : "";
  appending = false;
  appender.join();
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(status, "Available");
  // The size it had when it was shared (appends may have come before).
  EXPECT_GE((*t)->FileSize, 8 << 20);
  EXPECT_EQ((*t)->ToJson()["FileChecksum"], *CalculateFileChecksum(path, nullptr, {}, (*t)->FileSize));
}

TEST_F(EngineTest, FileUnreadableWhilePreparingMakesTheShareUnavailableAndWithdrawn) {
  auto blockers = TakePreparingSlots();
  auto t = Share();
  ASSERT_TRUE(t);
  std::filesystem::remove(t->FilePath);
  manager->DeleteTransfer(blockers[0]->ID);
  EXPECT_EQ(WaitForStatus(t, "unavailable"), "unavailable");
  ASSERT_TRUE(WaitForLog({"ERROR", "failed to calculate file checksum, the share is unavailable",
                          "transferID=" + t->ID, "failed to open file"}));
  EXPECT_EQ(t->Preparing().Error.rfind("failed to open file: ", 0), 0u) << t->Preparing().Error;
  // It stops serving, then is withdrawn: once the service has let it go,
  // it serves no more.
  for (int i = 0; i < 500 && ShareStatusAtService(t->ID) != 404; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ShareStatusAtService(t->ID), 404) << "withdrawn from the service";
  EXPECT_FALSE(t->Server().Spare()) << "it no longer serves";
  EXPECT_TRUE(manager->GetTransfer(t->ID)) << "still listed, with its error";
}

}  // namespace
}  // namespace ottersend::host
