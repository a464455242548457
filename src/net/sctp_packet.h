// SCTP packets as the sender's data channel writes them, before DTLS.
//
// The sender's SCTP congestion window starts at 10 packets and grows by at
// most one packet for each acknowledgement (SACK). Browsers acknowledge
// every second packet, so the window grows by half each round trip and
// takes about ten round trips to fill a 100 Mbit/s link 50 ms away. A DATA
// chunk with the I bit set (RFC 7053) asks the receiver to acknowledge its
// packet at once: with every packet acknowledged the window doubles each
// round trip, as slow start does when every segment is acknowledged.
#pragma once

#include <cstdint>
#include <span>

namespace ottersend::rtc {

// CRC-32C (Castagnoli) of `bytes`, the checksum of SCTP packets; `crc`:
// that of the bytes before them, to go on from.
uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0);

// Sets the I bit on the DATA and I-DATA chunks of `packet` (the first 64,
// more than a packet holds) and writes its checksum anew. False, with
// `packet` unchanged, when it holds no such chunk, or is not a whole SCTP
// packet whose checksum matches it.
bool AskForImmediateAck(std::span<uint8_t> packet);

}  // namespace ottersend::rtc
