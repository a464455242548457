// Creating and deleting shares (methods of TransferManager) and the checksum.
#pragma once

#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "base/time.h"

namespace ottersend::host {

// A share lives 72 hours from its creation.
inline constexpr Duration kTransferLifetime = std::chrono::hours(72);

// BLAKE2b with a 32-byte digest over the file, as 64 lower-case hex digits.
// Stops early with an error once `scope` ends.
Result<std::string> CalculateFileChecksum(const std::string& path, const ScopePtr& scope = nullptr);

}  // namespace ottersend::host
