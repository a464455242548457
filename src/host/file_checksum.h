// The file checksum: unkeyed BLAKE2b with a 32-byte digest over the whole
// content, as 64 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace ottersend::host {

// The file in blocks, each checked by its CRC-32: a receiver that resumes a
// download checks the part it kept against them, and each block as it
// completes, long before the whole file's checksum can tell. (The CRC finds
// an accidental change; the whole file's BLAKE2b-256 stays the proof.)
struct BlockChecksums {
  int64_t BlockSize = 0;        // bytes per block; the last may be shorter
  std::vector<uint32_t> Crc32;  // one per block, in order
  // Eight lower-case hex digits per block, in order.
  std::string Hex() const;
};

// At most this many blocks: their checksums go out in one message.
inline constexpr int64_t kMaxBlocks = 4096;

// The block size for a file of `size` bytes sent in chunks of `chunkSize`:
// a whole number of chunks, at least 1 MiB, doubled until the file has at
// most kMaxBlocks blocks.
int64_t BlockSizeFor(int64_t size, int64_t chunkSize);

// Told the number of bytes hashed so far, after each block.
using ChecksumProgress = std::function<void(int64_t hashed)>;

// Stops early with an error once `scope` ends. Reading runs ahead of the
// hashing, so a file that is not in the page cache costs about the larger of
// reading and hashing, not their sum. With `size` (not negative) only the
// first `size` bytes are hashed, what a share announces, and a file that
// ends sooner fails. With `blocks` (its BlockSize set), the blocks'
// checksums are made in the same pass.
Result<std::string> CalculateFileChecksum(const std::string& path, const ScopePtr& scope = nullptr,
                                          const ChecksumProgress& progress = {}, int64_t size = -1,
                                          BlockChecksums* blocks = nullptr);

// The blocks' checksums alone, of the first `size` bytes of the file open
// as `fd` (read at their offsets; the file's position is left alone).
Result<BlockChecksums> CalculateBlockChecksums(int fd, int64_t size, int64_t blockSize, const ScopePtr& scope);

}  // namespace ottersend::host
