/*
 * Turns a configured list of proxies into 16-byte prefixes and tests peer addresses against them.
 * Parse and Contains read addresses through the same ParseAddress, so both sides have the same
 * form and Within can compare plain bits. The first bad entry fails the whole list.
 */
#include "service/trusted_proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>

namespace ottersend::service {
namespace {

struct Parsed {
  std::array<uint8_t, 16> Bytes;
  bool V4;
};

// An address in IPv6 form (IPv4 as ::ffff:a.b.c.d); none for anything else,
// such as a name, a bracketed address or one with a zone.
std::optional<Parsed> ParseAddress(std::string_view text) {
  const std::string s(text);
  Parsed p{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    p.Bytes[10] = p.Bytes[11] = 0xff;
    std::memcpy(p.Bytes.data() + 12, &v4, 4);
    p.V4 = true;
    return p;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(p.Bytes.data(), v6.s6_addr, 16);
  p.V4 = false;
  return p;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (true) {
    const size_t comma = list.find(',');
    // Without a comma the position is npos and substr takes the whole rest; the slash below works
    // the same way.
    const std::string_view entry = Trim(list.substr(0, comma));
    if (entry.empty()) return Error("an empty entry in the list of proxies");
    const size_t slash = entry.find('/');
    auto address = ParseAddress(entry.substr(0, slash));
    if (!address) return Error("not an address or range: \"" + std::string(entry) + "\"");
    const unsigned width = address->V4 ? 32 : 128;
    unsigned bits = width;
    if (slash != std::string_view::npos) {
      const std::string_view prefix = entry.substr(slash + 1);
      auto [end, err] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
      // Digits only: no sign, space or anything after them.
      if (prefix.empty() || err != std::errc() || end != prefix.data() + prefix.size())
        return Error("not an address or range: \"" + std::string(entry) + "\"");
      if (bits > width)
        return Error("prefix longer than " + std::to_string(width) + " bits: \"" + std::string(entry) + "\"");
    }
    Range r{address->Bytes, bits + (128 - width)};
    // The bits below the prefix name no one: cleared, so that comparing
    // the prefix alone is enough.
    for (unsigned i = r.Bits; i < 128; ++i) r.Prefix[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
    out.ranges_.push_back(r);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view address) const {
  if (ranges_.empty()) return false;
  auto parsed = ParseAddress(address);
  if (!parsed) return false;
  for (const Range& r : ranges_)
    if (Within(parsed->Bytes, r)) return true;
  return false;
}

bool TrustedProxies::Within(const Bytes& address, const Range& range) {
  const unsigned whole = range.Bits / 8, rest = range.Bits % 8;
  if (std::memcmp(address.data(), range.Prefix.data(), whole) != 0) return false;
  // Also keeps a full 128-bit prefix from reading byte 16, which is past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00u >> rest);
  return (address[whole] & mask) == range.Prefix[whole];
}

}  // namespace ottersend::service
