#include "host/transfer.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "host/sharing.h"
#include "host/transfer_manager.h"

namespace ottersend::host {

Transfer::Transfer(const PersistentTransfer& s, TransferManager* owner, class Logger logger)
    : ID(s.ID),
      manager(owner),
      Logger(std::move(logger)),
      HostID(s.HostID),
      FilePath(s.FilePath),
      FileName(s.FileName),
      FileSize(s.FileSize),
      IsEnabled(s.IsEnabled),
      IsTest(s.IsTest),
      FileChecksum(s.FileChecksum),
      TimeOutUTC(s.TimeOutUTC),
      URL(s.URL),
      Downloads(s.Downloads),
      preparation_(s.FileChecksum.empty() ? Preparation::kPreparing : Preparation::kReady) {
  if (preparation_ == Preparation::kReady) {
    // The stored checksum says nothing of when it was made: a file modified
    // after its share was created may have been edited after its checksum
    // (while the app was closed, say), and is hashed again.
    auto stamp = StampOfPath(FilePath);
    const Time created = TimeOutUTC.Add(-kTransferLifetime);
    const bool expired = TimeOutUTC < Time::Now();  // switched off at its first tick
    if (stamp && !expired && stamp->ModTimeNs > created.Sub(Time::FromUnix(0, 0)).count()) {
      preparation_ = Preparation::kPreparing;
      FileChecksum.clear();
    } else {
      checksumStamp_ = stamp;
      hashed_ = FileSize;
      prepared_->Give();
    }
  }
  updateStatusLocked();  // no other thread knows it yet
}

void Transfer::IncrementDownloads() {
  {
    std::unique_lock lk(Mu);
    ++Downloads;
  }
  // The save takes the manager's lock: never while holding ours.
  if (auto st = manager->SaveTransfers(); !st)
    Logger.Error("failed to save transfers after incrementing downloads", {{"error", st.error()}});
}

void Transfer::updateStatusLocked() {
  if (!IsEnabled) return;
  if (preparation_ == Preparation::kFailed)
    DownloadStatus = kStatusUnavailable;
  else if (preparation_ == Preparation::kPreparing)
    DownloadStatus = kStatusPreparing;
  else
    DownloadStatus = openChannels_ > 0 ? kStatusDownloading : kStatusAvailable;
}

bool Transfer::withdrawnLocked() const { return !IsEnabled || preparation_ == Preparation::kFailed; }

bool Transfer::IsTransferring() const {
  std::shared_lock lk(Mu);
  return openChannels_ > 0;
}

size_t Transfer::RunningSessions() const {
  std::shared_lock lk(Mu);
  return sessions_.size();
}

std::vector<Transfer::RunningDownload> Transfer::RunningDownloads() const {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::vector<RunningDownload> out;
  std::shared_lock lk(Mu);
  for (const auto& [number, s] : sessions_) {
    const int64_t started = s->Progress->StartedNs;
    if (started == 0 || s->Progress->Complete) continue;  // connecting, or done
    out.push_back({number, s->Progress->Acknowledged, static_cast<double>(now - started) / 1e9});
  }
  return out;
}

Transfer::Snapshot Transfer::TakeSnapshot() const {
  Snapshot s;
  const auto preparing = Preparing();
  s.Running = RunningDownloads();  // both take the share's lock themselves
  s.PreparedBytes = preparing.Hashed;
  s.Error = preparing.Error;
  s.ServiceReachable = ServiceReachable();
  std::shared_lock lk(Mu);
  s.ID = ID;
  s.FilePath = FilePath;
  s.FileName = FileName;
  s.URL = URL;
  s.DownloadStatus = DownloadStatus;
  s.FileSize = FileSize;
  s.Downloads = Downloads;
  s.TimeOutUTC = TimeOutUTC;
  s.IsEnabled = IsEnabled;
  return s;
}

SessionPtr Transfer::Spare() const {
  std::shared_lock lk(Mu);
  return spare_;
}

void Transfer::ChannelOpened() {
  std::unique_lock lk(Mu);
  ++openChannels_;
  updateStatusLocked();
}

void Transfer::ChannelClosed() {
  std::unique_lock lk(Mu);
  if (openChannels_ > 0) --openChannels_;
  updateStatusLocked();
}

void Session::Close() const {
  if (ctx) ctx->Cancel();
  if (DataChannel) DataChannel->Close();
  if (PeerConnection) PeerConnection->Close();
}

PersistentTransfer Transfer::ToPersistent() const {
  std::shared_lock lk(Mu);
  return {ID, HostID, FilePath, FileName, FileSize, IsEnabled, IsTest, FileChecksum, TimeOutUTC, URL, Downloads};
}

Json Transfer::ToJson() const {
  std::shared_lock lk(Mu);
  Json j = Json::object();
  j["ID"] = ID;
  j["HostID"] = HostID;
  j["FilePath"] = FilePath;
  j["FileName"] = FileName;
  j["FileSize"] = FileSize;
  j["IsEnabled"] = IsEnabled;
  j["IsTest"] = IsTest;
  j["FileChecksum"] = FileChecksum;
  j["TimeOutUTC"] = TimeOutUTC.Format();
  j["URL"] = URL;
  j["DownloadStatus"] = DownloadStatus;
  j["Downloads"] = Downloads;
  return j;
}

Result<FileInfo> validateFile(const std::string& path) {
  // The transfers file keeps paths as JSON text; any other name would come
  // back altered at the next start and the share would be lost then.
  if (!IsValidUTF8(path)) return Error("file not accessible: " + path + " is not valid UTF-8");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return wrap("file not accessible", SysError("stat", path, errno));
  // A directory or device has a size but no content that can be sent.
  if (!S_ISREG(st.st_mode)) return Error("file not accessible: " + path + " is not a regular file");
  if (st.st_size == 0) return Error("file is empty");
  return FileInfo{BaseName(path), static_cast<int64_t>(st.st_size)};
}

namespace {

Transfer::FileStamp StampFrom(const struct stat& st) {
  return {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<Transfer::FileStamp> StampOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return StampFrom(st);
}

std::optional<Transfer::FileStamp> StampOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampFrom(st);
}

}  // namespace ottersend::host
