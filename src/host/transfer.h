// One shared file: its record, its status and the preparation of its
// checksum. Its server (share_server.h) serves it to receivers.
//
// A Transfer is shared (std::shared_ptr): the registry, its polling and
// sender tasks and the bridge's newest-share reference hold it; the handlers
// on its connections hold it weakly. Mu guards IsEnabled, DownloadStatus,
// Downloads, FileChecksum with the state of its preparation, and the count
// of open channels. The other fields never change once the transfer is in
// the registry and are read without the lock.
//
// Preparing: a share made or restored without a checksum computes it in the
// background while it is armed. Until then its status is "preparing" and its
// receivers wait for it; a file that cannot be read makes the share
// "unavailable": it stops serving and is withdrawn from the service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "host/file_checksum.h"
#include "host/share_server.h"
#include "host/transfers_file.h"

namespace ottersend::host {

class ShareHost;

// A share lives 72 hours from its creation.
inline constexpr Duration kTransferLifetime = std::chrono::hours(72);

inline constexpr const char* kStatusAvailable = "Available";
inline constexpr const char* kStatusDownloading = "downloading";
inline constexpr const char* kStatusPreparing = "preparing";
inline constexpr const char* kStatusUnavailable = "unavailable";

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(const PersistentTransfer& stored, ShareHost* host, Logger logger);

  const std::string ID;
  mutable std::shared_mutex Mu;

  ShareHost* const host;  // the registry that holds it; outlives every task
  const ottersend::Logger Logger;  // carries transferID

  const std::string HostID;
  const std::string FilePath;
  const std::string FileName;
  const int64_t FileSize;
  bool IsEnabled;
  const bool IsTest;
  std::string FileChecksum;  // empty while preparing
  const Time TimeOutUTC;
  const std::string URL;  // the plain link, as stored
  std::string DownloadStatus;
  int64_t Downloads;

  // The link as receivers get it: URL with what lets the page check the
  // sender after its '#'.
  std::string Link() const;

  // Counts one finished download and saves the transfers file.
  void IncrementDownloads();
  // Whether a receiver's channel is open.
  bool IsTransferring() const;
  // Whether the service must not list the share (disabled, or its file
  // could not be read).
  bool Withdrawn() const;
  // What the list shows of a share, read at one moment.
  struct Snapshot {
    std::string ID, FilePath, FileName, URL, DownloadStatus;
    int64_t FileSize = 0, Downloads = 0;
    Time TimeOutUTC;
    bool IsEnabled = false;
    bool ServiceReachable = true;
    int64_t PreparedBytes = 0;  // how far preparing has come
    std::string Error;          // why the share is unavailable
    std::vector<ShareServer::RunningDownload> Running;
    std::vector<ShareServer::WaitingDownload> Waiting;  // broken off, may be continued
  };
  Snapshot TakeSnapshot() const;

  // The share's server: arming, polling, its receivers.
  ShareServer& Server() { return server_; }
  const ShareServer& Server() const { return server_; }

  // Preparing.
  enum class Preparation { kReady, kPreparing, kFailed };
  struct PreparationState {
    Preparation State = Preparation::kReady;
    int64_t Hashed = 0;    // bytes hashed so far
    std::string Checksum;  // when ready
    std::string Error;     // when failed
  };
  PreparationState Preparing() const;
  // Waits until preparing has ended, ready or failed; false when `scope`
  // ended first.
  bool WaitPrepared(const ScopePtr& scope) const;
  // Queues the checksum of an armed share that has none. Called once the
  // share is registered and saved, so that a file found unreadable is
  // withdrawn after, never before, its registration.
  void StartPreparing();
  // What the file was when its checksum was made: a file edited since then
  // no longer matches what receivers are told.
  struct FileStamp {
    int64_t Size = 0;
    int64_t ModTimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  enum class FileCheck { kUnchanged, kPreparingAgain, kUnavailable };
  // Compares the file open as `fd` with the stamp of its checksum, before a
  // receiver is told the file's facts; when unchanged, gives the checksum.
  // Edited or grown: preparing starts again (the receiver waits for the new
  // checksum, as it does while the share prepares). Shorter than the size
  // the share announced, or failed: it cannot be served, and a share found
  // cut short is made unavailable on a task of its own.
  FileCheck CheckFileUnchanged(int fd, std::string& checksum);

  // The checksums of the file's blocks for chunks of `chunkSize`, made with
  // the checksum `checksum`: kept from preparing, else made now from the
  // file open as `fd` and kept (a restored share was not prepared). None
  // when the file cannot be read or the checksum changed meanwhile.
  std::shared_ptr<const BlockChecksums> Blocks(int fd, const std::string& checksum, int64_t chunkSize,
                                               const ScopePtr& scope);

  // Snapshot of the stored fields, read under Mu.
  PersistentTransfer ToPersistent() const;
  // The record as the page receives it: twelve keys in field order.
  Json ToJson() const;

  // Switches an expired share off: it stops serving, is withdrawn from the
  // service and saved disabled.
  void Disable();

  // A receiver's channel opened or closed: keeps DownloadStatus
  // "downloading" while any is open.
  void ChannelOpened();
  void ChannelClosed();

  // Computes the checksum under the arming `serving`; run by the checksum
  // queue.
  void Prepare(const ScopePtr& serving);

 private:
  // Sets DownloadStatus from the share's state: "unavailable", "preparing",
  // "downloading" while a receiver's channel is open, else "Available".
  // Mu must be held; a disabled share keeps its status.
  void updateStatusLocked();
  // Withdrawn with Mu held.
  bool withdrawnLocked() const;
  // Marks the share unavailable for `why`, tells waiting receivers, stops
  // serving and withdraws it from the service.
  void failPreparation(const ScopePtr& serving, const Error& why);

  int64_t openChannels_ = 0;                  // guarded by Mu
  Preparation preparation_;                   // guarded by Mu
  std::string prepareError_;                  // guarded by Mu
  bool prepareQueued_ = false;                // guarded by Mu
  std::atomic<int64_t> hashed_{0};
  std::optional<FileStamp> checksumStamp_;    // guarded by Mu: the file when its checksum was made
  // Guarded by Mu: the blocks' checksums of the file FileChecksum was made
  // of; reset with it.
  std::shared_ptr<const BlockChecksums> blocks_;
  // Held while a session makes the blocks' checksums of a share restored
  // without them: receivers that come together wait for that one instead
  // of each reading the file. Never held with Mu.
  std::mutex blocksMaking_;
  // Given when preparing ends, ready or failed; given at once for a share
  // that has its checksum. Guarded by Mu: preparing again replaces it.
  std::shared_ptr<Signal> prepared_ = std::make_shared<Signal>();

  ShareServer server_{*this};
};

using TransferPtr = std::shared_ptr<Transfer>;

// File facts that validateFile reports.
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
};

// The check that restore and creation apply to a file.
Result<FileInfo> validateFile(const std::string& path);

// A file's size and modification time; none when it cannot be read.
std::optional<Transfer::FileStamp> StampOf(int fd);
std::optional<Transfer::FileStamp> StampOfPath(const std::string& path);

}  // namespace ottersend::host
