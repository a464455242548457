// Every message on a receiver's data channel, both ways, from one table: its
// exact text, and what it decodes to.
#include <gtest/gtest.h>

#include "types/channel_message.h"

namespace ottersend::types {
namespace {

// A chunk is written into an out-parameter with its form named, kText here; every other
// alternative goes through Encode.
std::string Text(const SenderMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        // Decided at compile time for each alternative. The branch not taken is not instantiated,
        // so Encode need not accept a Chunk.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Chunk>) {
          std::string out;
          EncodeChunk(out, v.Bytes, v.Index, ChunkForm::kText);
          return out;
        } else {
          return Encode(v);
        }
      },
      m);
}

TEST(ChannelMessageTest, SenderMessagesAreWrittenAndReadAsTheWireHasThem) {
  // The first chunk's bytes 00 ff 10 are AP8Q in base64; its length is given because the literal
  // starts with a NUL, which would otherwise end the string at once. The first Blocks row sets no
  // lane count and its text has no "lanes" key, so decoding must bring back the default.
  const struct {
    SenderMessage message;
    std::string text;
  } cases[] = {
      {Preparing{1 << 20, 5 << 20}, R"(PREPARING:{"prepared":1048576,"size":5242880})"},
      {Meta{"report ü.pdf", 3, "ab01"}, R"(META:{"name":"report ü.pdf","size":3,"checksum":"ab01"})"},
      {Chunk{std::string("\0\xff\x10", 3), 7}, R"(CHUNK:{"data":"AP8Q","index":7})"},
      {Chunk{"ab", 1}, R"(CHUNK:{"data":"YWI=","index":1})"},
      {Chunk{"", 2}, R"(CHUNK:{"data":"","index":2})"},
      {EndOfFile{}, "EOF"},
      {Failed{std::string(kReasonUnreadable)}, R"(FAILED:{"reason":"unreadable"})"},
      {Blocks{2 << 20, 32768, 1 << 20, "0000ffffcbf43926"},
       R"(BLOCKS:{"offset":2097152,"chunkSize":32768,"blockSize":1048576,"crc32":"0000ffffcbf43926"})"},
      {Blocks{0, 131072, 1 << 20, "cbf43926", 3},
       R"(BLOCKS:{"offset":0,"chunkSize":131072,"blockSize":1048576,"crc32":"cbf43926","lanes":3})"},
      {Lane{2, "v=0\r\n"}, R"(LANE:{"lane":2,"sdp":"v=0\r\n"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.message), c.text);
    auto back = DecodeSenderMessage(c.text, /*binary=*/false);
    // Ends the test on a failed decode, because the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.message) << c.text;
  }

  std::string data;
  EncodeChunk(data, std::string("\0x", 2), 9, ChunkForm::kBytes);
  EXPECT_EQ(data, std::string("DATA:\0x", 7)) << "bytes, numbered by their order";
  // Index 9 went in, but this form does not carry it, so the decoded chunk has index 0.
  EXPECT_EQ(*DecodeSenderMessage(data, /*binary=*/true), SenderMessage(Chunk{std::string("\0x", 2), 0}));
  // The buffer still holds the previous message. The comparison below covers the whole string, so
  // encoding must replace the contents, not append to them.
  EncodeChunk(data, std::string("\0x", 2), 1234, ChunkForm::kNumberedBytes);
  EXPECT_EQ(data, std::string("DATA#1234:\0x", 12)) << "bytes with their number, for lanes";
  EXPECT_EQ(*DecodeSenderMessage(data, /*binary=*/true), SenderMessage(Chunk{std::string("\0x", 2), 1234}));

  // Near misses: a trailing space after EOF, a size given as a string, base64 without its padding
  // or with a foreign character, EOF sent as binary, and chunk numbers that are empty,
  // unterminated, not all digits or negative. The twenty-digit number is above the largest signed
  // 64-bit value, 9223372036854775807.
  for (const auto& [text, binary] : std::initializer_list<std::pair<std::string, bool>>{
           {"EOF ", false}, {"HELLO", false}, {"META:[1]", false}, {"META:{\"size\":\"3\"}", false},
           {R"(CHUNK:{"data":"YWI","index":1})", false}, {R"(CHUNK:{"data":"Y*I=","index":1})", false},
           {"CHUNK:", false}, {"EOF", true}, {"DATA#:x", true}, {"DATA#12", true}, {"DATA#1a:x", true},
           {"DATA#-1:x", true}, {"DATA#12345678901234567890:x", true}})
    EXPECT_FALSE(DecodeSenderMessage(text, binary).ok()) << text;
}

// Fields left at their defaults stay out of the text, and reading must restore them: the chunk row
// has window 1 without a "window" key. The verified field has three states: unset writes nothing,
// while true and false are both written.
TEST(ChannelMessageTest, AcknowledgementsAreWrittenAndReadAsTheWireHasThem) {
  const struct {
    Ack ack;
    std::string text;
  } cases[] = {
      {{"ack", "meta", 0, 16, true, {}}, R"({"type":"ack","subject":"meta","window":16,"binary":true})"},
      {{"ack", "meta", 0, 1, false, {}}, R"({"type":"ack","subject":"meta","window":1,"binary":false})"},
      {{"ack", "meta", 0, 32, true, {}, 3 << 20, true},
       R"({"type":"ack","subject":"meta","window":32,"binary":true,"offset":3145728,"blocks":true})"},
      {{"ack", "meta", 0, 32, true, {}, 0, true, 131072},
       R"({"type":"ack","subject":"meta","window":32,"binary":true,"blocks":true,"chunkSize":131072})"},
      {{"ack", "meta", 0, 32, true, {}, 0, true, 131072, 4},
       R"({"type":"ack","subject":"meta","window":32,"binary":true,"blocks":true,"chunkSize":131072,"lanes":4})"},
      {{"ack", "meta", 0, 32, true, {}, 0, true, 0, 1, 0, "", true},
       R"({"type":"ack","subject":"meta","window":32,"binary":true,"blocks":true,"earlyEnd":true})"},
      {{"lane", "", 0, 1, false, {}, 0, false, 0, 1, 3, "v=0\r\n"}, R"({"type":"lane","lane":3,"sdp":"v=0\r\n"})"},
      {{"ack", "chunk", 42, 1, false, {}}, R"({"type":"ack","subject":"chunk","chunkIndex":42})"},
      {{"ack", "eof", 0, 1, false, {}}, R"({"type":"ack","subject":"eof"})"},
      {{"ack", "eof", 0, 1, false, true}, R"({"type":"ack","subject":"eof","verified":true})"},
      {{"ack", "eof", 0, 1, false, false}, R"({"type":"ack","subject":"eof","verified":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.ack), c.text);
    // Declared inside the loop, so no row sees an error left by the one before.
    std::optional<Error> error;
    EXPECT_EQ(DecodeAck(c.text, error), c.ack) << c.text;
    EXPECT_FALSE(error) << c.text;
  }

  // What a receiver sends wrong: an error, and what could be read.
  std::optional<Error> error;
  // The index is a string where a number belongs: the error is set, yet the subject is still
  // returned and the index stays 0.
  Ack partly = DecodeAck(R"({"type":"ack","subject":"chunk","chunkIndex":"3"})", error);
  EXPECT_TRUE(error);
  EXPECT_EQ(partly.Subject, "chunk");
  EXPECT_EQ(partly.ChunkIndex, 0);
  error.reset();
  EXPECT_EQ(DecodeAck("not json", error), Ack{});
  EXPECT_TRUE(error);
  // Without the reset, the error from the previous input would fail the check below that this one
  // decodes cleanly.
  error.reset();
  EXPECT_EQ(DecodeAck(R"({"TYPE":"ack","Subject":"eof"})", error), (Ack{"ack", "eof", 0, 1, false, {}}))
      << "keys in any letter case";
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace ottersend::types
