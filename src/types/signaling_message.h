// The records exchanged with the signaling service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace ottersend::types {

// One message to or from the signaling service. Encoded compactly with every
// key present, in field order.
struct SignalingMessage {
  std::string ClientID;
  std::string TransferID;
  std::string Type;
  std::string SDP;
  // On an offer handed to a host: a tag of the address the receiver's
  // offer came from, the same for every receiver of one address and share
  // (the service's address itself stays there). Empty when unknown.
  std::string From;
  int64_t Command = 0;
  Time TimeUTC;

  bool operator==(const SignalingMessage&) const = default;
};

inline constexpr int64_t kCommandInit = 10;
inline constexpr int64_t kCommandDelete = 25;

// The file description carried as JSON text in the SDP of control messages.
struct MetaData {
  std::string FileName;
  int64_t FileSize = 0;
  Time TimeOutUTC;
  std::string HostID;
  std::string HostVersion;
  bool IsTest = false;
  // The host answers offers that carry audio or video sections beside the
  // data section (inactive, on the data section's connection).
  bool TakesMediaSections = false;

  bool operator==(const MetaData&) const = default;
};

std::string Encode(const SignalingMessage& m);
std::string Encode(const MetaData& m);
// Keys matched without regard to letter case; unknown keys ignored.
Result<SignalingMessage> DecodeSignalingMessage(std::string_view text);
Result<MetaData> DecodeMetaData(std::string_view text);

}  // namespace ottersend::types
