/*
 * Turns a browser's session description into one built from checked values, and fits the answer
 * back to the sections that were offered. RebuildOffer reads the text once, line by line,
 * collecting credentials, candidates and sections in local variables, and writes its output only
 * after the required ones are found. Names, numbers and tokens pass the small character and range
 * checks at the top, so a copied value cannot bring in a space or a line end. The section list
 * stored in the Offer later drives WithMediaSections, which puts audio and video sections back
 * around the data section for both Relayed and CompleteAnswer.
 */
#include "types/offer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace ottersend::types {
namespace {

// Counts non-empty lines only; blank ones are skipped before the counter moves.
constexpr size_t kMaxLines = 1000;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7f may be.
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
    // Number of continuation bytes after the lead byte, 1 to 3; it also indexes kMin below.
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07;
    else return false;
    // Refuses a sequence cut off by the end of the text, before the loop reads past it. With n = 1
    // at i = 0, a text of 1 byte fails (1 >= 1) and one of 2 bytes goes on.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Smallest code point that needs n continuation bytes. The bytes C0 80 decode to 0 with n = 1,
    // below 0x80, so this overlong form is refused.
    static constexpr std::array<uint32_t, 4> kMin{0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// An unsigned decimal number of at most `max`, digits only.
std::optional<uint64_t> Number(std::string_view s, uint64_t max) {
  // At most 10 digits keep the value below 10^10, so the sum cannot overflow 64 bits before it is
  // compared with max. Leading zeros count towards the 10.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Lengths are in bytes; a minLen of 1 or more is what refuses an empty value.
bool AllOf(std::string_view s, size_t minLen, size_t maxLen, bool (*ok)(char)) {
  return s.size() >= minLen && s.size() <= maxLen && std::all_of(s.begin(), s.end(), ok);
}
bool IceChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }
bool TokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }
// IPv4, IPv6 and host names (a browser hides its addresses behind
// generated ".local" names).
bool AddressChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-'; }
bool HexChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }
bool ProtocolChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '/'; }
bool CodecChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '.'; }
// Adds what a parameter list such as "a=1;b=2" needs; a codec name is checked with CodecChar and
// may hold neither character.
bool ParameterChar(char c) { return CodecChar(c) || c == '=' || c == ';'; }

// Splits at spaces only, runs of them counting as one. The words are views into the caller's text
// and must not outlive it.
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
  if (w.size() < 8 || w[6] != "typ") return Error("malformed candidate");
  if (!AllOf(w[0], 1, 32, IceChar)) return Error("bad candidate foundation");
  auto component = Number(w[1], 256);
  if (!component || *component == 0) return Error("bad candidate component");
  std::string transport = Lower(w[2]);
  if (transport != "udp" && transport != "tcp") return Error("bad candidate transport");
  auto priority = Number(w[3], UINT32_MAX);
  if (!priority) return Error("bad candidate priority");
  if (!AllOf(w[4], 1, 253, AddressChar)) return Error("bad candidate address");
  // Port 0 passes here, unlike in the media lines and sctp-port, where it is refused.
  auto port = Number(w[5], 65535);
  if (!port) return Error("bad candidate port");
  std::string type = Lower(w[7]);
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay") return Error("bad candidate type");

  // Numbers are printed from their parsed values, so leading zeros disappear, and transport and
  // type come out in lower case. This gives equal candidates one spelling, which the duplicate
  // check in RebuildOffer compares.
  std::string out = "candidate:" + std::string(w[0]) + " " + std::to_string(*component) + " " + transport + " " +
                    std::to_string(*priority) + " " + std::string(w[4]) + " " + std::to_string(*port) + " typ " + type;
  // What follows the type must be key and value pairs: 9 words leave one over and are refused, 10
  // make one pair.
  if ((w.size() - 8) % 2 != 0) return Error("malformed candidate");
  for (size_t i = 8; i + 1 < w.size(); i += 2) {
    std::string_view key = w[i], v = w[i + 1];
    bool ok = true;
    if (key == "raddr") ok = AllOf(v, 1, 253, AddressChar);
    else if (key == "rport" || key == "network-cost") ok = Number(v, 65535).has_value();
    else if (key == "generation" || key == "network-id") ok = Number(v, UINT32_MAX).has_value();
    else if (key == "ufrag") ok = AllOf(v, 4, 256, IceChar);
    else if (key == "tcptype") ok = v == "active" || v == "passive" || v == "so";
    else continue;  // an extension this side has no use for
    if (!ok) return Error("bad candidate " + std::string(key));
    // Only known keys with a checked value get here. From "tcptype active unknown-key value" just
    // "tcptype active" is written; the unknown pair is dropped without refusing the candidate.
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
  // Each byte takes two hex digits, with a colon between bytes: 3n - 1 characters, so 95 for the
  // 32 bytes of sha-256. Every third character, at index 2, 5 and so on, must be the colon.
  if (hex.size() != hash->second * 3 - 1) return Error("bad fingerprint length");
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
    auto& slot = inMedia ? media : session;
    // Repeating the same value is accepted, since the sections of a bundle may each name the
    // shared credentials.
    if (slot && *slot != value) return Error("several " + std::string(name));
    slot = std::move(value);
    return Ok();
  }
  std::optional<std::string> Get() const { return media ? media : session; }
};

}  // namespace

// Works in three steps: collect and check line by line, confirm that everything required was seen,
// then write the new description. The first bad line ends it, and nothing of a refused offer is
// returned.
Result<Offer> RebuildOffer(std::string_view sdp) {
  auto refuse = [](const Error& cause) { return wrap("invalid offer", cause); };
  // Checked before the text is scanned, so the work done on an oversized offer stays small.
  if (sdp.size() > kMaxOfferBytes) return refuse(Error("larger than " + std::to_string(kMaxOfferBytes) + " bytes"));
  if (!IsCleanText(sdp)) return refuse(Error("not clean UTF-8 text"));

  Once ufrag, pwd, fingerprint, setup;
  std::optional<std::string> mid, protocol;
  std::optional<uint64_t> sctpPort, maxMessageSize;
  std::vector<std::string> candidates;
  std::vector<OfferSection> sections;
  bool inMediaOnly = false;  // the lines read belong to an audio or video section
  size_t lines = 0;
  bool sawVersion = false;

  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(at, end - at);
    // After a last line without a line feed this lies beyond the size, which ends the loop.
    at = end + 1;
    // Lines may end in CRLF or in a line feed alone; the output uses CRLF throughout.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (++lines > kMaxLines) return refuse(Error("too many lines"));
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      return refuse(Error("malformed line"));
    const char kind = line[0];
    std::string_view value = line.substr(2);
    if (!sawVersion) {
      // Must be the first non-empty line, whatever follows.
      if (line != "v=0") return refuse(Error("does not start with v=0"));
      sawVersion = true;
      continue;
    }
    // True inside an audio or video section too, so transport lines there fill the same media
    // slots as the data section's and must agree with them, except that only the first fingerprint
    // is kept.
    const bool inMedia = !sections.empty();

    if (kind == 'm') {
      if (sections.size() >= kMaxOfferSections) return refuse(Error("too many media sections"));
      auto w = Words(value);
      // An audio or video section: only its mid and first payload type are
      // read.
      if (w.size() >= 4 && (w[0] == "audio" || w[0] == "video")) {
        if (!AllOf(w[2], 1, 32, ProtocolChar)) return refuse(Error("bad media protocol"));
        auto port = Number(w[1], 65535);
        if (!port) return refuse(Error("bad media port"));
        // One the offer withdrew itself would have to be answered withdrawn.
        if (*port == 0) return refuse(Error("withdrawn media section"));
        // Only the first payload type is checked and kept: from "96 97" the 97 is ignored, and so
        // are its rtpmap and fmtp lines.
        if (!Number(w[3], 127)) return refuse(Error("bad payload type"));
        // Mid, codec and parameters stay empty until their attribute lines arrive; a mid still
        // empty at the end refuses the offer.
        sections.push_back({std::string(w[0]), std::string(w[2]), "", std::string(w[3]), "", ""});
        inMediaOnly = true;
        continue;
      }
      if (w.size() != 4 || w[0] != "application" || w[3] != "webrtc-datachannel")
        return refuse(Error("not a data channel section"));
      // A set protocol also serves as the mark that the data section was already seen.
      if (protocol) return refuse(Error("more than one data channel section"));
      auto port = Number(w[1], 65535);
      if (!port) return refuse(Error("bad media port"));
      if (*port == 0) return refuse(Error("the data section is rejected"));
      if (w[2] != "UDP/DTLS/SCTP" && w[2] != "TCP/DTLS/SCTP") return refuse(Error("unsupported transport"));
      protocol = std::string(w[2]);
      sections.push_back({"application", *protocol, "", "", "", ""});
      // Lines from here to the next "m=" belong to the data section again, even after a video
      // section.
      inMediaOnly = false;
      continue;
    }
    if (kind != 'a') continue;  // other lines say nothing this side uses

    size_t colon = value.find(':');
    // Without a colon, as in "a=inactive", substr takes the whole value as the name, and the
    // argument is empty.
    std::string_view name = value.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    if (inMedia && name == "mid") {
      if (!AllOf(arg, 1, 32, TokenChar)) return refuse(Error("bad mid"));
      auto& section = sections.back();
      if (!section.Mid.empty() && section.Mid != arg) return refuse(Error("several mid"));
      // Compares addresses to leave out the section itself. Sections that have no mid yet cannot
      // match, because arg holds at least one character.
      for (const auto& other : sections)
        if (&other != &section && other.Mid == arg) return refuse(Error("two sections with one mid"));
      section.Mid = std::string(arg);
      // Only the data section's mid goes into the description written for the stack.
      if (!inMediaOnly) mid = section.Mid;
      continue;
    }
    if (inMediaOnly) {
      // The first payload type's codec ("name/rate[/channels]") and its
      // parameters.
      auto& section = sections.back();
      auto w = Words(arg);
      // The first matching line wins. One for another payload type, or with more than two words,
      // is passed over, not refused.
      if (name == "rtpmap" && w.size() == 2 && w[0] == section.PayloadType && section.Codec.empty()) {
        if (!AllOf(w[1], 1, 64, CodecChar)) return refuse(Error("bad rtpmap"));
        section.Codec = std::string(w[1]);
      }
      if (name == "fmtp" && w.size() == 2 && w[0] == section.PayloadType && section.Parameters.empty()) {
        if (!AllOf(w[1], 1, 256, ParameterChar)) return refuse(Error("bad fmtp"));
        section.Parameters = std::string(w[1]);
      }
      // In one bundle every section shares the data section's transport:
      // a browser may name its candidates in the first section only.
      const bool transport =
          name == "candidate" || name == "ice-ufrag" || name == "ice-pwd" || name == "fingerprint" || name == "setup";
      // Keeps an sctp-port or max-message-size line in an audio or video section from being taken
      // as the data section's.
      if (!transport) continue;
    }
    // Stays without an error unless a Set below meets a conflicting value; checked once after the
    // chain.
    Status st;
    if (name == "ice-ufrag") {
      if (!AllOf(arg, 4, 256, IceChar)) return refuse(Error("bad ice-ufrag"));
      st = ufrag.Set(inMedia, std::string(arg), name);
    } else if (name == "ice-pwd") {
      if (!AllOf(arg, 22, 256, IceChar)) return refuse(Error("bad ice-pwd"));
      st = pwd.Set(inMedia, std::string(arg), name);
    } else if (name == "fingerprint") {
      auto f = RebuildFingerprint(arg);
      if (!f) return refuse(f.error());
      // Several hashes of one certificate may be offered; the first serves.
      if (!(inMedia ? fingerprint.media : fingerprint.session)) st = fingerprint.Set(inMedia, *f, name);
    } else if (name == "setup") {
      if (arg != "actpass" && arg != "active" && arg != "passive") return refuse(Error("bad setup role"));
      st = setup.Set(inMedia, std::string(arg), name);
    } else if (!inMedia) {
      continue;  // other session attributes (group, msid-semantic, ...) are written anew
    } else if (name == "sctp-port") {
      auto p = Number(arg, 65535);
      if (!p || *p == 0) return refuse(Error("bad sctp-port"));
      sctpPort = *p;
    } else if (name == "max-message-size") {
      // The upper bound is 2147483647. A minus sign is not a digit, so "-1" is refused as well.
      auto n = Number(arg, INT32_MAX);
      if (!n) return refuse(Error("bad max-message-size"));
      // An announced 0 means no limit and is written as 262144; an offer without this line gets
      // none in the output.
      maxMessageSize = *n == 0 ? kUnlimitedMessageSize : *n;
    } else if (name == "candidate") {
      auto c = RebuildCandidate(arg);
      if (!c) return refuse(c.error());
      // The same candidate may be named in every section of a bundle.
      if (std::find(candidates.begin(), candidates.end(), *c) == candidates.end()) {
        // Counts distinct candidates only: a repeat of one already held is accepted even when 64
        // are stored.
        if (candidates.size() >= kMaxOfferCandidates) return refuse(Error("too many candidates"));
        candidates.push_back(std::move(*c));
      }
    }
    if (!st) return refuse(st.error());
  }

  // Still false only when the text held no non-empty line, as any other first line was refused in
  // the loop.
  if (!sawVersion) return refuse(Error("empty"));
  if (!protocol) return refuse(Error("no data channel section"));
  if (!ufrag.Get() || !pwd.Get()) return refuse(Error("missing ICE credentials"));
  if (!fingerprint.Get()) return refuse(Error("missing fingerprint"));
  // Covers the data section too, which guarantees that `mid` is set where it is dereferenced
  // below.
  for (const auto& section : sections)
    if (section.Mid.empty()) return refuse(Error("missing mid"));

  std::string out =
      "v=0\r\n"
      "o=- 0 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n";
  // Names the data section alone, since the stack sees no other; WithMediaSections replaces this
  // line when there are more.
  out += "a=group:BUNDLE " + *mid + "\r\n";
  // The offered port was only checked. 9 is the usual placeholder in SDP, as the real addresses
  // are in the candidates.
  out += "m=application 9 " + *protocol + " webrtc-datachannel\r\n";
  out += "c=IN IP4 0.0.0.0\r\n";
  for (const auto& c : candidates) out += "a=" + c + "\r\n";
  out += "a=ice-ufrag:" + *ufrag.Get() + "\r\n";
  out += "a=ice-pwd:" + *pwd.Get() + "\r\n";
  out += "a=fingerprint:" + *fingerprint.Get() + "\r\n";
  // An offer that names no role is treated as leaving the choice open, which AnswerAsDtlsServer
  // relies on when it looks for this exact line.
  out += "a=setup:" + setup.Get().value_or("actpass") + "\r\n";
  out += "a=mid:" + *mid + "\r\n";
  out += "a=sctp-port:" + std::to_string(sctpPort.value_or(5000)) + "\r\n";
  if (maxMessageSize) out += "a=max-message-size:" + std::to_string(*maxMessageSize) + "\r\n";
  Offer offer{std::move(out), std::move(sections)};
  // Written anew an offer can grow (line ends, the lines the stack needs);
  // what is passed on is read again with the same limit.
  if (offer.Relayed().size() > kMaxOfferBytes)
    return refuse(Error("larger than " + std::to_string(kMaxOfferBytes) + " bytes written anew"));
  return offer;
}

namespace {

// The lines of `text` that start with one of `prefixes`.
std::string LinesStartingWith(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The line keeps its line end, so matches can be joined as they are.
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, end - at);
    at = end;
    // A line matching two prefixes would be added twice, so the prefixes given must not overlap.
    for (auto p : prefixes)
      if (line.starts_with(p)) out += line;
  }
  return out;
}

// `description` (session lines, then one data section, as written here or
// by the stack) with the offer's other sections in their places: each
// inactive, with its first payload type, and all in one bundle; with
// `transport`, each names the data section's transport (its ICE
// credentials, candidates, fingerprint and role), as the section that
// heads a bundle must.
std::string WithMediaSections(const std::vector<OfferSection>& sections, std::string_view description,
                              bool withTransport) {
  // Splits at the first media line and leaves the line feed with the session part. With a single
  // section there is nothing to add, and the description is returned unchanged.
  const size_t at = description.find("\nm=");
  if (at == std::string_view::npos || sections.size() < 2) return std::string(description);
  std::string_view session = description.substr(0, at + 1);
  std::string_view data = description.substr(at + 1);
  // Taken from the data part only; lines of the session part are not searched.
  const std::string transport =
      withTransport ? LinesStartingWith(data, {"a=candidate:", "a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:", "a=setup:"})
                    : "";
  std::string out;
  // The session lines, the bundle naming every section.
  std::string bundle = "a=group:BUNDLE";
  for (const auto& section : sections) bundle += " " + section.Mid;
  for (size_t from = 0; from < session.size();) {
    // The session part ends in a line feed, so find succeeds for each line. Without that, npos + 1
    // would be 0 and the loop would not end.
    size_t end = session.find('\n', from) + 1;
    std::string_view line = session.substr(from, end - from);
    from = end;
    // Replaces a bundle line where there is one; a description without it gets none.
    out += line.starts_with("a=group:BUNDLE") ? bundle + "\r\n" : std::string(line);
  }
  for (const auto& section : sections) {
    if (section.Kind == "application") {
      // Copied whole, with its own mid line, at the place the data section had in the offer.
      out += data;
      continue;
    }
    out += "m=" + section.Kind + " 9 " + section.Protocol + " " + section.PayloadType + "\r\n";
    out += "c=IN IP4 0.0.0.0\r\n";
    // Empty for the relayed offer. In an answer these are the data section's lines, so every
    // section shows the same fingerprint and role.
    out += transport;
    out += "a=mid:" + section.Mid + "\r\n";
    out += "a=inactive\r\n";
    out += "a=rtcp-mux\r\n";
    if (!section.Codec.empty()) out += "a=rtpmap:" + section.PayloadType + " " + section.Codec + "\r\n";
    if (!section.Parameters.empty()) out += "a=fmtp:" + section.PayloadType + " " + section.Parameters + "\r\n";
  }
  return out;
}

}  // namespace

std::string AnswerAsDtlsServer(const Offer& offer, std::string answer) {
  // Matches the whole line as RebuildOffer writes it. If the receiver asked for active or passive,
  // the role is already settled and the answer stays as it is.
  if (offer.SDP.find("\r\na=setup:actpass\r\n") == std::string::npos) return answer;
  constexpr std::string_view kClient = "\na=setup:active\r\n", kServer = "\na=setup:passive\r\n";
  // The next line begins at the replaced line's last character, its "\n".
  for (size_t at = answer.find(kClient); at != std::string::npos; at = answer.find(kClient, at + kServer.size() - 1))
    answer.replace(at, kClient.size(), kServer);
  return answer;
}

// Leaves transport lines out of the added sections: the data section carries them, and
// RebuildOffer accepts media sections without them.
std::string Offer::Relayed() const { return WithMediaSections(Sections, SDP, false); }

// The order of sections comes from the offer, so it must be the same Offer whose SDP the stack
// answered.
std::string CompleteAnswer(const Offer& offer, std::string_view answer) {
  return WithMediaSections(offer.Sections, answer, true);
}

}  // namespace ottersend::types
