#include "host/settings.h"

#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "build_config.h"

namespace ottersend::host {

settingsT& Settings() {
  static settingsT s;
  return s;
}

std::vector<ICEServer> settingsT::DefaultICEServers() {
  ICEServer stun;
  stun.URLs = build::kDefaultStunServers;
  return {stun};
}

settingsT settingsT::Zero() {
  settingsT s;
  s.TransfersFile.clear();
  s.SignalingServerURL.clear();
  s.PollingPeriod = s.ICEConnectionTimeout = s.GatheringTimeout = Duration::zero();
  s.BufferSize = 0;
  s.ICEServersList.clear();
  return s;
}

namespace {

const char* TypeName(ICECredentialType t) { return t == ICECredentialType::OAuth ? "oauth" : "password"; }

Json EncodeICEServer(const ICEServer& s) {
  Json o = Json::object();  // keys in alphabetical order
  if (!s.Credential.is_null()) o["credential"] = s.Credential;
  o["credentialType"] = TypeName(s.CredentialType);
  o["urls"] = s.URLs;
  if (!s.Username.empty()) o["username"] = s.Username;
  return o;
}

Result<ICEServer> DecodeICEServer(const Json& j) {
  if (!j.is_object()) return Error("json: cannot unmarshal " + JsonKind(j) + " into ICE server entry");
  ICEServer s;
  ObjectReader r(j, "ICEServer");
  if (const Json* urls = r.Find("urls")) {
    if (!urls->is_array()) return Error("json: cannot unmarshal " + JsonKind(*urls) + " into ICE server urls");
    for (const auto& u : *urls) {
      if (!u.is_string()) return Error("json: cannot unmarshal " + JsonKind(u) + " into ICE server url");
      s.URLs.push_back(u.get<std::string>());
    }
  }
  r.Text("username", s.Username);
  std::string type = "password";
  r.Text("credentialType", type);
  if (!r.ok()) return r.status().error();
  if (type == "password") {
    s.CredentialType = ICECredentialType::Password;
    if (const Json* c = r.Find("credential")) s.Credential = *c;
  } else if (type == "oauth") {
    s.CredentialType = ICECredentialType::OAuth;
    const Json* c = r.Find("credential");
    if (!c || !c->is_object()) return Error("invalid ICE server: oauth credential must be an object");
    ObjectReader cr(*c, "OAuthCredential");
    const Json* mac = cr.Find("MACKey");
    const Json* token = cr.Find("AccessToken");
    if (!mac || !mac->is_string() || !token || !token->is_string())
      return Error("invalid ICE server: oauth credential needs text MACKey and AccessToken");
    s.Credential = Json{{"MACKey", *mac}, {"AccessToken", *token}};
  } else {
    return Error("invalid ICE server: unknown credentialType \"" + type + "\"");
  }
  return s;
}


}  // namespace

std::string EncodeSettings(const settingsT& s) {
  Json j = Json::object();
  j["HostID"] = s.HostID;
  j["HostVersion"] = s.HostVersion;
  j["TransfersFile"] = s.TransfersFile;
  j["SignalingServerURL"] = s.SignalingServerURL;
  j["PollingPeriod"] = s.PollingPeriod.count();
  j["ICEConnectionTimeout"] = s.ICEConnectionTimeout.count();
  j["GatheringTimeout"] = s.GatheringTimeout.count();
  j["BufferSize"] = s.BufferSize;
  j["IsProduction"] = s.IsProduction;
  j["WebRTCLogging"] = s.WebRTCLogging;
  Json list = Json::array();
  for (const auto& e : s.ICEServersList) list.push_back(EncodeICEServer(e));
  j["ICEServersList"] = list;
  return DumpIndented(j);
}

Result<settingsT> DecodeSettings(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  settingsT s = settingsT::Zero();
  ObjectReader r(*parsed, "settingsT");
  int64_t period = 0, iceTimeout = 0, gatherTimeout = 0;
  r.Text("HostID", s.HostID);
  r.Text("HostVersion", s.HostVersion);
  r.Text("TransfersFile", s.TransfersFile);
  r.Text("SignalingServerURL", s.SignalingServerURL);
  r.Int("PollingPeriod", period);
  r.Int("ICEConnectionTimeout", iceTimeout);
  r.Int("GatheringTimeout", gatherTimeout);
  r.Int("BufferSize", s.BufferSize);
  r.Bool("IsProduction", s.IsProduction);
  r.Bool("WebRTCLogging", s.WebRTCLogging);
  if (const Json* list = r.Find("ICEServersList")) {
    if (!list->is_array()) {
      r.Fail("json: cannot unmarshal " + JsonKind(*list) + " into field settingsT.ICEServersList");
    } else {
      for (const auto& e : *list) {
        auto server = DecodeICEServer(e);
        if (!server) return server.error();
        s.ICEServersList.push_back(std::move(*server));
      }
    }
  }
  if (!r.ok()) return r.status().error();
  s.PollingPeriod = Duration(period);
  s.ICEConnectionTimeout = Duration(iceTimeout);
  s.GatheringTimeout = Duration(gatherTimeout);
  return s;
}

std::string settingsT::Describe() const {
  // The host ID is what a host proves a share is its own with: never logged.
  std::string out = "{HostID:" + std::string(HostID.empty() ? "" : "******") + " HostVersion:" + HostVersion + " TransfersFile:" + TransfersFile +
                    " SignalingServerURL:" + SignalingServerURL + " PollingPeriod:" + FormatDuration(PollingPeriod) +
                    " ICEConnectionTimeout:" + FormatDuration(ICEConnectionTimeout) +
                    " GatheringTimeout:" + FormatDuration(GatheringTimeout) +
                    " BufferSize:" + std::to_string(BufferSize) + " IsProduction:" + (IsProduction ? "true" : "false") +
                    " WebRTCLogging:" + (WebRTCLogging ? "true" : "false") + " ICEServersList:[";
  for (size_t i = 0; i < ICEServersList.size(); ++i) {
    const auto& e = ICEServersList[i];
    if (i) out += ' ';
    out += "{URLs:[";
    for (size_t k = 0; k < e.URLs.size(); ++k) out += (k ? " " : "") + e.URLs[k];
    out += "] Username:" + e.Username + " Credential:" + (e.Credential.is_null() ? "" : "******") +
           " CredentialType:" + TypeName(e.CredentialType) + "}";
  }
  return out + "]}";
}

namespace {

// A numeric setting that a hand-edited file may set to a value the engine
// cannot use, with the range it is taken from, in the file's unit (bytes, or
// nanoseconds for durations).
struct Limit {
  const char* key;
  int64_t min, max;
  int64_t (*get)(const settingsT&);
  void (*set)(settingsT&, int64_t);
};

using namespace std::chrono_literals;

constexpr int64_t Nanos(Duration d) { return d.count(); }

// The largest chunk whose message fits 256 KiB, the largest data channel
// message browsers take: a chunk goes out as base64 (4 bytes for 3) inside a
// JSON envelope of under 64 bytes.
constexpr int64_t kMaxBufferSize = (256 * 1024 - 64) / 4 * 3;

// Out of range, each of these stops serving or the process: timeouts of zero
// end every connection attempt at once, a huge buffer fails its allocation, a
// buffer larger than a data channel message may be fails every download, and
// a polling period the service's presence check does not wait for (it calls
// a sender offline after 8 seconds without a poll) shows the share offline
// between polls.
const Limit kLimits[] = {
    {"BufferSize", 1024, kMaxBufferSize, [](const settingsT& s) { return s.BufferSize; },
     [](settingsT& s, int64_t v) { s.BufferSize = v; }},
    {"PollingPeriod", Nanos(100ms), Nanos(kMaxPollingPeriod), [](const settingsT& s) { return Nanos(s.PollingPeriod); },
     [](settingsT& s, int64_t v) { s.PollingPeriod = Duration(v); }},
    {"ICEConnectionTimeout", Nanos(1s), Nanos(10min), [](const settingsT& s) { return Nanos(s.ICEConnectionTimeout); },
     [](settingsT& s, int64_t v) { s.ICEConnectionTimeout = Duration(v); }},
    {"GatheringTimeout", Nanos(100ms), Nanos(2min), [](const settingsT& s) { return Nanos(s.GatheringTimeout); },
     [](settingsT& s, int64_t v) { s.GatheringTimeout = Duration(v); }},
};

// Replaces every value outside its range by the default, with a Warn line.
void ApplyLimits(settingsT& settings, const Logger& log) {
  const settingsT defaults;
  for (const auto& l : kLimits) {
    const int64_t value = l.get(settings);
    if (value >= l.min && value <= l.max) continue;
    const int64_t fallback = l.get(defaults);
    log.Warn("setting out of range, using the default",
             {{"key", l.key}, {"value", value}, {"min", l.min}, {"max", l.max}, {"default", fallback}});
    l.set(settings, fallback);
  }
}

// Moves a settings file that cannot be used out of the way, to
// "<path>.bad-<UTC time>", so that the save at shutdown cannot overwrite what
// it held. A link is moved as it is, still pointing at the damaged file.
void SetAside(const std::string& path, const Error& why, const Logger& log) {
  std::string aside = path + ".bad-" + Time::Now().Format();
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    Error renameErr = SysError("rename", path, errno);
    log.Warn("failed to set aside unreadable settings file",
             {{"path", path}, {"error", why}, {"renameError", renameErr}});
    return;
  }
  log.Warn("set aside unreadable settings file", {{"path", aside}, {"error", why}});
}

}  // namespace

Status LoadSettings(const std::string& path, const Logger& log) {
  auto& settings = Settings();
  // Whatever happens, the transfers file lies beside the settings file.
  struct RecomputeTransfersFile {
    const std::string& path;
    ~RecomputeTransfersFile() { Settings().TransfersFile = JoinPath(DirName(path), "transfers.json"); }
  } recompute{path};

  if (auto st = MakeDirs(DirName(path), 0755); !st) return wrap("failed to create directory for settings file", st.error());
  auto data = ReadFile(path);
  if (!data) {
    Error err = wrap("failed to read settings file", data.error());
    // No file at all is the first start, not a damaged file.
    if (FileExists(path)) SetAside(path, err, log);
    return err;
  }
  auto decoded = DecodeSettings(*data);
  if (!decoded) {
    Error err = wrap("failed to unmarshal settings", decoded.error());
    SetAside(path, err, log);
    return err;
  }

  settings = std::move(*decoded);
  // The host ID is the installation's bearer secret at the service: always
  // random, whatever the mode.
  if (settings.HostID.empty()) settings.HostID = NewUUIDv4();
  ApplyLimits(settings, log);
  return Ok();
}

Status SaveSettings(const std::string& path) {
  std::string bytes = EncodeSettings(Settings());
  if (auto st = MakeDirs(DirName(path), 0755); !st) return wrap("failed to create directory for settings file", st.error());
  // Readable by the user alone: it holds the host ID and TURN credentials.
  if (auto st = WriteFileAtomic(path, bytes, 0600); !st) return wrap("failed to write settings file", st.error());
  return Ok();
}

std::string NewUUIDv4() {
  static const int sodiumReady = sodium_init();  // idempotent and thread-safe
  (void)sodiumReady;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);  // aborts the process if the system source fails
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string TestModeID(Time t) {
  // "DD-HHMM-SS" in UTC, taken from the RFC 3339 text "YYYY-MM-DDTHH:MM:SS...".
  std::string s = t.Format();
  return s.substr(8, 2) + "-" + s.substr(11, 2) + s.substr(14, 2) + "-" + s.substr(17, 2);
}

std::string generateID() { return Settings().IsProduction ? NewUUIDv4() : TestModeID(Time::Now()); }

}  // namespace ottersend::host
