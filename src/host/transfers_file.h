// The transfers file: a JSON array with one element per share, rewritten
// whole on every change and read at start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace ottersend::host {

// One element of the transfers file.
struct PersistentTransfer {
  std::string ID;
  std::string HostID;
  std::string FilePath;
  std::string FileName;
  int64_t FileSize = 0;
  bool IsEnabled = false;
  bool IsTest = false;
  std::string FileChecksum;
  Time TimeOutUTC;
  std::string URL;
  int64_t Downloads = 0;

  bool operator==(const PersistentTransfer&) const = default;
};

Result<std::vector<PersistentTransfer>> DecodeTransfers(std::string_view text);
std::string EncodeTransfers(const std::vector<PersistentTransfer>& list);

}  // namespace ottersend::host
