// BLAKE2b (RFC 7693), unkeyed, with a digest of 1 to 64 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ottersend {

class Blake2b {
 public:
  static constexpr size_t kBlockBytes = 128;
  static constexpr size_t kMaxDigestBytes = 64;

  explicit Blake2b(size_t digestBytes);
  void Update(const unsigned char* data, size_t n);
  // Writes the digest (digestBytes long); the hasher is spent afterwards.
  void Final(unsigned char* digest);

 private:
  // Counts `bytes` more of the input, then mixes in the 128-byte `block`
  // (the last one zero-padded).
  void compress(const unsigned char* block, size_t bytes, bool last);

  std::array<uint64_t, 8> h_;
  uint64_t t0_ = 0, t1_ = 0;  // bytes compressed so far, 128 bits
  std::array<unsigned char, kBlockBytes> buf_{};
  size_t buffered_ = 0;
  size_t digestBytes_;
};

}  // namespace ottersend
