// The ICE servers the download page gives its peer connection: by default
// two public STUN servers (more makes Firefox warn and slow down), or the
// list of a file in the shape of the app's ICEServersList setting, TURN
// servers with their credentials included.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace ottersend::service {

Json DefaultICEServers();

// Reads and checks a file: a JSON array of {"urls": URL or [URL...],
// "username", "credential", "credentialType"}; URLs are stun:, stuns:,
// turn: or turns:. Gives the list as the page's RTCIceServer objects.
Result<Json> LoadICEServers(const std::string& path);

}  // namespace ottersend::service
