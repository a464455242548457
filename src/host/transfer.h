// One shared file and its serving state.
//
// A Transfer is shared (std::shared_ptr): the registry, its polling and sender
// tasks, the handlers on its connection and the bridge's newest-share
// reference all hold it. Mu guards IsEnabled, DownloadStatus, Downloads and
// the connection fields (PeerConnection, DataChannel, ctx) while a Reset or
// Disable replaces them. The other fields never change once the transfer is
// in the registry and are read without the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/cancel.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "host/rtc.h"
#include "types/signaling_message.h"

namespace ottersend::host {

class TransferManager;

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

inline constexpr const char* kStatusAvailable = "Available";
inline constexpr const char* kStatusDownloading = "downloading";

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(const PersistentTransfer& stored, TransferManager* owner, Logger logger);

  const std::string ID;
  mutable std::shared_mutex Mu;

  // Connection fields: replaced under Mu by arming, Reset and Disable.
  ScopePtr ctx;  // the transfer context; null for a share never armed
  std::shared_ptr<rtc::PeerConnection> PeerConnection;
  std::shared_ptr<rtc::DataChannel> DataChannel;

  TransferManager* const manager;  // the registry that holds it; outlives every task
  const ottersend::Logger Logger;  // carries transferID

  const std::string HostID;
  const std::string FilePath;
  const std::string FileName;
  const int64_t FileSize;
  bool IsEnabled;
  const bool IsTest;
  const std::string FileChecksum;
  const Time TimeOutUTC;
  const std::string URL;
  std::string DownloadStatus;
  int64_t Downloads;

  // Counts one finished download and saves the transfers file.
  void IncrementDownloads();
  void SetDownloadStatus(const std::string& status);
  // Whether the transfer has a data channel and it is open.
  bool IsTransferring() const;

  // The connection fields of the current arming, read under Mu. Tasks and
  // handlers keep to the arming they were started for.
  struct Arming {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> dc;
    ScopePtr ctx;
  };
  Arming CurrentArming() const;

  // Snapshot of the stored fields, read under Mu.
  PersistentTransfer ToPersistent() const;
  // The record as the page receives it: twelve keys in field order.
  Json ToJson() const;

  // Serving (serving_session.cpp): starts the polling task of this arming.
  void StartPolling();
  // File sending (file_sender.cpp): installs the handlers on the current
  // data channel, with a fresh ack queue.
  void SetupDataChannelHandlers();
  // Re-arming and switching off (session_reset.cpp).
  Status Reset();
  void Disable();

 private:
  void pollingTask(std::shared_ptr<rtc::PeerConnection> pc, ScopePtr scope);
  void handleOffer(const std::shared_ptr<rtc::PeerConnection>& pc, const ScopePtr& scope,
                   const types::SignalingMessage& offer);
  static void onICEStateChange(const std::weak_ptr<Transfer>& weak, const ScopePtr& iceWait,
                               const std::shared_ptr<Signal>& connected, const std::string& state);

  // Serializes Reset calls of this transfer. Held across the making of the
  // new connection; no callback of the stack takes it, unlike Mu.
  std::mutex resetMu_;
};

using TransferPtr = std::shared_ptr<Transfer>;

// File facts that validateFile reports.
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
};

// The check that restore and creation apply to a file.
Result<FileInfo> validateFile(const std::string& path);

}  // namespace ottersend::host
