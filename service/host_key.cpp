/*
 * Turns host IDs into prefixed hex digests and compares them in that form, so stored values of
 * either kind go through one comparison.
 */
#include "service/host_key.h"

#include <sodium.h>

namespace ottersend::service {
namespace {

constexpr std::string_view kDigestPrefix = "b2:";

}  // namespace

std::string HostDigest(std::string_view hostID) {
  static const int sodiumReady = sodium_init();  // idempotent and thread-safe
  (void)sodiumReady;
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(hostID.data()), hostID.size(),
                     nullptr, 0);
  // Two hex digits per byte plus the terminating NUL: 65 for a 32-byte digest.
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(kDigestPrefix) + hex;
}

bool HostMatches(const std::string& stored, std::string_view presented) {
  std::string want = stored.starts_with(kDigestPrefix) ? stored : HostDigest(stored);
  std::string got = HostDigest(presented);
  // Sizes are compared first because sodium_memcmp reads the same number of bytes from both.
  return want.size() == got.size() && sodium_memcmp(want.data(), got.data(), want.size()) == 0;
}

std::optional<std::string> RequestHost(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme is matched case-sensitively, and "Bearer " with nothing after it names no host.
  if (!authorization.starts_with(kBearer) || authorization.size() == kBearer.size()) return std::nullopt;
  return std::string(authorization.substr(kBearer.size()));
}

}  // namespace ottersend::service
