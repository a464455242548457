// How a host proves that a share is its own. Every request of the app
// carries "Authorization: Bearer <host ID>"; the service keeps only a digest
// of the ID (BLAKE2b-256, "b2:" and hex), so its database holds nothing a
// poll could be made with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ottersend::service {

std::string HostDigest(std::string_view hostID);

// Whether `presented` is the host that `stored` (a digest, or a plain ID
// written by an earlier version) names. Compared in constant time.
bool HostMatches(const std::string& stored, std::string_view presented);

// The host ID of an Authorization header's value ("Bearer <host ID>"), if
// it names one.
std::optional<std::string> RequestHost(std::string_view authorization);

}  // namespace ottersend::service
