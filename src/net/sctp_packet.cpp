#include "net/sctp_packet.h"

#include <array>

namespace ottersend::rtc {
namespace {

constexpr size_t kCommonHeader = 12;  // ports, verification tag, checksum
constexpr size_t kChecksumAt = 8;
constexpr uint8_t kData = 0, kIData = 64;
constexpr uint8_t kImmediateBit = 0x08;

constexpr std::array<uint32_t, 256> kTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}();

// The checksum field as it is stored: the CRC's lowest byte first.
uint32_t StoredChecksum(std::span<const uint8_t> packet) {
  return uint32_t{packet[kChecksumAt]} | uint32_t{packet[kChecksumAt + 1]} << 8 |
         uint32_t{packet[kChecksumAt + 2]} << 16 | uint32_t{packet[kChecksumAt + 3]} << 24;
}

// The packet's CRC-32C, its checksum field taken as zero.
uint32_t PacketCrc(std::span<const uint8_t> packet) {
  constexpr std::array<uint8_t, 4> kZero{};
  uint32_t crc = Crc32c(packet.first(kChecksumAt));
  crc = Crc32c(kZero, crc);
  return Crc32c(packet.subspan(kCommonHeader), crc);
}

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t crc) {
  uint32_t c = ~crc;
  for (uint8_t b : bytes) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

bool AskForImmediateAck(std::span<uint8_t> packet) {
  if (packet.size() < kCommonHeader) return false;
  // Where the DATA chunks' flags are, once every chunk is known to fit.
  std::array<size_t, 64> flags;
  size_t found = 0;
  size_t at = kCommonHeader;
  while (at < packet.size()) {
    if (packet.size() - at < 4) return false;
    const size_t length = size_t{packet[at + 2]} << 8 | packet[at + 3];
    if (length < 4 || length > packet.size() - at) return false;
    if ((packet[at] == kData || packet[at] == kIData) && found < flags.size()) flags[found++] = at + 1;
    at += (length + 3) & ~size_t{3};  // chunks are padded to 4 bytes
  }
  if (found == 0 || PacketCrc(packet) != StoredChecksum(packet)) return false;
  for (size_t i = 0; i < found; ++i) packet[flags[i]] |= kImmediateBit;
  const uint32_t crc = PacketCrc(packet);
  for (size_t i = 0; i < 4; ++i) packet[kChecksumAt + i] = static_cast<uint8_t>(crc >> (8 * i));
  return true;
}

}  // namespace ottersend::rtc
