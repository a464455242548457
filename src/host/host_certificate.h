// The installation's DTLS identity. Every connection to a receiver shows
// its certificate, and every link carries a digest of its fingerprint after
// the '#', which browsers never send to the service: the download page
// accepts an answer only from the holder of this key, whoever relays it.
//
// Kept in a file beside the transfers file, readable by the user alone, and
// reused across restarts, so that a link made before a restart still names
// this sender.
#pragma once

#include <optional>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "net/rtc.h"

namespace ottersend::host {

class HostCertificate {
 public:
  // How long a new identity is valid, and how long before its end a new one
  // replaces it (a share lives at most 72 hours).
  static constexpr int64_t kLifetimeSeconds = 5 * 365 * 24 * 3600LL;
  static constexpr int64_t kRenewBeforeSeconds = 4 * 24 * 3600LL;

  // The identity stored at `path`; a new one, written there, when the file
  // is missing, unreadable or near its end. A new one that cannot be written
  // serves this run only (logged). Fails only when none can be made.
  static Result<HostCertificate> LoadOrCreate(const std::string& path, rtc::PeerConnectionFactory& factory,
                                              const Logger& log);
  // The stored identity as far as links need it, without a WebRTC engine
  // (tools that only list shares); none when there is no readable one.
  static std::optional<HostCertificate> Read(const std::string& path);

  // The identity to make connections with: empty when only read.
  const rtc::Certificate& Certificate() const { return certificate_; }
  // What a link carries after '#': "fp=" and the first 16 bytes of the
  // certificate's SHA-256 fingerprint in unpadded base64url.
  const std::string& LinkFragment() const { return fragment_; }

 private:
  // `fingerprint`: SHA-256 of the certificate's DER form, 32 bytes.
  HostCertificate(rtc::Certificate c, const std::string& fingerprint);

  rtc::Certificate certificate_;
  std::string fragment_;
};

// The SHA-256 digest of the first certificate in `pem` (of its DER form, as
// the a=fingerprint line of a session description names it); none when
// `pem` holds no certificate.
std::optional<std::string> CertificateFingerprint(const std::string& pem);

}  // namespace ottersend::host
