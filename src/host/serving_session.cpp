// The serving session: the polling task that waits for a receiver's offer.
#include "host/transfer.h"
#include "host/transfer_manager.h"

namespace ottersend::host {

void Transfer::StartPolling() {
  if (!PeerConnection) return;  // no WebRTC engine: nothing to serve
}

void Transfer::SetupDataChannelHandlers() {
  if (!DataChannel) return;
}

Status Transfer::Reset() { return Ok(); }

void Transfer::Disable() {}

}  // namespace ottersend::host
