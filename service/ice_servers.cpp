/*
 * Builds the list of ICE servers as JSON, either from the build's STUN defaults or from a file. A
 * file is parsed and checked entry by entry, and each entry is rebuilt as a new object, so only
 * urls, username and credential reach the result. The first problem found ends the load with an
 * error; no partial list is returned.
 */
#include "service/ice_servers.h"

#include "base/files.h"
#include "build_config.h"

namespace ottersend::service {

Json DefaultICEServers() {
  const auto& all = build::kDefaultStunServers;
  Json urls = Json::array();
  for (size_t i = 0; i < all.size() && i < 2; ++i) urls.push_back(all[i]);
  return Json::array({Json{{"urls", urls}}});
}

Result<Json> LoadICEServers(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return wrap("failed to read ICE servers", text.error());
  auto parsed = ParseJson(*text);
  if (!parsed) return wrap("failed to read ICE servers " + path, parsed.error());
  auto bad = [&](const std::string& why) { return Error("invalid ICE servers in " + path + ": " + why); };
  if (!parsed->is_array() || parsed->empty()) return bad("not a non-empty JSON array");
  Json out = Json::array();
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) return bad("an element is not an object");
    // Keys in any case, as the app's settings file reads them.
    Json urls, username, credential;
    // Other keys, such as credentialType, are passed over rather than refused. A username or
    // credential given as null counts as missing.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      std::string key = it.key();
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "urls") urls = it.value();
      if (key == "username") username = it.value();
      if (key == "credential") credential = it.value();
    }
    // A lone URL is wrapped so that the checks below see one shape: "stun:a" becomes ["stun:a"].
    if (urls.is_string()) urls = Json::array({urls});
    if (!urls.is_array() || urls.empty()) return bad("an element has no urls");
    bool turn = false;
    for (const auto& u : urls) {
      if (!u.is_string()) return bad("a URL is not text");
      const std::string s = u.get<std::string>();
      if (!s.starts_with("stun:") && !s.starts_with("stuns:") && !s.starts_with("turn:") && !s.starts_with("turns:"))
        return bad("not a STUN or TURN URL: " + s);
      // The scheme was checked above, so this prefix matches just turn: and turns:. One such URL
      // makes the whole entry need both credentials, even beside stun: ones.
      turn = turn || s.starts_with("turn");
    }
    Json server{{"urls", urls}};
    if (!username.is_null()) {
      if (!username.is_string()) return bad("a username is not text");
      server["username"] = username;
    }
    if (!credential.is_null()) {
      if (!credential.is_string()) return bad("a credential is not text");
      server["credential"] = credential;
    }
    if (turn && (!server.contains("username") || !server.contains("credential")))
      return bad("a TURN server needs a username and a credential");
    out.push_back(std::move(server));
  }
  return out;
}

}  // namespace ottersend::service
