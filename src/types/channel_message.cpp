/*
 * Turns transfer messages into payloads and back. A sender's message is a text prefix followed by
 * compact JSON or raw bytes, except the bare end marker; an acknowledgement is a JSON object with
 * no prefix. DecodeSenderMessage picks the type by prefix and leaves the JSON bodies to
 * DecodeObject, so a prefix or key changed in an encoder must change in its decoder too. Nothing
 * is kept between calls, and malformed input comes back as an error value.
 */
#include "types/channel_message.h"

#include "base/base64.h"
#include "base/json.h"

namespace ottersend::types {

namespace {

// DATA: and DATA# differ in their last character, so neither can match the other's payloads,
// whichever is tested first.
constexpr std::string_view kPreparing = "PREPARING:", kMeta = "META:", kChunk = "CHUNK:", kData = "DATA:",
                           kEOF = "EOF", kFailed = "FAILED:", kBlocks = "BLOCKS:", kLane = "LANE:",
                           kNumberedData = "DATA#";

// The JSON object after a message's prefix, read by `read`.
template <typename T, typename Read>
Result<SenderMessage> DecodeObject(std::string_view body, const char* what, Read read) {
  auto j = ParseJson(body);
  if (!j) return wrap(what, j.error());
  if (!j->is_object()) return Error(std::string(what) + ": not an object");
  T m;
  ObjectReader r(*j, what);
  read(r, m);
  // Checked once, after all fields are read: a message with a bad field is dropped whole, never
  // passed on half filled.
  if (!r.ok()) return r.status().error();
  return SenderMessage(std::move(m));
}

}  // namespace

std::string Encode(const Preparing& m) {
  Json j = Json::object();
  j["prepared"] = m.Prepared;
  j["size"] = m.Size;
  return std::string(kPreparing) + DumpCompact(j);
}

std::string Encode(const Meta& m) {
  Json j = Json::object();
  j["name"] = m.Name;
  j["size"] = m.Size;
  j["checksum"] = m.Checksum;
  return std::string(kMeta) + DumpCompact(j);
}

std::string Encode(const EndOfFile&) { return std::string(kEOF); }

std::string Encode(const Failed& m) {
  Json j = Json::object();
  j["reason"] = m.Reason;
  return std::string(kFailed) + DumpCompact(j);
}

std::string Encode(const Blocks& m) {
  Json j = Json::object();
  j["offset"] = m.Offset;
  j["chunkSize"] = m.ChunkSize;
  j["blockSize"] = m.BlockSize;
  j["crc32"] = m.Crc32;
  // Written only above 1, so a single-lane message has no such key.
  if (m.Lanes > 1) j["lanes"] = m.Lanes;
  return std::string(kBlocks) + DumpCompact(j);
}

std::string Encode(const Lane& m) {
  Json j = Json::object();
  j["lane"] = m.Number;
  j["sdp"] = m.SDP;
  return std::string(kLane) + DumpCompact(j);
}

// Replaces what `out` held, so `bytes` must not point into it. For the bytes "abc" at index 7 the
// three forms are DATA:abc, DATA#7:abc and CHUNK:{"data":"YWJj","index":7}; the first drops the
// index.
void EncodeChunk(std::string& out, std::string_view bytes, int64_t index, ChunkForm form) {
  if (form == ChunkForm::kBytes) {
    out.assign(kData);
    out.append(bytes);
    return;
  }
  if (form == ChunkForm::kNumberedBytes) {
    out.assign(kNumberedData);
    out += std::to_string(index);
    out += ':';
    out.append(bytes);
    return;
  }
  out.assign(kChunk);
  out += "{\"data\":\"";
  // Base64 has no quote, backslash or control character, so the JSON can be put together by hand
  // without escaping.
  AppendBase64(out, bytes);
  out += "\",\"index\":" + std::to_string(index) + "}";
}

Result<SenderMessage> DecodeSenderMessage(std::string_view payload, bool binary) {
  if (binary) {
    if (payload.starts_with(kNumberedData)) {
      payload.remove_prefix(kNumberedData.size());
      auto colon = payload.find(':');
      int64_t index = 0;
      // At most 18 digits keep the number below 10^18, so the int64_t sum in the loop cannot
      // overflow. "42:abc" has its colon at 2 and gives index 42 with the bytes "abc"; only the
      // first colon separates, so the bytes may hold more. A minus sign is refused as a non-digit.
      if (colon == 0 || colon > 18 || colon == std::string_view::npos) return Error("chunk: bad number");
      for (char c : payload.substr(0, colon)) {
        if (c < '0' || c > '9') return Error("chunk: bad number");
        index = index * 10 + (c - '0');
      }
      return SenderMessage(Chunk{std::string(payload.substr(colon + 1)), index});
    }
    if (!payload.starts_with(kData)) return Error("binary message without \"DATA:\"");
    payload.remove_prefix(kData.size());
    // This form carries no number: the 0 is a filler, not the chunk's position.
    return SenderMessage(Chunk{std::string(payload), 0});
  }
  // Compared whole, not as a prefix: "EOF" with anything after it ends as an unknown message.
  if (payload == kEOF) return SenderMessage(EndOfFile{});
  if (payload.starts_with(kPreparing))
    return DecodeObject<Preparing>(payload.substr(kPreparing.size()), "preparing", [](ObjectReader& r, Preparing& m) {
      r.Int("prepared", m.Prepared);
      r.Int("size", m.Size);
    });
  if (payload.starts_with(kMeta))
    return DecodeObject<Meta>(payload.substr(kMeta.size()), "meta", [](ObjectReader& r, Meta& m) {
      r.Text("name", m.Name);
      r.Int("size", m.Size);
      r.Text("checksum", m.Checksum);
    });
  if (payload.starts_with(kFailed))
    return DecodeObject<Failed>(payload.substr(kFailed.size()), "failed",
                                [](ObjectReader& r, Failed& m) { r.Text("reason", m.Reason); });
  if (payload.starts_with(kBlocks))
    return DecodeObject<Blocks>(payload.substr(kBlocks.size()), "blocks", [](ObjectReader& r, Blocks& m) {
      r.Int("offset", m.Offset);
      r.Int("chunkSize", m.ChunkSize);
      r.Int("blockSize", m.BlockSize);
      r.Text("crc32", m.Crc32);
      r.Int("lanes", m.Lanes);
    });
  if (payload.starts_with(kLane))
    return DecodeObject<Lane>(payload.substr(kLane.size()), "lane", [](ObjectReader& r, Lane& m) {
      r.Int("lane", m.Number);
      r.Text("sdp", m.SDP);
    });
  if (payload.starts_with(kChunk)) {
    // Holds the base64 text until the object has been read without error; only then is it decoded
    // into the chunk's bytes.
    std::string data;
    auto decoded = DecodeObject<Chunk>(payload.substr(kChunk.size()), "chunk", [&](ObjectReader& r, Chunk& m) {
      r.Text("data", data);
      r.Int("index", m.Index);
    });
    if (!decoded) return decoded;
    auto bytes = DecodeBase64(data);
    if (!bytes) return Error("chunk: data is not base64");
    std::get<Chunk>(*decoded).Bytes = std::move(*bytes);
    return decoded;
  }
  return Error("unknown message");
}

std::string Encode(const Ack& a) {
  Json j = Json::object();
  j["type"] = a.Type;
  j["subject"] = a.Subject;
  if (a.Subject == "chunk") j["chunkIndex"] = a.ChunkIndex;
  if (a.Subject == "meta") {
    j["window"] = a.Window;
    j["binary"] = a.Binary;
    // From here on a setting is written only when it differs from its plain value (0, false or one
    // lane).
    if (a.Offset != 0) j["offset"] = a.Offset;
    if (a.Blocks) j["blocks"] = true;
    if (a.ChunkSize != 0) j["chunkSize"] = a.ChunkSize;
    if (a.Lanes != 1) j["lanes"] = a.Lanes;
    if (a.EarlyEnd) j["earlyEnd"] = true;
  }
  if (a.Type == "lane") {
    // A lane answer is told by its type alone, so the subject set above is taken out again.
    j.erase("subject");
    j["lane"] = a.Lane;
    j["sdp"] = a.SDP;
  }
  // Tests whether there is a verdict, not what it is: a false one is still sent.
  if (a.Subject == "eof" && a.Verified) j["verified"] = *a.Verified;
  return DumpCompact(j);
}

// `error` is written only on failure, so the caller passes it empty and checks it before using the
// result, which may be partly filled.
Ack DecodeAck(std::string_view payload, std::optional<Error>& error) {
  Ack a;
  auto j = ParseJson(payload);
  if (!j) {
    error = j.error();
    return a;
  }
  ObjectReader r(*j, "ack");
  r.Text("type", a.Type);
  r.Text("subject", a.Subject);
  r.Int("chunkIndex", a.ChunkIndex);
  r.Int("window", a.Window);
  r.Bool("binary", a.Binary);
  r.Int("offset", a.Offset);
  r.Bool("blocks", a.Blocks);
  r.Int("chunkSize", a.ChunkSize);
  r.Int("lanes", a.Lanes);
  r.Bool("earlyEnd", a.EarlyEnd);
  r.Int("lane", a.Lane);
  r.Text("sdp", a.SDP);
  // Looked up first so that a missing key leaves the verdict unset instead of false.
  if (r.Find("verified")) {
    bool verified = false;
    r.Bool("verified", verified);
    if (r.ok()) a.Verified = verified;
  }
  if (!r.ok()) error = r.status().error();
  return a;
}

}  // namespace ottersend::types
