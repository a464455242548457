/*
 * Keeps one certificate across runs and turns its SHA-256 fingerprint into a short text fragment.
 * LoadOrCreate reuses the stored PEM while it parses, has a fingerprint and is far enough from its
 * expiry; otherwise it has the factory make a new one and tries to save it. Read needs no factory
 * and checks no expiry. Both end in the constructor, so the same certificate gives the same
 * fragment each time.
 */
#include "host/host_certificate.h"

#include <sodium.h>

#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "base/time.h"

namespace ottersend::host {

// Hashes the decoded bytes of the first certificate block alone, so other parts of the PEM, such
// as a private key, do not affect the result. Returns none when a marker is missing or the content
// does not decode.
std::optional<std::string> CertificateFingerprint(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  auto begin = pem.find(kBegin);
  if (begin == std::string::npos) return std::nullopt;
  begin += kBegin.size();
  auto end = pem.find(kEnd, begin);
  if (end == std::string::npos) return std::nullopt;
  std::string body;
  for (size_t i = begin; i < end; ++i)
    if (pem[i] != '\n' && pem[i] != '\r') body += pem[i];
  auto der = DecodeBase64(body);
  if (!der || der->empty()) return std::nullopt;
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return std::nullopt;
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(der->data()), der->size());
  return digest;
}

Result<HostCertificate> HostCertificate::LoadOrCreate(const std::string& path, rtc::PeerConnectionFactory& factory,
                                                      const Logger& log) {
  const int64_t now = Time::Now().UnixSeconds();
  if (auto pem = ReadFile(path)) {
    auto stored = factory.ReadCertificate(*pem);
    auto fingerprint = CertificateFingerprint(*pem);
    if (stored && fingerprint && stored->ExpiresUnixSeconds - now > kRenewBeforeSeconds) {
      // Holds the private key: readable by the user alone, also when it
      // came back from a copy that was not.
      std::error_code ec;
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
      if (ec) log.Warn("failed to restrict the certificate file", {{"path", path}, {"error", ec.message()}});
      return HostCertificate(std::move(*stored), *fingerprint);
    }
    if (!stored || !fingerprint) {
      log.Warn("certificate file unreadable, making a new one",
               {{"path", path}, {"error", stored ? Error("no certificate") : stored.error()}});
    } else {
      log.Info("certificate near its end, making a new one", {{"path", path}});
    }
  } else if (FileExists(path)) {
    // A file that does not exist, as on a first run, is passed over without a warning.
    log.Warn("certificate file unreadable, making a new one", {{"path", path}, {"error", pem.error()}});
  }
  auto made = factory.NewCertificate(kLifetimeSeconds);
  if (!made) return wrap("failed to create certificate", made.error());
  auto fingerprint = CertificateFingerprint(made->PEM);
  if (!fingerprint) return Error("failed to create certificate: it has no certificate part");
  // Holds the private key: readable by the user alone.
  if (auto st = WriteFileAtomic(path, made->PEM, 0600); !st) {
    // Serves this run; links made now will not verify after a restart.
    log.Error("failed to write certificate file", {{"path", path}, {"error", st.error()}});
  } else {
    log.Info("new certificate made", {{"path", path}});
  }
  return HostCertificate(std::move(*made), *fingerprint);
}

std::optional<HostCertificate> HostCertificate::Read(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem) return std::nullopt;
  auto fingerprint = CertificateFingerprint(*pem);
  if (!fingerprint) return std::nullopt;
  // The certificate stays empty here: the object carries the fragment but no key to serve with.
  return HostCertificate(rtc::Certificate{}, *fingerprint);
}

HostCertificate::HostCertificate(rtc::Certificate c, const std::string& fingerprint)
    : certificate_(std::move(c)), fragment_("fp=") {
  std::string b64;
  // Takes half of the 32-byte digest: 16 bytes make 22 base64 characters once the padding is cut,
  // written in the URL-safe alphabet.
  AppendBase64(b64, std::string_view(fingerprint).substr(0, 16));
  for (char ch : b64) {
    if (ch == '=') break;
    fragment_ += ch == '+' ? '-' : ch == '/' ? '_' : ch;
  }
}

}  // namespace ottersend::host
