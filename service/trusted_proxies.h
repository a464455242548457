// The reverse proxies whose forwarding headers the service believes: a list
// of addresses and CIDR ranges, IPv4 and IPv6 ("127.0.0.1,::1,10.0.0.0/8").
// A peer in the list speaks for its clients (their address, the scheme and
// host they asked for); anyone else could name any address and is taken
// for itself.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ottersend::service {

class TrustedProxies {
 public:
  // Trusts no one.
  TrustedProxies() = default;

  // A comma-separated list; spaces around an entry are allowed, an empty
  // entry, a prefix beyond the address's bits or anything that is not an
  // address is an error naming it. Bits below a range's prefix are ignored
  // (10.1.2.3/8 is 10.0.0.0/8).
  static Result<TrustedProxies> Parse(std::string_view list);

  // Whether a peer's address (as text) is in the list. An IPv4-mapped IPv6
  // address (::ffff:a.b.c.d) is the IPv4 address it maps; anything that is
  // not an address is in no list.
  bool Contains(std::string_view address) const;
  bool empty() const { return ranges_.empty(); }

 private:
  using Bytes = std::array<uint8_t, 16>;
  // Every range in IPv6 form: an IPv4 range is its IPv4-mapped one (96 more
  // bits of prefix), so that both kinds of peer compare alike.
  struct Range {
    Bytes Prefix;
    unsigned Bits;
  };
  static bool Within(const Bytes& address, const Range& range);

  std::vector<Range> ranges_;
};

}  // namespace ottersend::service
