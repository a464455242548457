// A receiver's offer, as this system accepts it: the session description of a
// browser that opens one data channel. Anyone holding a link can post an
// offer, and the WebRTC stack ends the process on some values it does not
// expect instead of failing, so an offer is parsed here, checked field by
// field, and what reaches the stack is a description written anew from the
// checked fields only.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ottersend::types {

// Largest offer taken at all.
inline constexpr size_t kMaxOfferBytes = 32 * 1024;
// Candidates taken from one offer; a browser sends a handful per interface.
inline constexpr size_t kMaxOfferCandidates = 64;
// The message size written for a receiver that announces no limit (0): the
// largest message a browser's data channel takes.
inline constexpr int64_t kUnlimitedMessageSize = 256 * 1024;

// The offer written anew from its checked fields, or the reason it is
// refused ("invalid offer: <cause>").
Result<std::string> RebuildOffer(std::string_view sdp);

}  // namespace ottersend::types
