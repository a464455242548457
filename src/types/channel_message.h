// The messages on a receiver's data channel, as pure functions.
//
// Sender to receiver, each a text message but DATA:
//   "PREPARING:{"prepared","size"}"   the checksum is still being made
//   "META:{"name","size","checksum"}"  the file, once its checksum is known
//   "CHUNK:{"data","index"}"           a chunk as base64 text, numbered from 1
//   "DATA:" and the bytes               a chunk as bytes (binary message)
//   "EOF"                               every chunk was acknowledged
//   "FAILED:{"reason"}"                 the file cannot be read ("unreadable")
//   "BLOCKS:{"offset","chunkSize","blockSize","crc32","lanes"}"
//                                       where sending starts, the
//                                       checksums of the file's blocks and
//                                       the lanes granted
//   "LANE:{"lane","sdp"}"               the answer to a lane's offer
//   "DATA#" index ":" and the bytes     a chunk as bytes with its number,
//                                       on any lane (once lanes are granted)
// Receiver to sender, JSON:
//   {"type":"ack","subject":"meta","window":W,"binary":B,"offset":N,"blocks":true,"lanes":L}
//   {"type":"ack","subject":"chunk","chunkIndex":N}
//   {"type":"ack","subject":"eof","verified":true}
//   {"type":"lane","lane":K,"sdp":"..."}  the offer of another connection
// What each means and when it is sent: docs/protocol.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace ottersend::types {

struct Preparing {
  int64_t Prepared = 0;  // bytes hashed so far
  int64_t Size = 0;
  bool operator==(const Preparing&) const = default;
};
struct Meta {
  std::string Name;
  int64_t Size = 0;
  std::string Checksum;  // the hex of the whole file's BLAKE2b-256
  bool operator==(const Meta&) const = default;
};
struct Chunk {
  std::string Bytes;
  // From 1; a chunk sent as "DATA:" bytes is numbered by its order, 0 here.
  int64_t Index = 0;
  bool operator==(const Chunk&) const = default;
};
struct EndOfFile {
  bool operator==(const EndOfFile&) const = default;
};
struct Failed {
  std::string Reason;
  bool operator==(const Failed&) const = default;
};
// Sent after the meta acknowledgement of a receiver that asked for block
// checksums or gave an offset, before any chunk: sending starts at byte
// Offset (0 when the one asked for could not be granted), chunks keep their
// numbers in the whole file (the first one sent is Offset / ChunkSize + 1),
// and Crc32 holds the CRC-32 of each BlockSize bytes of the file (the last
// block may be shorter) as 8 hex digits each, in order.
struct Blocks {
  int64_t Offset = 0;
  int64_t ChunkSize = 0;
  int64_t BlockSize = 0;
  std::string Crc32;
  // Connections the receiver may add for this download (1: none); sent
  // only when more than 1.
  int64_t Lanes = 1;
  bool operator==(const Blocks&) const = default;
};
// The sender's answer to the offer of lane Number (from 1; the first
// connection is lane 0).
struct Lane {
  int64_t Number = 0;
  std::string SDP;
  bool operator==(const Lane&) const = default;
};
using SenderMessage = std::variant<Preparing, Meta, Chunk, EndOfFile, Failed, Blocks, Lane>;

// The reason a FAILED: message gives for a file the sender cannot read.
inline constexpr std::string_view kReasonUnreadable = "unreadable";

std::string Encode(const Preparing& m);
std::string Encode(const Meta& m);
std::string Encode(const EndOfFile& m);
std::string Encode(const Failed& m);
std::string Encode(const Blocks& m);
std::string Encode(const Lane& m);
// How a chunk is written: base64 text with its index, "DATA:" and its
// bytes (numbered by their order on the one channel), or "DATA#<index>:"
// and its bytes (chunks spread over lanes arrive out of order).
enum class ChunkForm { kText, kBytes, kNumberedBytes };
// A chunk into `out` (reused from chunk to chunk).
void EncodeChunk(std::string& out, std::string_view bytes, int64_t index, ChunkForm form);
// A message of the sender; `binary` when it came as a binary message.
Result<SenderMessage> DecodeSenderMessage(std::string_view payload, bool binary);

// What a receiver sends: acknowledgements, and the offers of lanes.
struct Ack {
  std::string Type;     // "ack" for every acknowledgement, "lane" for a lane's offer
  std::string Subject;  // "meta", "chunk" or "eof"
  int64_t ChunkIndex = 0;
  int64_t Window = 1;   // chunks in flight the receiver asks for (meta)
  bool Binary = false;  // the receiver takes chunks as bytes (meta)
  // Whether the file's checksum matched (eof); unset when the receiver
  // does not say.
  std::optional<bool> Verified;
  // Bytes the receiver already holds and wants sending to start after
  // (meta); a multiple of the block size.
  int64_t Offset = 0;
  bool Blocks = false;  // the receiver asks for the blocks' checksums (meta)
  // The largest chunk the receiver takes, in bytes (meta); 0: the sender's
  // own size.
  int64_t ChunkSize = 0;
  // Connections in all the receiver would use for the download (meta).
  int64_t Lanes = 1;
  int64_t Lane = 0;  // the lane an offer is for ("lane")
  std::string SDP{};  // its offer ("lane")
  // "EOF" may come right behind the last chunk, before its
  // acknowledgements (meta).
  bool EarlyEnd = false;
  bool operator==(const Ack&) const = default;
};

std::string Encode(const Ack& a);
// Decodes what it can: a value of the wrong type leaves its field as it
// was, and the error says which.
Ack DecodeAck(std::string_view payload, std::optional<Error>& error);

}  // namespace ottersend::types
