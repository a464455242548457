// Operating-system facts the application needs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace ottersend::app {

// The per-user configuration directory joined with "ottersend".
Result<std::string> getUserConfigDir();
// The running executable's path, when the system can tell it.
std::optional<std::string> ExecutablePath();
// Runs `program` with `args` (no shell involved) and waits for it; fails when
// it cannot be started or exits with a failure.
Status RunAndWait(const std::string& program, const std::vector<std::string>& args);
// The name of this platform: "linux", "windows" or "darwin".
std::string PlatformName();

}  // namespace ottersend::app
