/*
 * Hashes a stream of bytes block by block. The constructor seeds h_, Update compresses full blocks
 * and keeps the remainder in buf_, and Final pads that remainder and compresses it flagged as
 * last. How the input is split over Update calls does not change the digest.
 */
#include "base/blake2b.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ottersend {
namespace {

constexpr std::array<uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Row r is the order in which round r takes the sixteen message words; the last two rows repeat
// the first two, for rounds 10 and 11.
constexpr unsigned char kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// BLAKE2b reads its input as little-endian words, as this machine stores them.
static_assert(std::endian::native == std::endian::little);

// Copied rather than cast, since Update passes pointers into the caller's data, which may have any
// alignment.
inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Sizes out of range are clamped: 0 becomes 1 and 100 becomes 64. The length is mixed into h_[0],
// so a 32-byte digest is not the start of the 64-byte one.
Blake2b::Blake2b(size_t digestBytes) : h_(kIv), digestBytes_(std::clamp<size_t>(digestBytes, 1, kMaxDigestBytes)) {
  // Parameter block: digest length, no key, fanout 1, depth 1.
  h_[0] ^= 0x01010000ULL ^ digestBytes_;
}

void Blake2b::compress(const unsigned char* block, size_t bytes, bool last) {
  t0_ += bytes;
  // A sum smaller than what was added means t0_ wrapped, so one is carried into t1_.
  if (t0_ < bytes) ++t1_;
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load64(block + 8 * i);
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) v[i] = h_[i], v[i + 8] = kIv[i];
  v[12] ^= t0_;
  v[13] ^= t1_;
  if (last) v[14] = ~v[14];
#define OTTERSEND_B2_G(r, i, a, b, c, d)      \
  a = a + b + m[kSigma[r][2 * i]];           \
  d = std::rotr(d ^ a, 32);                       \
  c = c + d;                                 \
  b = std::rotr(b ^ c, 24);                       \
  a = a + b + m[kSigma[r][2 * i + 1]];       \
  d = std::rotr(d ^ a, 16);                       \
  c = c + d;                                 \
  b = std::rotr(b ^ c, 63);
// Steps 0 to 3 mix the columns of the 4x4 state and 4 to 7 its diagonals; step i uses the words at
// places 2i and 2i + 1 of the round's row.
#define OTTERSEND_B2_ROUND(r)                            \
  OTTERSEND_B2_G(r, 0, v[0], v[4], v[8], v[12])          \
  OTTERSEND_B2_G(r, 1, v[1], v[5], v[9], v[13])          \
  OTTERSEND_B2_G(r, 2, v[2], v[6], v[10], v[14])         \
  OTTERSEND_B2_G(r, 3, v[3], v[7], v[11], v[15])         \
  OTTERSEND_B2_G(r, 4, v[0], v[5], v[10], v[15])         \
  OTTERSEND_B2_G(r, 5, v[1], v[6], v[11], v[12])         \
  OTTERSEND_B2_G(r, 6, v[2], v[7], v[8], v[13])          \
  OTTERSEND_B2_G(r, 7, v[3], v[4], v[9], v[14])
  OTTERSEND_B2_ROUND(0)
  OTTERSEND_B2_ROUND(1)
  OTTERSEND_B2_ROUND(2)
  OTTERSEND_B2_ROUND(3)
  OTTERSEND_B2_ROUND(4)
  OTTERSEND_B2_ROUND(5)
  OTTERSEND_B2_ROUND(6)
  OTTERSEND_B2_ROUND(7)
  OTTERSEND_B2_ROUND(8)
  OTTERSEND_B2_ROUND(9)
  OTTERSEND_B2_ROUND(10)
  OTTERSEND_B2_ROUND(11)
#undef OTTERSEND_B2_ROUND
#undef OTTERSEND_B2_G
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b::Update(const unsigned char* data, size_t n) {
  // The last block is compressed only in Final, flagged as the last, so a
  // full buffer waits until more input shows it is not.
  if (n == 0) return;
  if (buffered_ > 0) {
    size_t take = std::min(n, kBlockBytes - buffered_);
    std::memcpy(buf_.data() + buffered_, data, take);
    buffered_ += take;
    data += take;
    n -= take;
    if (n == 0) return;
    compress(buf_.data(), kBlockBytes, false);
    buffered_ = 0;
  }
  // Strictly greater: 256 bytes compress one block here and leave 128 in buf_. With >= nothing
  // would remain for Final to flag as last, and the digest would differ.
  while (n > kBlockBytes) {
    compress(data, kBlockBytes, false);
    data += kBlockBytes;
    n -= kBlockBytes;
  }
  std::memcpy(buf_.data(), data, n);
  buffered_ = n;
}

void Blake2b::Final(unsigned char* digest) {
  std::memset(buf_.data() + buffered_, 0, kBlockBytes - buffered_);
  // Counts only the real bytes, not the zeros: a 130-byte input is counted as 128 and then 2.
  // Empty input still compresses one zero block, with a count of 0.
  compress(buf_.data(), buffered_, true);
  std::memcpy(digest, h_.data(), digestBytes_);
}

}  // namespace ottersend
