// Creating and deleting shares (methods of TransferManager).
#pragma once

#include <string>

#include "base/time.h"

namespace ottersend::host {

// A share lives 72 hours from its creation.
inline constexpr Duration kTransferLifetime = std::chrono::hours(72);

}  // namespace ottersend::host
