#include "host/file_checksum.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"

namespace ottersend::host {
namespace {

// Blocks of 1 MiB. The kernel is asked to read up to kReadAhead beyond the
// block being hashed, each page once, in steps of kReadAheadStep: the disk
// works while the CPU hashes.
constexpr size_t kBlock = 1 << 20;
constexpr off_t kReadAhead = 64 << 20;
constexpr off_t kReadAheadStep = 16 << 20;

}  // namespace

Result<std::string> CalculateFileChecksum(const std::string& path, const ScopePtr& scope,
                                          const ChecksumProgress& progress, int64_t size) {
  UniqueFd fd = OpenForReading(path);
  if (!fd.valid()) return Error("failed to open file: " + SysError("open", path, errno).text());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  static const int sodiumReady = sodium_init();
  crypto_generichash_state state;
  if (sodiumReady < 0 || crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES) != 0)
    return Error("failed to create hasher: libsodium is unavailable");
  std::vector<unsigned char> buf(kBlock);
  off_t hashed = 0, advised = 0;  // advised: the end of the range asked for so far
  for (;;) {
    if (hashed + kReadAhead >= advised + kReadAheadStep || advised == 0) {
      ::posix_fadvise(fd.get(), advised, hashed + kReadAhead - advised, POSIX_FADV_WILLNEED);
      advised = hashed + kReadAhead;
    }
    size_t want = buf.size();
    if (size >= 0) want = static_cast<size_t>(std::min<int64_t>(size - hashed, static_cast<int64_t>(want)));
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
    crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
    hashed += n;
    if (progress) progress(hashed);
  }
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash_final(&state, digest, sizeof digest);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

}  // namespace ottersend::host
