#include "host/transfer.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "host/file_checksum.h"
#include "host/settings.h"
#include "host/share_host.h"

namespace ottersend::host {

Transfer::Transfer(const PersistentTransfer& s, ShareHost* owner, class Logger logger)
    : ID(s.ID),
      host(owner),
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
  // The save takes the registry's lock: never while holding ours.
  if (auto st = host->SaveTransfers(); !st)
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

bool Transfer::Withdrawn() const {
  std::shared_lock lk(Mu);
  return withdrawnLocked();
}

bool Transfer::IsTransferring() const {
  std::shared_lock lk(Mu);
  return openChannels_ > 0;
}

std::string Transfer::Link() const {
  std::string fragment = host->LinkFragment();
  return fragment.empty() ? URL : URL + "#" + fragment;
}

Transfer::Snapshot Transfer::TakeSnapshot() const {
  Snapshot s;
  const auto preparing = Preparing();
  s.Running = server_.RunningDownloads();
  s.Waiting = server_.WaitingToResume();
  s.URL = Link();
  s.PreparedBytes = preparing.Hashed;
  s.Error = preparing.Error;
  s.ServiceReachable = server_.ServiceReachable();
  std::shared_lock lk(Mu);
  s.ID = ID;
  s.FilePath = FilePath;
  s.FileName = FileName;
  s.DownloadStatus = DownloadStatus;
  s.FileSize = FileSize;
  s.Downloads = Downloads;
  s.TimeOutUTC = TimeOutUTC;
  s.IsEnabled = IsEnabled;
  return s;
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

PersistentTransfer Transfer::ToPersistent() const {
  std::shared_lock lk(Mu);
  return {ID, HostID, FilePath, FileName, FileSize, IsEnabled, IsTest, FileChecksum, TimeOutUTC, URL, Downloads};
}

Json Transfer::ToJson() const {
  std::string link = Link();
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
  j["URL"] = link;
  j["DownloadStatus"] = DownloadStatus;
  j["Downloads"] = Downloads;
  return j;
}

namespace {

using Clock = std::chrono::steady_clock;

// The list hears of preparing progress at most this often.
constexpr auto kProgressInterval = std::chrono::seconds(1);
// Times a file written to while it is hashed is hashed before it counts as
// one that cannot be served.
constexpr int kHashAttempts = 3;

}  // namespace

void Transfer::StartPreparing() {
  // Only an armed share is prepared: one that is not served needs no
  // checksum now, and the next start that arms it prepares it then.
  const ScopePtr serving = server_.Serving();
  {
    std::unique_lock lk(Mu);
    if (preparation_ != Preparation::kPreparing || prepareQueued_ || !IsEnabled || !serving || serving->Done()) return;
    prepareQueued_ = true;
  }
  host->QueuePreparing(shared_from_this(), serving);
}

void Transfer::Prepare(const ScopePtr& serving) {
  const auto start = Clock::now();
  auto lastTold = start;
  // The file's stamp before and after: a file written to while it was
  // hashed is hashed again, a few times; one that never holds still cannot
  // be served. A file that only grew (a log, a download in progress) is
  // served as far as its shared size: two hashes of that part that agree
  // show it held still.
  std::optional<FileStamp> stamp;
  Result<std::string> checksum = Error("");
  auto blocks = std::make_shared<BlockChecksums>();
  blocks->BlockSize = BlockSizeFor(FileSize, ChunkSize());
  std::optional<std::string> grownFrom;  // the hash of the attempt before, when the file grew during it
  for (int attempt = 1;; ++attempt) {
    auto before = StampOfPath(FilePath);
    checksum = CalculateFileChecksum(
        FilePath, serving,
        [&](int64_t hashed) {
          hashed_.store(hashed);
          if (auto now = Clock::now(); now - lastTold >= kProgressInterval) {
            lastTold = now;
            host->OnTransferChanged(ID);
          }
        },
        FileSize, blocks.get());
    // Deleted, disabled or shut down meanwhile: the share stays without a
    // checksum, and a later start computes it again.
    if (serving->Done()) return;
    if (!checksum) break;
    stamp = StampOfPath(FilePath);
    if (before && stamp && *before == *stamp) break;
    const bool grew = before && stamp && stamp->Size > before->Size;
    if (grew && grownFrom == *checksum) break;
    grownFrom = grew ? std::optional(*checksum) : std::nullopt;
    if (attempt == kHashAttempts) {
      checksum = Error("the file kept changing while its checksum was made");
      break;
    }
    Logger.Info("file changed while its checksum was made, hashing it again");
  }

  if (!checksum) {
    Logger.Error("failed to calculate file checksum, the share is unavailable", {{"error", checksum.error()}});
    failPreparation(serving, checksum.error());
    return;
  }

  std::shared_ptr<Signal> prepared;
  {
    std::unique_lock lk(Mu);
    FileChecksum = *checksum;
    checksumStamp_ = stamp;
    blocks_ = std::move(blocks);
    preparation_ = Preparation::kReady;
    updateStatusLocked();
    prepared = prepared_;
  }
  prepared->Give();
  Logger.Info("file checksum calculated",
              {{"checksum", *checksum}, {"duration", FormatDuration(Clock::now() - start)}});
  // The save holds the transfers file's lock through its fsync: not on this
  // low-priority thread, which would hold up every other save under load.
  host->tasks().Spawn([self = shared_from_this()] {
    if (auto st = self->host->SaveTransfers(); !st)
      self->Logger.Error("failed to save transfers", {{"error", st.error()}});
    self->host->OnTransferChanged(self->ID);
  });
}

void Transfer::failPreparation(const ScopePtr& serving, const Error& why) {
  std::shared_ptr<Signal> prepared;
  {
    std::unique_lock lk(Mu);
    preparation_ = Preparation::kFailed;
    prepareError_ = why.text();
    updateStatusLocked();
    prepared = prepared_;
  }
  // Receivers waiting for it are told that the file cannot be read; they
  // are given the time to hear it before every session is closed. Their
  // ends find the share withdrawn and do not register it again.
  prepared->Give();
  for (auto until = Clock::now() + kFailureNoticeGrace + std::chrono::seconds(1);
       server_.RunningSessions() > 0 && Clock::now() < until;)
    if (!serving->Sleep(std::chrono::milliseconds(50))) break;
  server_.StopServing();
  if (auto st = host->signaling().sendDeleteMessage(*this, host->Context()); !st)
    Logger.Error("failed to send delete message", {{"error", st.error()}});
  host->OnTransferChanged(ID);
}

Transfer::FileCheck Transfer::CheckFileUnchanged(int fd, std::string& checksum) {
  auto now = StampOf(fd);
  Error tooShort("");
  {
    std::unique_lock lk(Mu);
    if (preparation_ == Preparation::kPreparing) return FileCheck::kPreparingAgain;  // another receiver saw a change
    if (preparation_ == Preparation::kFailed) return FileCheck::kUnavailable;
    // Without a stamp to compare with (it could not be read), or while
    // unchanged, the checksum stands; reading will tell the rest.
    if (!now || (now->Size >= FileSize && (!checksumStamp_ || *checksumStamp_ == *now))) {
      if (!checksumStamp_) checksumStamp_ = now;
      checksum = FileChecksum;
      return FileCheck::kUnchanged;
    }
    if (now->Size < FileSize) {
      // Failed at once, so that no other receiver starts on it meanwhile.
      tooShort = Error("the file is shorter than when it was shared (" + std::to_string(now->Size) + " of " +
                       std::to_string(FileSize) + " bytes)");
      preparation_ = Preparation::kFailed;
      prepareError_ = tooShort.text();
      updateStatusLocked();
    } else {
      // Hashed again from the start; receivers wait as for a new share.
      preparation_ = Preparation::kPreparing;
      FileChecksum.clear();
      checksumStamp_.reset();
      blocks_.reset();
      hashed_ = 0;
      prepared_ = std::make_shared<Signal>();
      prepareQueued_ = false;
      updateStatusLocked();
    }
  }
  if (now->Size < FileSize) {
    Logger.Error("file changed since it was shared, the share is unavailable", {{"error", tooShort}});
    if (auto serving = server_.Serving())
      host->tasks().Spawn(
          [self = shared_from_this(), serving, tooShort] { self->failPreparation(serving, tooShort); });
    return FileCheck::kUnavailable;
  }
  Logger.Warn("file changed since its checksum was made, preparing it again",
              {{"size", now->Size}, {"sharedSize", FileSize}});
  StartPreparing();
  host->OnTransferChanged(ID);
  return FileCheck::kPreparingAgain;
}

std::shared_ptr<const BlockChecksums> Transfer::Blocks(int fd, const std::string& checksum, int64_t chunkSize,
                                                       const ScopePtr& scope) {
  const int64_t blockSize = BlockSizeFor(FileSize, chunkSize);
  const auto kept = [&]() -> std::optional<std::shared_ptr<const BlockChecksums>> {
    std::shared_lock lk(Mu);
    if (FileChecksum != checksum) return nullptr;
    if (blocks_ && blocks_->BlockSize == blockSize) return blocks_;
    return std::nullopt;
  };
  if (auto k = kept()) return *k;
  std::lock_guard making(blocksMaking_);
  if (auto k = kept()) return *k;  // made by the session that held the lock
  auto made = CalculateBlockChecksums(fd, FileSize, blockSize, scope);
  if (!made) {
    Logger.Warn("failed to make the blocks' checksums", {{"error", made.error()}});
    return nullptr;
  }
  auto blocks = std::make_shared<const BlockChecksums>(std::move(*made));
  std::unique_lock lk(Mu);
  if (FileChecksum != checksum) return nullptr;
  blocks_ = blocks;
  return blocks;
}

Transfer::PreparationState Transfer::Preparing() const {
  std::shared_lock lk(Mu);
  return {preparation_, hashed_.load(), FileChecksum, prepareError_};
}

bool Transfer::WaitPrepared(const ScopePtr& scope) const {
  std::shared_ptr<Signal> prepared;
  {
    std::shared_lock lk(Mu);
    prepared = prepared_;
  }
  return prepared->Wait(scope);
}

void Transfer::Disable() {
  Logger.Debug("Disabling transfer");
  bool wasEnabled;
  {
    std::unique_lock lk(Mu);
    wasEnabled = IsEnabled;
    IsEnabled = false;
    DownloadStatus.clear();
  }
  if (wasEnabled) server_.StopServing();
  if (auto st = host->signaling().sendDeleteMessage(*this, host->Context()); !st)
    Logger.Error("failed to send delete message", {{"error", st.error()}});
  if (auto st = host->SaveTransfers(); !st) Logger.Error("failed to save transfers", {{"error", st.error()}});
  Logger.Info("Transfer disabled");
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
