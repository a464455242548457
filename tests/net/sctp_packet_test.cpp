#include "net/sctp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ottersend::rtc {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Packets the app's SCTP stack sent (before DTLS), checksums as it wrote them.
// A DATA chunk (B and E flags: a whole message, the channel's opening).
const std::string kData =
    "13881388f202ea03fecbd89c00030028158e197f00010000000000320300000000000000000c000066696c655472616e73666572";
// A SACK alone.
const std::string kSack = "13881388f202ea032839516103000010ad9f17d50048000000000000";
// An INIT.
const std::string kInit =
    "1388138800000000e3dc73c90100001e5b764d4100500000ffffffff158e197fc00000048008000682c00000";

// `packet` with its checksum written as the stack writes it, lowest byte
// first (the captured packets above hold such checksums).
std::vector<uint8_t> Sealed(std::vector<uint8_t> packet) {
  for (size_t i = 8; i < 12; ++i) packet[i] = 0;
  const uint32_t crc = Crc32c(packet);
  for (size_t i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return packet;
}

TEST(SctpPacketTest, Crc32cHasItsCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(Crc32c({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), 0xE3069283u);
}

// A packet asked for an immediate acknowledgement has the I bit on its DATA
// chunks and a checksum that holds as the stack reads it (the second ask
// checks it before it changes anything); nothing else changes. Packets
// without DATA, or that do not hold together, are left as they are.
TEST(SctpPacketTest, DataChunksAskForAnImmediateAckAndTheChecksumIsWrittenAnew) {
  auto packet = FromHex(kData);
  const auto before = packet;
  ASSERT_TRUE(AskForImmediateAck(packet)) << "the stack's own checksum is recognised";
  EXPECT_EQ(packet[13], 0x0B) << "B, E and I";
  for (size_t i = 0; i < packet.size(); ++i) {
    if (i == 13 || (i >= 8 && i < 12)) continue;  // the flags, the checksum
    EXPECT_EQ(packet[i], before[i]) << "byte " << i;
  }
  EXPECT_NE(std::vector(packet.begin() + 8, packet.begin() + 12), std::vector(before.begin() + 8, before.begin() + 12));
  const auto asked = packet;
  EXPECT_TRUE(AskForImmediateAck(packet)) << "its new checksum holds";
  EXPECT_EQ(packet, asked);

  // A SACK with two DATA chunks bundled after it: both ask, the SACK is
  // left alone.
  const auto data = FromHex(kData);
  const auto sack = FromHex(kSack);
  std::vector<uint8_t> bundle(data.begin(), data.begin() + 12);
  bundle.insert(bundle.end(), sack.begin() + 12, sack.end());
  bundle.insert(bundle.end(), data.begin() + 12, data.end());
  bundle.insert(bundle.end(), data.begin() + 12, data.end());
  bundle = Sealed(bundle);
  ASSERT_TRUE(AskForImmediateAck(bundle));
  const size_t second = 12 + (sack.size() - 12) + (data.size() - 12);
  EXPECT_EQ(bundle[12 + 1], sack[12 + 1]) << "the SACK's flags";
  EXPECT_EQ(bundle[12 + (sack.size() - 12) + 1], 0x0B);
  EXPECT_EQ(bundle[second + 1], 0x0B);
  EXPECT_TRUE(AskForImmediateAck(bundle)) << "its new checksum holds";

  auto damaged = FromHex(kData);
  damaged.back() ^= 1;
  auto cut = FromHex(kData);
  cut.resize(cut.size() - 6);
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
  } left[] = {
      {"SACK alone", FromHex(kSack)},
      {"INIT", FromHex(kInit)},
      {"checksum does not match", damaged},
      {"chunk longer than the packet", cut},
      {"shorter than the common header", std::vector<uint8_t>(before.begin(), before.begin() + 11)},
  };
  for (const auto& c : left) {
    SCOPED_TRACE(c.name);
    auto p = c.packet;
    EXPECT_FALSE(AskForImmediateAck(p));
    EXPECT_EQ(p, c.packet);
  }
}

}  // namespace
}  // namespace ottersend::rtc
