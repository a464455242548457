// The WebRTC engine the CLI serves with (none when built without it).
#pragma once

#include <memory>

#include "base/log.h"
#include "net/rtc.h"

namespace ottersend::cli {

std::unique_ptr<rtc::PeerConnectionFactory> MakeEngine(const Logger& log);

}  // namespace ottersend::cli
