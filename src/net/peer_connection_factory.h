// The WebRTC engine on libwebrtc: one process-wide factory (its network,
// worker and signaling threads) that makes every peer connection.
//
// The factory's signaling thread runs every callback of every connection and
// channel; each call into a connection from another thread is a blocking hop
// to it. Callers therefore hold no lock of theirs across these calls, and
// handlers never block.
#pragma once

#include <memory>

#include "base/log.h"
#include "net/rtc.h"

namespace ottersend::rtc {

// Made once per process. With `allowLoopback` ICE also gathers loopback
// candidates (tests in a private network namespace); production ignores them.
std::unique_ptr<rtc::PeerConnectionFactory> NewPeerConnectionFactory(bool allowLoopback);

// True when the environment asks for loopback candidates
// (OTTERSEND_ICE_LOOPBACK=1).
bool LoopbackRequested();

}  // namespace ottersend::rtc
