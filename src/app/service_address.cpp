/*
 * Checks the address of the signaling service and keeps it in a small JSON file. Loading and
 * saving both go through NormalizeServiceURL, so a file edited by hand meets the same rules as an
 * address typed in, and callers get one uniform form.
 */
#include "app/service_address.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"

namespace ottersend::app {

namespace {

// Expects a host in lower case, with the brackets kept around an IPv6 address.
bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

Result<std::string> NormalizeServiceURL(std::string_view text) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  const std::string given(text);
  auto bad = [&](const std::string& why) { return Error("not a service address: " + given + " (" + why + ")"); };
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("it needs https://");
  std::string scheme(text.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return bad("it needs https://");
  std::string authority(text.substr(sep + 3));
  while (!authority.empty() && authority.back() == '/') authority.pop_back();
  if (std::any_of(authority.begin(), authority.end(), [](unsigned char c) { return c <= ' ' || c >= 0x7f; }))
    return bad("it contains spaces or other characters an address cannot have");
  // The service answers at the root of its host: the page and the app use
  // absolute paths.
  if (authority.find_first_of("/?#") != std::string::npos) return bad("only the scheme, host and port");
  if (authority.find('@') != std::string::npos) return bad("no user name or password");
  std::string host = authority, port;
  // An IPv6 address has colons of its own, so the port is looked for behind the bracket:
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string::npos || close == 1) return bad("it has no host");
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return bad("bad port");
      port = authority.substr(close + 2);
      if (port.empty()) return bad("bad port");
    }
  } else if (auto colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return bad("bad port");
  }
  if (host.empty()) return bad("it has no host");
  // The order matters: at most five characters, all digits, keep std::stoi from throwing or
  // overflowing. Port 0 and 65536 are refused, 65535 passes.
  if (!port.empty() && (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) {
                          return std::isdigit(c) != 0;
                        }) || std::stoi(port) == 0 || std::stoi(port) > 65535))
    return bad("bad port");
  // The app names itself to the service with its host ID: over the network
  // that takes https. Plain http is for a service on this machine.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "http" && !IsLoopbackHost(host)) return bad("a service on another machine needs https://");
  return scheme + "://" + authority;
}

// A file that does not exist gives an empty optional, meaning no address was saved. One that is
// unreadable or malformed is an error, so damage is not mistaken for a missing choice.
Result<std::optional<std::string>> LoadServiceAddress(const std::string& file) {
  if (!FileExists(file)) return std::optional<std::string>{};
  auto text = ReadFile(file);
  if (!text) return wrap("failed to read service address", text.error());
  auto j = ParseJson(*text);
  if (!j || !j->is_object() || !(*j)["url"].is_string()) return Error("failed to read service address: " + file + " is not {\"url\": \"...\"}");
  auto url = NormalizeServiceURL((*j)["url"].get<std::string>());
  if (!url) return url.error();
  return std::optional<std::string>(*url);
}

Status SaveServiceAddress(const std::string& file, const std::string& url) {
  if (url.empty()) {
    // Removing a file that is not there also fails, but the goal is met, so it counts as success.
    if (std::remove(file.c_str()) != 0 && FileExists(file)) return Error("failed to remove " + file);
    return Ok();
  }
  // Checked before anything is written, so a bad address leaves the saved one as it was.
  auto normal = NormalizeServiceURL(url);
  if (!normal) return normal.error();
  // Mode 0600 lets only the file's owner read and write it.
  return WriteFileAtomic(file, DumpIndented(Json{{"url", *normal}}) + "\n", 0600);
}

}  // namespace ottersend::app
