// Preparing a share: its checksum, computed in the background after the
// share went live, a bounded number at a time, at the lowest CPU priority.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "host/file_checksum.h"
#include "host/transfer.h"
#include "host/transfer_manager.h"

namespace ottersend::host {
namespace {

using Clock = std::chrono::steady_clock;

// The list hears of progress at most this often.
constexpr auto kProgressInterval = std::chrono::seconds(1);
// Times a file written to while it is hashed is hashed before it counts as
// one that cannot be served.
constexpr int kHashAttempts = 3;

// Hashing gives way to everything else on the machine. The thread is the
// task's own (one thread a task), so the priority ends with it.
void LowerThisThreadsPriority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

}  // namespace

void TransferManager::QueuePreparing(const TransferPtr& t, const ScopePtr& serving) {
  {
    std::lock_guard lk(prepareMu_);
    prepareQueue_.emplace_back(t, serving);
    if (preparingTasks_ >= kMaxPreparingAtOnce) return;
    ++preparingTasks_;
  }
  tasks_.Spawn([this] { preparingTask(); });
}

void TransferManager::preparingTask() {
  LowerThisThreadsPriority();
  for (;;) {
    TransferPtr t;
    ScopePtr serving;
    {
      std::lock_guard lk(prepareMu_);
      // Shares deleted, disabled or shut down while they waited are skipped.
      while (!t && !prepareQueue_.empty()) {
        auto [weak, scope] = std::move(prepareQueue_.front());
        prepareQueue_.pop_front();
        if (scope->Done()) continue;
        t = weak.lock();
        serving = std::move(scope);
      }
      if (!t) {
        --preparingTasks_;
        return;
      }
    }
    t->prepare(serving);
  }
}

void Transfer::StartPreparing() {
  ScopePtr serving;
  {
    std::unique_lock lk(Mu);
    // Only an armed share is prepared: one that is not served needs no
    // checksum now, and the next start that arms it prepares it then.
    if (preparation_ != Preparation::kPreparing || prepareQueued_ || !IsEnabled || !ctx || ctx->Done()) return;
    prepareQueued_ = true;
    serving = ctx;
  }
  manager->QueuePreparing(shared_from_this(), serving);
}

void Transfer::prepare(const ScopePtr& serving) {
  const auto start = Clock::now();
  auto lastTold = start;
  // The file's stamp before and after: a file written to while it was
  // hashed is hashed again, a few times; one that never holds still cannot
  // be served. A file that only grew (a log, a download in progress) is
  // served as far as its shared size: two hashes of that part that agree
  // show it held still.
  std::optional<FileStamp> stamp;
  Result<std::string> checksum = Error("");
  std::optional<std::string> grownFrom;  // the hash of the attempt before, when the file grew during it
  for (int attempt = 1;; ++attempt) {
    auto before = StampOfPath(FilePath);
    checksum = CalculateFileChecksum(
        FilePath, serving,
        [&](int64_t hashed) {
          hashed_.store(hashed);
          if (auto now = Clock::now(); now - lastTold >= kProgressInterval) {
            lastTold = now;
            manager->OnTransferChanged(ID);
          }
        },
        FileSize);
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
    preparation_ = Preparation::kReady;
    updateStatusLocked();
    prepared = prepared_;
  }
  prepared->Give();
  Logger.Info("file checksum calculated",
              {{"checksum", *checksum}, {"duration", FormatDuration(Clock::now() - start)}});
  // The save holds the transfers file's lock through its fsync: not on this
  // low-priority thread, which would hold up every other save under load.
  manager->tasks().Spawn([self = shared_from_this()] {
    if (auto st = self->manager->SaveTransfers(); !st)
      self->Logger.Error("failed to save transfers", {{"error", st.error()}});
    self->manager->OnTransferChanged(self->ID);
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
       RunningSessions() > 0 && Clock::now() < until;)
    if (!serving->Sleep(std::chrono::milliseconds(50))) break;
  StopServing();
  if (auto st = manager->signaling().sendDeleteMessage(*this, manager->Ctx); !st)
    Logger.Error("failed to send delete message", {{"error", st.error()}});
  manager->OnTransferChanged(ID);
}

Transfer::FileCheck Transfer::CheckFileUnchanged(int fd, std::string& checksum) {
  auto now = StampOf(fd);
  ScopePtr serving;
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
    serving = ctx;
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
      hashed_ = 0;
      prepared_ = std::make_shared<Signal>();
      prepareQueued_ = false;
      updateStatusLocked();
    }
  }
  if (now->Size < FileSize) {
    Logger.Error("file changed since it was shared, the share is unavailable", {{"error", tooShort}});
    if (serving)
      manager->tasks().Spawn(
          [self = shared_from_this(), serving, tooShort] { self->failPreparation(serving, tooShort); });
    return FileCheck::kUnavailable;
  }
  Logger.Warn("file changed since its checksum was made, preparing it again",
              {{"size", now->Size}, {"sharedSize", FileSize}});
  StartPreparing();
  manager->OnTransferChanged(ID);
  return FileCheck::kPreparingAgain;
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

}  // namespace ottersend::host
