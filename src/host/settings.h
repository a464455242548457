// The process-wide settings record and its file "settings.json".
//
// Only start-up writes the record (LoadSettings and the build overrides that
// follow); once the transfer registry exists it is read-only, so it has no
// lock and every part of the engine reads its fields directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "net/rtc.h"

namespace ottersend::host {

using rtc::ICECredentialType;
using rtc::ICEServer;

struct settingsT {
  std::string HostID;
  std::string HostVersion;
  std::string TransfersFile = "./transfers.json";
  std::string SignalingServerURL = "http://127.0.0.1:8080";
  Duration PollingPeriod = std::chrono::seconds(2);
  Duration ICEConnectionTimeout = std::chrono::seconds(30);
  Duration GatheringTimeout = std::chrono::seconds(10);
  int64_t BufferSize = 32768;
  bool IsProduction = false;
  bool WebRTCLogging = false;
  std::vector<ICEServer> ICEServersList = DefaultICEServers();

  static std::vector<ICEServer> DefaultICEServers();
  // Every field zero: what a decode starts from.
  static settingsT Zero();

  // One line naming every field with its value; credentials are masked.
  std::string Describe() const;
};

// The longest polling period: the signaling service calls a sender offline
// once it has not polled for 8 seconds, and a poll may take a while.
inline constexpr Duration kMaxPollingPeriod = std::chrono::seconds(5);

// The one settings record of the process.
settingsT& Settings();

// The bytes per chunk a receiver is sent.
inline int64_t ChunkSize() { return Settings().BufferSize > 0 ? Settings().BufferSize : 32768; }

// Replaces the record with the file's content (see the .cpp for the rules).
// A file that exists but cannot be read or decoded is renamed to
// "<path>.bad-<UTC time>" with a Warn line, and the record is left as it was.
// A value outside its range is replaced by its default with a Warn line on
// `log` naming the key, the value and the default. Ranges: BufferSize 1 KiB to
// 196560 bytes (a chunk's message within 256 KiB), PollingPeriod 100 ms to 5 s, ICEConnectionTimeout 1 s to 10 min,
// GatheringTimeout 100 ms to 2 min (all bounds included).
Status LoadSettings(const std::string& path, const Logger& log);
Status SaveSettings(const std::string& path);

// Encodes/decodes a record in the file's layout (exposed for tests).
std::string EncodeSettings(const settingsT& s);
Result<settingsT> DecodeSettings(std::string_view text);

// A new identifier in the form that Settings().IsProduction selects: a random
// version 4 UUID, or in test mode the UTC time as "DD-HHMM-SS".
std::string generateID();
std::string NewUUIDv4();
std::string TestModeID(Time t);

}  // namespace ottersend::host
