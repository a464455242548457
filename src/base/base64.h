// Standard base64 (RFC 4648, "+" and "/", padded).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ottersend {

// Appends the encoding of `in` to `out`.
void AppendBase64(std::string& out, std::string_view in);
// The bytes `in` encodes; none when it is not padded standard base64.
std::optional<std::string> DecodeBase64(std::string_view in);

}  // namespace ottersend
