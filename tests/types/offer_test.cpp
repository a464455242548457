// Offers with a video section beside the data section, as the download page
// makes them in Chromium: one bundle, the candidates in the first section
// only. What reaches the WebRTC stack, what the service passes on, and the
// answer the page gets.
#include <gtest/gtest.h>

#include "types/offer.h"

namespace ottersend::types {
namespace {

// The session-level lines that open both the offers and the answers in these tests.
const std::string kSession = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
// Both sections carry these same lines, as sections sharing one bundle must. Tests that need a
// disagreement or another setup role replace text in a finished section.
const std::string kTransport =
    "a=ice-ufrag:Xq3b\r\na=ice-pwd:4mXPyGgYB7rtPNpHjKmvXlPs\r\n"
    "a=fingerprint:sha-256 2E:8B:6E:4C:43:AE:35:8A:B8:5A:6A:4E:11:6F:6C:4E:0F:1A:59:A6:4A:56:1F:4C:0E:1B:57:7C:30:2B:21:10\r\n"
    "a=setup:actpass\r\n";
const std::string kCandidate = "a=candidate:1 1 udp 2122260223 192.0.2.7 40000 typ host\r\n";

// The m line names 98 before 96, while the rtpmap lines come in the opposite order. The expected
// choice of 98 therefore cannot come from taking the first rtpmap.
std::string Video(const std::string& mid, bool candidates) {
  return "m=video 9 UDP/TLS/RTP/SAVPF 98 96\r\nc=IN IP4 0.0.0.0\r\n" + (candidates ? kCandidate : "") + kTransport +
         "a=mid:" + mid + "\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:98 VP9/90000\r\n"
         "a=fmtp:98 profile-id=0\r\na=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n";
}
std::string Data(const std::string& mid, bool candidates) {
  return "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" + (candidates ? kCandidate : "") +
         kTransport + "a=mid:" + mid + "\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

TEST(OfferTest, AVideoSectionIsAnsweredInactiveOnTheDataSectionsTransport) {
  struct Case {
    const char* name;
    std::string sdp;
    // The first mid also tells the cases apart: "0" means the video section comes first, anything
    // else that the data section does.
    std::vector<std::string> mids;  // the sections' mids, in order
  };
  const std::vector<Case> cases = {
      {"video first, candidates there only", kSession + "a=group:BUNDLE 0 1\r\n" + Video("0", true) + Data("1", false), {"0", "1"}},
      {"data first, candidates in both", kSession + "a=group:BUNDLE d v\r\n" + Data("d", true) + Video("v", true), {"d", "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = RebuildOffer(c.sdp);
    ASSERT_TRUE(offer.ok()) << offer.error().text();
    // The indexing below relies on exactly two sections, so a different count ends the test.
    ASSERT_EQ(offer->Sections.size(), 2u);
    const auto& video = offer->Sections[c.mids[0] == "0" ? 0 : 1];
    // The mid is compared with itself here; the two checks after this one test it against the
    // case.
    EXPECT_EQ(video, (OfferSection{"video", "UDP/TLS/RTP/SAVPF", video.Mid, "98", "VP9/90000", "profile-id=0"}));
    EXPECT_EQ(offer->Sections[0].Mid, c.mids[0]);
    EXPECT_EQ(offer->Sections[1].Mid, c.mids[1]);

    // The stack gets the data section alone, with the bundle's candidate once.
    EXPECT_EQ(offer->SDP.find("m=video"), std::string::npos);
    // In the first case the candidate stood only in the video section, so it must have moved to
    // the data section. In the second it stood in both, so one copy must be gone.
    const auto first = offer->SDP.find("a=candidate:1 1 udp 2122260223 192.0.2.7 40000 typ host");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(offer->SDP.find("a=candidate:", first + 1), std::string::npos);

    // What the service passes on reads back the same at the sender.
    auto relayed = RebuildOffer(offer->Relayed());
    // The relayed form must carry the video section too, though the SDP for the stack leaves it
    // out; otherwise the sections compared below would differ.
    ASSERT_TRUE(relayed.ok()) << relayed.error().text();
    EXPECT_EQ(relayed->SDP, offer->SDP);
    EXPECT_EQ(relayed->Sections, offer->Sections);

    // The answer: every section in the offer's order, one bundle, the video
    // section inactive with the data section's transport.
    const std::string stackAnswer = kSession + "a=group:BUNDLE " + offer->Sections[c.mids[0] == "0" ? 1 : 0].Mid +
                                    "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                                    "a=candidate:2 1 udp 2122260223 192.0.2.9 50000 typ host\r\n"
                                    "a=ice-ufrag:Ans1\r\na=ice-pwd:answerpasswordanswerpass\r\n"
                                    "a=fingerprint:sha-256 AA:BB\r\na=setup:active\r\na=mid:" +
                                    offer->Sections[c.mids[0] == "0" ? 1 : 0].Mid + "\r\na=sctp-port:5000\r\n";
    // The stack's answer knows only the data section, with a bundle of one mid. The offer supplies
    // the video section, its mid and its place in the order.
    const std::string answer = CompleteAnswer(*offer, stackAnswer);
    // Only payload 98 remains, and the extmap line is gone. Candidate, ICE credentials,
    // fingerprint and setup role are copied from the stack's data section, and inactive replaces
    // the offer's recvonly.
    const std::string videoAnswer =
        "m=video 9 UDP/TLS/RTP/SAVPF 98\r\nc=IN IP4 0.0.0.0\r\n"
        "a=candidate:2 1 udp 2122260223 192.0.2.9 50000 typ host\r\n"
        "a=ice-ufrag:Ans1\r\na=ice-pwd:answerpasswordanswerpass\r\na=fingerprint:sha-256 AA:BB\r\na=setup:active\r\n"
        "a=mid:" + video.Mid + "\r\na=inactive\r\na=rtcp-mux\r\na=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=0\r\n";
    // From its m line to the end, the data section must pass through unchanged.
    const std::string dataAnswer = stackAnswer.substr(stackAnswer.find("m=application"));
    // The group line and the sections follow the same order: "0 1" with video first, or "d v" with
    // data first.
    EXPECT_EQ(answer, kSession + "a=group:BUNDLE " + c.mids[0] + " " + c.mids[1] + "\r\n" +
                          (c.mids[0] == "0" ? videoAnswer + dataAnswer : dataAnswer + videoAnswer));
  }
}

TEST(OfferTest, SectionsOfOneBundleMustAgreeOnTheirTransport) {
  std::string video = Video("0", true);
  // Sixteen characters are exactly the old attribute, so the line ending after it stays. The data
  // section keeps Xq3b, which makes the two disagree.
  video.replace(video.find("a=ice-ufrag:Xq3b"), 16, "a=ice-ufrag:Zzzz");
  auto offer = RebuildOffer(kSession + "a=group:BUNDLE 0 1\r\n" + video + Data("1", false));
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().text(), "invalid offer: several ice-ufrag");
}

TEST(OfferTest, TheAnswerTakesTheDtlsServersPartWhereTheOfferLeavesTheChoice) {
  // The braces stand in for the setup role, so one template gives both the stack's answer and the
  // expected one.
  const std::string stackAnswer = kSession + "a=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                  "c=IN IP4 0.0.0.0\r\na=fingerprint:sha-256 AA:BB\r\na=setup:{}\r\na=mid:0\r\n";
  // Takes the text by value and returns a copy, so the template keeps its braces for the next
  // call.
  auto with = [](std::string text, const std::string& role) { return text.replace(text.find("{}"), 2, role); };
  // An active side opens the DTLS handshake and a passive one waits for it as the server. Only
  // actpass leaves the answerer a choice, so only there does the stack's active become passive;
  // the other two rows must come back as they were.
  const struct {
    const char* offered;
    const char* stackAnswered;
    const char* sent;
  } cases[] = {
      {"actpass", "active", "passive"},
      {"active", "passive", "passive"},
      {"passive", "active", "active"},  // a receiver that will only serve
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    std::string data = Data("0", true);
    data.replace(data.find("a=setup:actpass"), 15, std::string("a=setup:") + c.offered);
    auto offer = RebuildOffer(kSession + "a=group:BUNDLE 0\r\n" + data);
    ASSERT_TRUE(offer.ok()) << offer.error().text();
    // Whole texts are compared, so nothing but the setup role may change.
    EXPECT_EQ(AnswerAsDtlsServer(*offer, with(stackAnswer, c.stackAnswered)), with(stackAnswer, c.sent));
  }
}

}  // namespace
}  // namespace ottersend::types
