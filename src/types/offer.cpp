/*
 * Reads a session description line by line and writes a new one from fixed lines and values that
 * passed a check. RebuildOffer drives the work: it bounds the size, has IsCleanText check the
 * bytes, then splits lines and sends the attributes it knows through the number, character,
 * candidate and fingerprint checks. Accepted values wait in locals, with Once holding those that
 * may stand at session or media level. The m= line separates the two levels, so line order decides
 * where an attribute is filed. Output is built only after the last line is read and the required
 * values are present; the first failed check ends everything.
 */
#include "types/offer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace ottersend::types {
namespace {

// Counts non-empty lines only: the 1000th is still read, the 1001st refuses the offer.
constexpr size_t kMaxLines = 1000;

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7f can
  // be negative, hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Well-formed UTF-8 without control characters other than tab and the line
// ends; overlong forms and surrogates are refused.
bool IsCleanText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return false;
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07;
    else return false;
    // A sequence starting at i ends at i + n, so that index must exist. For a three-byte lead (n =
    // 2) at i = 4 in a 6-byte string, 4 + 2 >= 6 refuses the cut-off character before the loop
    // reads past the end.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Smallest code point that needs n continuation bytes; slot 0 is unused because n is at least
    // 1 here. The bytes C0 80 decode to 0 with n = 1, which is below 0x80 and therefore overlong.
    static constexpr std::array<uint32_t, 4> kMin{0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// An unsigned decimal number of at most `max`, digits only.
std::optional<uint64_t> Number(std::string_view s, uint64_t max) {
  // Ten digits are enough for UINT32_MAX, the largest max passed here, and v can reach 9999999999
  // at most, so it cannot overflow before the comparison. Leading zeros pass within that length:
  // "007" gives 7.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Both length bounds are inclusive. Callers pass a minLen of 1 or more, which is what refuses
// empty values.
bool AllOf(std::string_view s, size_t minLen, size_t maxLen, bool (*ok)(char)) {
  return s.size() >= minLen && s.size() <= maxLen && std::all_of(s.begin(), s.end(), ok);
}
bool IceChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }
bool TokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }
// IPv4, IPv6 and host names (a browser hides its addresses behind
// generated ".local" names).
bool AddressChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-'; }
bool HexChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

// Splits at spaces only and treats a run of them as one, so no word is empty and a tab stays part
// of its word. The results are views into s, whose text must outlive them.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// One candidate, written anew with the fields it is known to carry.
Result<std::string> RebuildCandidate(std::string_view value) {
  auto w = Words(value);
  // Words 0 to 5 are foundation, component, transport, priority, address and port, then come the
  // literal typ and the type; key and value pairs follow from word 8. The caller has already cut
  // off the "candidate:" prefix.
  if (w.size() < 8 || w[6] != "typ") return Error("malformed candidate");
  if (!AllOf(w[0], 1, 32, IceChar)) return Error("bad candidate foundation");
  auto component = Number(w[1], 256);
  if (!component || *component == 0) return Error("bad candidate component");
  std::string transport = Lower(w[2]);
  if (transport != "udp" && transport != "tcp") return Error("bad candidate transport");
  auto priority = Number(w[3], UINT32_MAX);
  if (!priority) return Error("bad candidate priority");
  if (!AllOf(w[4], 1, 253, AddressChar)) return Error("bad candidate address");
  auto port = Number(w[5], 65535);
  if (!port) return Error("bad candidate port");
  std::string type = Lower(w[7]);
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay") return Error("bad candidate type");

  // Component, priority and port are printed from their parsed values, so a component given as
  // "01" leaves as 1.
  std::string out = "candidate:" + std::string(w[0]) + " " + std::to_string(*component) + " " + transport + " " +
                    std::to_string(*priority) + " " + std::string(w[4]) + " " + std::to_string(*port) + " typ " + type;
  // Extensions come in pairs: 11 words leave 3 after the fixed 8, a key without its value.
  if ((w.size() - 8) % 2 != 0) return Error("malformed candidate");
  for (size_t i = 8; i + 1 < w.size(); i += 2) {
    std::string_view key = w[i], v = w[i + 1];
    // Each key copied to the output has its own check. An unknown key drops its pair without
    // refusing the candidate, so a key that must survive has to be listed here.
    bool ok = true;
    if (key == "raddr") ok = AllOf(v, 1, 253, AddressChar);
    else if (key == "rport" || key == "network-cost") ok = Number(v, 65535).has_value();
    else if (key == "generation" || key == "network-id") ok = Number(v, UINT32_MAX).has_value();
    else if (key == "ufrag") ok = AllOf(v, 4, 256, IceChar);
    else if (key == "tcptype") ok = v == "active" || v == "passive" || v == "so";
    else continue;  // an extension this side has no use for
    if (!ok) return Error("bad candidate " + std::string(key));
    out += " " + std::string(key) + " " + std::string(v);
  }
  return out;
}

// "sha-256 AB:CD:..." with as many bytes as the hash gives.
Result<std::string> RebuildFingerprint(std::string_view value) {
  auto w = Words(value);
  if (w.size() != 2) return Error("malformed fingerprint");
  static constexpr std::array<std::pair<std::string_view, size_t>, 5> kHashes{
      {{"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}}};
  std::string alg = Lower(w[0]);
  auto hash = std::find_if(kHashes.begin(), kHashes.end(), [&](const auto& h) { return h.first == alg; });
  if (hash == kHashes.end()) return Error("unsupported fingerprint hash");
  std::string_view hex = w[1];
  // A byte takes two digits and a colon stands between bytes: sha-256 needs 32 * 3 - 1 = 95
  // characters.
  if (hex.size() != hash->second * 3 - 1) return Error("bad fingerprint length");
  // Positions 2, 5, 8 and so on must be colons and the others hex digits.
  for (size_t i = 0; i < hex.size(); ++i)
    if (i % 3 == 2 ? hex[i] != ':' : !HexChar(hex[i])) return Error("malformed fingerprint");
  std::string upper(hex);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return alg + " " + upper;
}

// One attribute that may appear once, at session or media level; the media
// level's wins, two different values at one level are refused.
struct Once {
  std::optional<std::string> session, media;
  Status Set(bool inMedia, std::string value, std::string_view name) {
    // Each level has its own slot, so a session value and a different media value do not clash.
    // Repeating the same value at one level is accepted.
    auto& slot = inMedia ? media : session;
    if (slot && *slot != value) return Error("several " + std::string(name));
    slot = std::move(value);
    return Ok();
  }
  std::optional<std::string> Get() const { return media ? media : session; }
};

}  // namespace

Result<std::string> RebuildOffer(std::string_view sdp) {
  auto refuse = [](const Error& cause) { return wrap("invalid offer", cause); };
  // The size is checked first, so an oversized text is never scanned.
  if (sdp.size() > kMaxOfferBytes) return refuse(Error("larger than " + std::to_string(kMaxOfferBytes) + " bytes"));
  if (!IsCleanText(sdp)) return refuse(Error("not clean UTF-8 text"));

  Once ufrag, pwd, fingerprint, setup;
  std::optional<std::string> mid, protocol;
  std::optional<uint64_t> sctpPort, maxMessageSize;
  std::vector<std::string> candidates;
  int sections = 0;
  size_t lines = 0;
  bool sawVersion = false;

  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(at, end - at);
    // For a last line without a newline, end is the text's size, so at becomes size + 1 and the
    // loop stops.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (++lines > kMaxLines) return refuse(Error("too many lines"));
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      return refuse(Error("malformed line"));
    const char kind = line[0];
    std::string_view value = line.substr(2);
    // The first non-empty line must be exactly v=0; a later v= line is skipped like other unused
    // kinds.
    if (!sawVersion) {
      if (line != "v=0") return refuse(Error("does not start with v=0"));
      sawVersion = true;
      continue;
    }
    const bool inMedia = sections > 0;

    if (kind == 'm') {
      // From here on inMedia is true, so the attributes that follow are filed at media level.
      if (++sections > 1) return refuse(Error("more than one media section"));
      auto w = Words(value);
      if (w.size() != 4 || w[0] != "application" || w[3] != "webrtc-datachannel")
        return refuse(Error("not a data channel section"));
      // The port is checked but not kept; the new description always carries 9.
      auto port = Number(w[1], 65535);
      if (!port) return refuse(Error("bad media port"));
      if (*port == 0) return refuse(Error("the data section is rejected"));
      if (w[2] != "UDP/DTLS/SCTP" && w[2] != "TCP/DTLS/SCTP") return refuse(Error("unsupported transport"));
      protocol = std::string(w[2]);
      continue;
    }
    if (kind != 'a') continue;  // other lines say nothing this side uses

    size_t colon = value.find(':');
    // Without a colon, substr(0, npos) takes the whole value as the name and arg stays empty,
    // which the check of each attribute read below refuses.
    std::string_view name = value.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    Status st;
    if (name == "ice-ufrag") {
      if (!AllOf(arg, 4, 256, IceChar)) return refuse(Error("bad ice-ufrag"));
      st = ufrag.Set(inMedia, std::string(arg), name);
    } else if (name == "ice-pwd") {
      if (!AllOf(arg, 22, 256, IceChar)) return refuse(Error("bad ice-pwd"));
      st = pwd.Set(inMedia, std::string(arg), name);
    } else if (name == "fingerprint") {
      // A further fingerprint is parsed even though it will be dropped, so a malformed one still
      // refuses the offer.
      auto f = RebuildFingerprint(arg);
      if (!f) return refuse(f.error());
      // Several hashes of one certificate may be offered; the first serves.
      if (!(inMedia ? fingerprint.media : fingerprint.session)) st = fingerprint.Set(inMedia, *f, name);
    } else if (name == "setup") {
      if (arg != "actpass" && arg != "active" && arg != "passive") return refuse(Error("bad setup role"));
      st = setup.Set(inMedia, std::string(arg), name);
    } else if (!inMedia) {
      continue;  // other session attributes (group, msid-semantic, ...) are written anew
    } else if (name == "mid") {
      if (!AllOf(arg, 1, 32, TokenChar)) return refuse(Error("bad mid"));
      if (mid && *mid != arg) return refuse(Error("several mid"));
      mid = std::string(arg);
    } else if (name == "sctp-port") {
      auto p = Number(arg, 65535);
      if (!p || *p == 0) return refuse(Error("bad sctp-port"));
      // A repeated sctp-port replaces the earlier one, as does max-message-size, whereas a
      // repeated mid must agree with the first.
      sctpPort = *p;
    } else if (name == "max-message-size") {
      auto n = Number(arg, INT32_MAX);
      if (!n) return refuse(Error("bad max-message-size"));
      // An announced 0 is stored as 256 * 1024 = 262144; other sizes up to INT32_MAX are kept as
      // given.
      maxMessageSize = *n == 0 ? kUnlimitedMessageSize : *n;
    } else if (name == "candidate") {
      // The 65th candidate refuses the whole offer instead of being left out.
      if (candidates.size() >= kMaxOfferCandidates) return refuse(Error("too many candidates"));
      auto c = RebuildCandidate(arg);
      if (!c) return refuse(c.error());
      candidates.push_back(std::move(*c));
    }
    if (!st) return refuse(st.error());
  }

  if (!sawVersion) return refuse(Error("empty"));
  if (sections == 0) return refuse(Error("no data channel section"));
  // Each credential is looked up on its own, so one may come from the session level and the other
  // from the media level.
  if (!ufrag.Get() || !pwd.Get()) return refuse(Error("missing ICE credentials"));
  if (!fingerprint.Get()) return refuse(Error("missing fingerprint"));
  if (!mid) return refuse(Error("missing mid"));

  std::string out =
      "v=0\r\n"
      "o=- 0 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n";
  out += "a=group:BUNDLE " + *mid + "\r\n";
  // protocol is set whenever this point is reached: a missing m= line was refused above and a
  // faulty one returned at once.
  out += "m=application 9 " + *protocol + " webrtc-datachannel\r\n";
  out += "c=IN IP4 0.0.0.0\r\n";
  // Each entry already begins with "candidate:", so only a= goes in front.
  for (const auto& c : candidates) out += "a=" + c + "\r\n";
  out += "a=ice-ufrag:" + *ufrag.Get() + "\r\n";
  out += "a=ice-pwd:" + *pwd.Get() + "\r\n";
  out += "a=fingerprint:" + *fingerprint.Get() + "\r\n";
  // Without a setup line the role becomes actpass, and without an sctp-port the port becomes 5000;
  // a missing max-message-size stays missing.
  out += "a=setup:" + setup.Get().value_or("actpass") + "\r\n";
  out += "a=mid:" + *mid + "\r\n";
  out += "a=sctp-port:" + std::to_string(sctpPort.value_or(5000)) + "\r\n";
  if (maxMessageSize) out += "a=max-message-size:" + std::to_string(*maxMessageSize) + "\r\n";
  return out;
}

}  // namespace ottersend::types
