/*
 * Settles at compile time whether callers get a peer connection factory or null, which they must
 * accept as having no engine.
 */
#include "cli/engine.h"

#ifdef OTTERSEND_HAVE_WEBRTC
#include "net/peer_connection_factory.h"
#endif

namespace ottersend::cli {

std::unique_ptr<rtc::PeerConnectionFactory> MakeEngine(const Logger& log) {
#ifdef OTTERSEND_HAVE_WEBRTC
  return rtc::NewPeerConnectionFactory(rtc::LoopbackRequested());
#else
  log.Warn("built without WebRTC: shares are registered but not served");
  return nullptr;
#endif
}

}  // namespace ottersend::cli
