// The signaling service the app works with. It is chosen at every start:
// the command line (--server URL, or -l for the local development service),
// else the environment variable OTTERSEND_SERVER, else the address saved from
// the Support view (a small file of its own in the settings directory), else
// the build's service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ottersend::app {

inline constexpr const char* kServerEnvironmentVariable = "OTTERSEND_SERVER";
inline constexpr const char* kServiceAddressFile = "service.json";

// An http or https base URL with a host, no user name, query or fragment,
// without trailing slashes. The error says what is wrong with it.
Result<std::string> NormalizeServiceURL(std::string_view text);

// The saved address: none when the file does not exist; an error when it
// cannot be read or holds no valid address.
Result<std::optional<std::string>> LoadServiceAddress(const std::string& file);
// Saves a valid address, or removes the file for an empty one.
Status SaveServiceAddress(const std::string& file, const std::string& url);

}  // namespace ottersend::app
