#include "cli/engine.h"

#ifdef OTTERSEND_HAVE_WEBRTC
#include "host/peer_connection_factory.h"
#endif

namespace ottersend::cli {

std::unique_ptr<host::rtc::PeerConnectionFactory> MakeEngine(const Logger& log) {
#ifdef OTTERSEND_HAVE_WEBRTC
  return host::NewPeerConnectionFactory(host::LoopbackRequested());
#else
  log.Warn("built without WebRTC: shares are registered but not served");
  return nullptr;
#endif
}

}  // namespace ottersend::cli
