/*
 * Reads a file front to back and derives from the same bytes a BLAKE2b digest of the whole and, on
 * request, a CRC-32 per block. BlockSummer cuts the bytes into blocks however many each read
 * returned, and Finish must follow the last Add so that a short final block is counted. A failed
 * or cancelled read returns an error instead of a checksum.
 */
#include "host/file_checksum.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/blake2b.h"
#include "base/files.h"

namespace ottersend::host {
namespace {

// Blocks of 1 MiB. The kernel is asked to read up to kReadAhead beyond the
// block being hashed, each page once, in steps of kReadAheadStep: the disk
// works while the CPU hashes.
constexpr size_t kBlock = 1 << 20;
constexpr off_t kReadAhead = 64 << 20;
constexpr off_t kReadAheadStep = 16 << 20;

// Takes the file's bytes in order and makes the blocks' checksums.
class BlockSummer {
 public:
  explicit BlockSummer(BlockChecksums* out) : out_(out) {
    if (out_) out_->Crc32.clear();
  }
  void Add(const unsigned char* data, size_t n) {
    // BlockSize must be positive: at 0, take would stay 0 and the loop would never end.
    if (!out_) return;
    while (n > 0) {
      // With 1 MiB blocks and 700 KiB already in the block, a 1 MiB buffer gives 324 KiB to this
      // block and 700 KiB to the next.
      const size_t take = static_cast<size_t>(std::min<int64_t>(out_->BlockSize - inBlock_, static_cast<int64_t>(n)));
      crc_ = ::crc32(crc_, data, static_cast<uInt>(take));
      inBlock_ += static_cast<int64_t>(take);
      data += take;
      n -= take;
      if (inBlock_ == out_->BlockSize) flush();
    }
  }
  void Finish() {
    if (out_ && inBlock_ > 0) flush();
  }

 private:
  void flush() {
    out_->Crc32.push_back(static_cast<uint32_t>(crc_));
    crc_ = ::crc32(0, nullptr, 0);
    inBlock_ = 0;
  }
  BlockChecksums* out_;
  uLong crc_ = ::crc32(0, nullptr, 0);
  int64_t inBlock_ = 0;
};

}  // namespace

std::string BlockChecksums::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(Crc32.size() * 8);
  // The high digit comes first and leading zeros are kept, so 0x1f becomes 0000001f and block k
  // starts at character 8k.
  for (uint32_t c : Crc32)
    for (int shift = 28; shift >= 0; shift -= 4) hex += kDigits[(c >> shift) & 0xf];
  return hex;
}

int64_t BlockSizeFor(int64_t size, int64_t chunkSize) {
  if (chunkSize <= 0) chunkSize = 1;
  // Rounds 1 MiB up to whole chunks: 32 KiB chunks give exactly 1 MiB, 100000-byte chunks give
  // 1100000. A 10 GiB file would need 10240 blocks of 1 MiB, so two doublings make it 2560 of 4
  // MiB.
  int64_t block = (((int64_t{1} << 20) + chunkSize - 1) / chunkSize) * chunkSize;
  while ((size + block - 1) / block > kMaxBlocks) block *= 2;
  return block;
}

Result<BlockChecksums> CalculateBlockChecksums(int fd, int64_t size, int64_t blockSize, const ScopePtr& scope) {
  BlockChecksums blocks{blockSize, {}};
  BlockSummer summer(&blocks);
  std::vector<unsigned char> buf(kBlock);
  for (int64_t at = 0; at < size;) {
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(size - at, kBlock)), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("failed to read file: " + SysError("read", "the shared file", errno).text());
    if (n == 0) return Error("failed to read file: the file ended before its shared size");
    if (scope && scope->Done()) return Error("failed to read file: " + scope->Err());
    summer.Add(buf.data(), static_cast<size_t>(n));
    at += n;
  }
  summer.Finish();
  return blocks;
}

Result<std::string> CalculateFileChecksum(const std::string& path, const ScopePtr& scope,
                                          const ChecksumProgress& progress, int64_t size, BlockChecksums* blocks) {
  UniqueFd fd = OpenForReading(path);
  if (!fd.valid()) return Error("failed to open file: " + SysError("open", path, errno).text());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr size_t kDigestBytes = 32;
  Blake2b hasher(kDigestBytes);
  // On an error return the caller's blocks may already hold some checksums, so they count only on
  // success.
  BlockSummer summer(blocks);
  std::vector<unsigned char> buf(kBlock);
  off_t hashed = 0, advised = 0;  // advised: the end of the range asked for so far
  for (;;) {
    // The first pass asks for 0 to 64 MiB; once 16 MiB are hashed, the next asks for 64 to 80 MiB,
    // so no range is requested twice.
    if (hashed + kReadAhead >= advised + kReadAheadStep || advised == 0) {
      ::posix_fadvise(fd.get(), advised, hashed + kReadAhead - advised, POSIX_FADV_WILLNEED);
      advised = hashed + kReadAhead;
    }
    size_t want = buf.size();
    if (size >= 0) want = static_cast<size_t>(std::min<int64_t>(size - hashed, static_cast<int64_t>(want)));
    // Reached only when a size was given; a size of 0 reads nothing and yields the digest of empty
    // input.
    if (want == 0) break;
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("failed to hash file: " + SysError("read", path, errno).text());
    }
    if (n == 0) {
      if (size >= 0) return Error("failed to hash file: " + path + " is shorter than its shared size");
      break;
    }
    if (scope && scope->Done()) return Error("failed to hash file: " + scope->Err());
    hasher.Update(buf.data(), static_cast<size_t>(n));
    summer.Add(buf.data(), static_cast<size_t>(n));
    hashed += n;
    if (progress) progress(hashed);
  }
  summer.Finish();
  unsigned char digest[kDigestBytes];
  hasher.Final(digest);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

}  // namespace ottersend::host
