#include "cli/engine.h"

namespace ottersend::cli {

std::unique_ptr<host::rtc::PeerConnectionFactory> MakeEngine(const Logger&) { return nullptr; }

}  // namespace ottersend::cli
