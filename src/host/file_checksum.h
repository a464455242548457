// The file checksum: unkeyed BLAKE2b with a 32-byte digest over the whole
// content, as 64 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/cancel.h"
#include "base/result.h"

namespace ottersend::host {

// Told the number of bytes hashed so far, after each block.
using ChecksumProgress = std::function<void(int64_t hashed)>;

// Stops early with an error once `scope` ends. Reading runs ahead of the
// hashing, so a file that is not in the page cache costs about the larger of
// reading and hashing, not their sum. With `size` (not negative) only the
// first `size` bytes are hashed, what a share announces, and a file that
// ends sooner fails.
Result<std::string> CalculateFileChecksum(const std::string& path, const ScopePtr& scope = nullptr,
                                          const ChecksumProgress& progress = {}, int64_t size = -1);

}  // namespace ottersend::host
