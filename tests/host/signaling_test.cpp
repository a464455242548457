#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/cancel.h"
#include "net/http_client.h"
#include "host/settings.h"
#include "host/signaling.h"
#include "host/transfer.h"
#include "support/log_capture.h"
#include "support/stub_server.h"

namespace ottersend::host {
namespace {

using testing::StubServer;

class SignalingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings() = settingsT{};
    Settings().SignalingServerURL = server.url();
    Settings().HostVersion = "2025-04-07T00:00:00Z";
  }
  void TearDown() override { Settings() = settingsT{}; }

  void Reply(int status, std::string body, std::string reason = "") {
    server.SetScript([=](const httplib::Request&) { return StubServer::Reply{status, body, reason}; });
  }
  Transfer MakeTransfer() {
    PersistentTransfer p;
    p.ID = "07-1216-21";
    p.HostID = "host-1";
    p.FileName = "a \"quoted\" name.txt";
    p.FileSize = 1234;
    p.IsTest = true;
    p.TimeOutUTC = *Time::Parse("2025-04-10T12:16:21.25Z");
    return Transfer(p, nullptr, log.logger());
  }

  StubServer server{[](const httplib::Request&) { return StubServer::Reply{202, ""}; }};
  testing::LogCapture log;
  net::CurlHttpClient http;
  SignalingClient client{http, log.logger()};
};

TEST_F(SignalingTest, InitAndDeleteMessagesAreExactBytes) {
  Transfer t = MakeTransfer();
  ASSERT_TRUE(client.sendInitMessage(t).ok());
  ASSERT_TRUE(client.sendDeleteMessage(t).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/sender");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"clientID":"","transferID":"07-1216-21","type":"control","sdp":"{\"filename\":\"a \\\"quoted\\\" )"
            R"(name.txt\",\"filesize\":1234,\"timeoutUTC\":\"2025-04-10T12:16:21.25Z\",\"hostID\":\"host-1\",)"
            R"(\"hostVersion\":\"2025-04-07T00:00:00Z\",\"isTest\":true,\"takesMediaSections\":true}","command":10,)"
            R"("timeUTC":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(reqs[1].body,
            R"({"clientID":"","transferID":"07-1216-21","type":"control","sdp":"{\"filename\":\"\",\"filesize\":0,)"
            R"(\"timeoutUTC\":\"0001-01-01T00:00:00Z\",\"hostID\":\"host-1\",\"hostVersion\":\"\",\"isTest\":false}",)"
            R"("command":25,"timeUTC":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(log.Count({"INFO", "send to signalserver", "type=control", "id=07-1216-21"}), 2u);
  EXPECT_EQ(log.Count({"from signalserver"}), 0u) << "202 writes nothing";
}

TEST_F(SignalingTest, RepliesByStatus) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string reason;
    bool poll;
    std::string error;          // expected error text, empty for none
    std::string replyType;      // expected reply type, empty for no reply
    std::vector<std::string> lines;  // fragments of each expected log line
  };
  const std::string offer = R"({"clientID":"c1","transferID":"t","type":"offer","sdp":"v=0","command":0})";
  std::vector<Case> cases = {
      {"poll 202", 202, "", "", true, "", "", {}},
      {"poll 409", 409, "", "", true, "", "", {"from signalserver status=409 id=07-1216-21"}},
      {"init 409", 409, "", "Conflict", false, "conflict: 409 Conflict", "", {"send to signalserver", "status=409"}},
      {"poll 200 offer", 200, offer, "", true, "", "offer", {"status=200", "from signalserver type=offer id=t"}},
      {"poll 200 other type", 200, R"({"type":"answer"})", "", true, "", "answer", {"status=200", "type=answer"}},
      {"poll 200 empty body", 200, "", "", true, "", "",
       {"from signalserver status=200", "ERROR signaling.cpp"}},
      {"poll 200 mixed-case and extra keys", 200, R"({"CLIENTID":"c2","Type":"offer","extra":[1],"sdp":"x"})", "", true,
       "", "offer", {"status=200", "type=offer"}},
      // A refusal fails everything but a poll, with the service's own text.
      {"init 500 with body", 500, "<html>oops</html>", "", false, "refused: 500 Internal Server Error", "",
       {"send to signalserver", "status=500"}},
      {"init 429 with JSON error", 429, R"({"error":"too many shares"})", "", false,
       "refused: 429 Too Many Requests: too many shares", "", {"send to signalserver", "status=429"}},
      {"init 404", 404, "", "", false, "refused: 404 Not Found", "", {"send to signalserver", "status=404"}},
      // A refused poll is no offer, whatever its body says.
      {"poll 500 with offer body", 500, offer, "", true, "refused: 500 Internal Server Error", "", {"status=500"}},
      {"poll 429", 429, R"({"error":"slow down"})", "", true, "refused: 429 Too Many Requests: slow down", "",
       {"status=429"}},
      {"init 200 with JSON", 200, R"({"type":"error"})", "", false, "", "error",
       {"send to signalserver", "status=200", "type=error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture lines;
    SignalingClient cl(http, lines.logger());
    Reply(c.status, c.body, c.reason);
    Result<std::optional<SignalingMessage>> r = std::optional<SignalingMessage>{};
    if (c.poll) {
      auto p = cl.sendPollMessage("07-1216-21", "h");
      if (p && p->Refused) {
        r = *p->Refused;
      } else if (p) {
        r = p->Reply;
        EXPECT_EQ(p->UnknownShare, c.status == 409);
      } else {
        r = p.error();
      }
    } else {
      SignalingMessage m;
      m.TransferID = "07-1216-21";
      m.Type = "control";
      m.Command = 10;
      r = cl.sendToSignalingServer(m, "h");
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->has_value() ? (*r)->Type : "", c.replyType);
    }
    auto got = lines.Lines();
    ASSERT_EQ(got.size(), c.lines.size()) << lines.Text();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.lines[i]), std::string::npos) << got[i];
  }
  Reply(200, R"({"ClientId":"abc","type":"offer"})");
  auto r = client.sendPollMessage("x", "h");
  ASSERT_TRUE(r.ok() && r->Reply.has_value());
  EXPECT_EQ(r->Reply->ClientID, "abc");
}

TEST_F(SignalingTest, RefusedPollCarriesTheServicesRetryAfter) {
  server.SetScript([](const httplib::Request&) {
    return StubServer::Reply{.status = 429, .body = R"({"error":"too many requests"})", .headers = {{"Retry-After", "7"}}};
  });
  auto r = client.sendPollMessage("x", "h");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Refused);
  EXPECT_EQ(r->RetryAfter, std::chrono::seconds(7));
  EXPECT_FALSE(r->Reply);
}

TEST_F(SignalingTest, PollsCarryTheHostTheBusyHeaderAndHowLongTheyMayWait) {
  ASSERT_TRUE(client.sendPollMessage("x", "host-1", nullptr, true).ok());
  ASSERT_TRUE(client.sendPollMessage("x", "host-1").ok());
  ASSERT_TRUE(client.sendPollMessage("x", "host-1", nullptr, false, {}, std::chrono::seconds(2)).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].busy, "1");
  EXPECT_EQ(reqs[1].busy, "");
  EXPECT_EQ(reqs[1].wait, "") << "none unless asked";
  EXPECT_EQ(reqs[2].wait, "2");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.authorization, "Bearer host-1");
    EXPECT_EQ(r.path, "/sender");
    EXPECT_EQ(r.body, reqs[0].body) << "the body stays the same";
  }
}

TEST_F(SignalingTest, EndingTheScopeAbortsARequestInFlight) {
  // The service takes the request and answers only after the client has
  // returned (or, should the scope not end it, after 30 s: then the poll
  // succeeds and the test fails).
  // The server's thread may still be in the script when the test ends: it
  // shares the signals.
  auto arrived = std::make_shared<Signal>();
  auto released = std::make_shared<Signal>();
  server.SetScript([arrived, released](const httplib::Request&) {
    arrived->Give();
    released->Wait(Scope::Root()->WithTimeout(std::chrono::seconds(30)));
    return StubServer::Reply{202, ""};
  });
  auto scope = Scope::Root();
  std::thread ender([&] {
    arrived->Wait(Scope::Root()->WithTimeout(std::chrono::seconds(30)));
    scope->Cancel();
  });
  auto r = client.sendPollMessage("x", "h", scope);
  released->Give();
  ender.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
}

TEST_F(SignalingTest, TransportFailureIsReturnedUnlogged) {
  Settings().SignalingServerURL = "http://127.0.0.1:9";
  auto r = client.sendPollMessage("x", "h");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("127.0.0.1:9"), std::string::npos);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SignalingTest, OversizedReplyCountsAsUnreadable) {
  Reply(200, R"({"type":"offer","sdp":")" + std::string(net::CurlHttpClient::kMaxBody, 'x') + R"("})");
  auto r = client.sendPollMessage("x", "h");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Reply.has_value());
  EXPECT_EQ(log.Count({"received invalid answer from signalserver", "over 1 MiB"}), 1u);
}

}  // namespace
}  // namespace ottersend::host
