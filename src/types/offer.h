// A receiver's offer, as this system accepts it: the session description of a
// browser that opens one data channel. Anyone holding a link can post an
// offer, and the WebRTC stack ends the process on some values it does not
// expect instead of failing, so an offer is parsed here, checked field by
// field, and what reaches the stack is a description written anew from the
// checked fields only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ottersend::types {

// Largest offer taken at all.
inline constexpr size_t kMaxOfferBytes = 32 * 1024;
// Media sections taken in one offer: the data section and audio or video
// ones.
inline constexpr size_t kMaxOfferSections = 3;
// Candidates taken from one offer; a browser sends a handful per interface.
inline constexpr size_t kMaxOfferCandidates = 64;
// The message size written for a receiver that announces no limit (0): the
// largest message a browser's data channel takes.
inline constexpr int64_t kUnlimitedMessageSize = 256 * 1024;

// One media section of an offer. Its data section ("application") is the
// one this side serves; an audio or video section is answered inactive on
// the data section's connection: a page adds a video section only so that
// its browser gives the connection's socket a larger receive buffer, and
// nothing is ever sent on it. For such a section, its first payload type
// and that type's "a=rtpmap" and "a=fmtp" values (empty if it has none) are
// kept for the answer; its candidates and other transport lines count as
// the data section's (one bundle shares one transport).
struct OfferSection {
  std::string Kind, Protocol, Mid;
  std::string PayloadType, Codec, Parameters;

  bool operator==(const OfferSection&) const = default;
};

// An offer as this side takes it.
struct Offer {
  // The data section alone, written anew from its checked fields: what the
  // WebRTC stack gets.
  std::string SDP;
  // Every media section, in the offer's order.
  std::vector<OfferSection> Sections;
  // The whole offer written anew, each audio or video section reduced to
  // what the answer needs: what the signaling service passes on.
  std::string Relayed() const;
};

// The offer checked and written anew, or the reason it is refused
// ("invalid offer: <cause>").
Result<Offer> RebuildOffer(std::string_view sdp);

// The answer a receiver gets: `answer` (the stack's, to `offer.SDP`) with
// each other section of the offer in its place, inactive, bundled on the
// data section's connection, as an answer lists every section offered.
std::string CompleteAnswer(const Offer& offer, std::string_view answer);

// `answer` (the stack's, to `offer.SDP`) with this side as the DTLS server
// where the offer leaves the choice: the stack would take the client's part
// and send its first handshake flight as soon as the receiver's address
// answers, which is before the receiver has this answer. Firefox drops that
// flight and waits a second for it again; as the server, this side waits for
// the receiver's first flight instead.
std::string AnswerAsDtlsServer(const Offer& offer, std::string answer);

}  // namespace ottersend::types
