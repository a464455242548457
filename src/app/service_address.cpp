#include "app/service_address.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"

namespace ottersend::app {

Result<std::string> NormalizeServiceURL(std::string_view text) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  const std::string given(text);
  auto bad = [&](const std::string& why) { return Error("not a service address: " + given + " (" + why + ")"); };
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("it needs http:// or https://");
  std::string scheme(text.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return bad("it needs http:// or https://");
  std::string rest(text.substr(sep + 3));
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (std::any_of(rest.begin(), rest.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
    return bad("it contains spaces or control characters");
  if (rest.find_first_of("?#") != std::string::npos) return bad("no query or fragment");
  std::string authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string::npos) return bad("no user name or password");
  std::string host = authority.starts_with("[") ? authority.substr(0, authority.find(']') + 1)
                                                : authority.substr(0, authority.rfind(':'));
  if (host.empty() || host == "[") return bad("it has no host");
  if (auto colon = authority.rfind(':'); colon != std::string::npos && colon + 1 > host.size()) {
    std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(port) == 0 ||
        std::stoi(port) > 65535)
      return bad("bad port");
  }
  return scheme + "://" + rest;
}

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
    if (std::remove(file.c_str()) != 0 && FileExists(file)) return Error("failed to remove " + file);
    return Ok();
  }
  auto normal = NormalizeServiceURL(url);
  if (!normal) return normal.error();
  return WriteFileAtomic(file, DumpIndented(Json{{"url", *normal}}) + "\n", 0600);
}

}  // namespace ottersend::app
