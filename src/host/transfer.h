// One shared file and its serving state.
//
// A Transfer is shared (std::shared_ptr): the registry, its polling and sender
// tasks and the bridge's newest-share reference hold it; the handlers on its
// connections hold it weakly. Mu guards IsEnabled, DownloadStatus, Downloads,
// FileChecksum with the state of its preparation, and the serving state (ctx,
// the spare session, the sessions with a receiver). The other fields never
// change once the transfer is in the registry and are read without the lock.
//
// Preparing: a share made or restored without a checksum computes it in the
// background while it is armed. Until then its status is "preparing" and its
// receivers wait for it; a file that cannot be read makes the share
// "unavailable": it stops serving and is withdrawn from the service.
//
// Serving: while armed, a share has one transfer context (ctx), one polling
// task and exactly one spare session, a connection with its "fileTransfer"
// channel waiting for the next receiver. When a receiver's offer arrives the
// polling task hands it the spare, arms a new spare and keeps polling, so
// receivers download at the same time, each on a session of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>
#include <memory>
#include <optional>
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
inline constexpr const char* kStatusPreparing = "preparing";
inline constexpr const char* kStatusUnavailable = "unavailable";

// Checksums computed at the same time, each on a task of its own at the
// lowest CPU priority; further shares wait their turn, in order. Two, so that
// a small file does not wait for a large one.
inline constexpr size_t kMaxPreparingAtOnce = 2;

// How long a receiver is given to close its channel once told that the file
// cannot be read, before the sender closes it.
inline constexpr auto kFailureNoticeGrace = std::chrono::seconds(5);

// Receivers served at the same time, per share and per process. Beyond them
// the polling task tells the service that the sender is busy: offers wait in
// the service's queue and the download page says so.
inline constexpr size_t kMaxDownloadsPerShare = 8;
inline constexpr size_t kMaxDownloadsPerProcess = 32;
// Receivers a share may always serve, even when the process is at its
// limit: receivers of other shares cannot keep a share's own out.
inline constexpr size_t kDownloadsAlwaysPerShare = 1;
// Receivers of one address (as the service tags it) that hold their share
// of a share's slots. The service hands the host their further offers only
// when nobody else waits; and while others wait, a receiver of an address
// beyond its share gives its slot up first. A few people behind one router
// still use every slot when they are alone, and one address cannot keep
// everyone else out.
inline constexpr size_t kFairDownloadsPerAddress = kMaxDownloadsPerShare / 2;

// Slots are for receivers that download. While others wait for a full
// share, the receiver that moves the least gives its slot up: one still
// connecting kConnectingGrace after its answer went out, or one that moved
// less than kFairRate over the last kFairRateWindow while the sender
// waited for it, not for its own link, half of that time or more (on a
// slow uplink every receiver is slow, and none is to blame). A receiver that
// acknowledges a chunk now and then to stay under the idle limit thus no
// longer holds a slot for as long as it likes; a slow but honest one (a
// phone on a weak link) is well above the rate.
inline constexpr auto kConnectingGrace = std::chrono::seconds(10);
inline constexpr auto kFairRateWindow = std::chrono::seconds(20);
inline constexpr int64_t kFairRate = 16 * 1024;  // bytes per second

// Chunks in flight that all receivers have together, across every share.
// Each receiver being sent chunks gets an even part, at least
// kMinChunksInFlight and at most the window it asked for. The receivers
// mostly share the sender's uplink: windows of their own would add up to
// more than its queue holds, and the receivers that lose packets fall back
// for seconds while one takes the link (measured through an emulated
// 100 Mbit/s link at 50 ms: four windows of 32 dropped hundreds of packets,
// four of 8 none, and finished together).
inline constexpr int64_t kChunksInFlight = 32;
inline constexpr int64_t kMinChunksInFlight = 4;

// How far one receiver's download has come; written by its sender task,
// read by the list.
struct DownloadProgress {
  std::atomic<int64_t> Acknowledged{0};   // bytes the receiver has confirmed
  std::atomic<int64_t> StartedNs{0};      // steady clock at the first chunk; 0 before
  std::atomic<bool> Complete{false};      // the receiver confirmed the end
  // How long the sender waited for the receiver's acknowledgements with
  // everything it had sent gone from the channel's buffer: the receiver,
  // not the sender's link, held the download up. The time of a wait still
  // going on counts from WaitingSinceNs (0 when none).
  std::atomic<int64_t> HeldUpNs{0};
  std::atomic<int64_t> WaitingSinceNs{0};
  std::atomic<int64_t> AnsweredNs{0};     // steady clock when its answer went out; 0 before
  // The share's polling task measures the rate over windows of
  // kFairRateWindow; only it writes these.
  std::atomic<int64_t> WindowStartNs{0};
  std::atomic<int64_t> WindowStartBytes{0};
  std::atomic<int64_t> WindowStartHeldUpNs{0};
  std::atomic<int64_t> RecentRate{-1};    // bytes per second over the last full window; -1 before one
  std::atomic<bool> RecentlyHeldUp{false};  // the receiver held it up half of the last full window or more

  // HeldUpNs with the wait going on at `now`; read in this order, a wait
  // that just ended is missed rather than counted twice.
  int64_t HeldUpUntil(int64_t now) const {
    const int64_t done = HeldUpNs;
    const int64_t since = WaitingSinceNs;
    return done + (since > 0 ? now - since : 0);
  }
};

// One receiver's connection: made as the spare when the share is armed,
// handed to a receiver with its offer, disposed when its channel closes or
// its connection fails or times out. Immutable once taken.
struct Session {
  uint64_t Number = 0;  // logged as "session"
  std::shared_ptr<rtc::PeerConnection> PeerConnection;
  std::shared_ptr<rtc::DataChannel> DataChannel;
  // A child of the transfer context of its arming; ended when the session is
  // disposed, so every task and wait of this receiver ends with it.
  ScopePtr ctx;
  ScopePtr servingCtx;  // the transfer context it was made under
  ottersend::Logger Logger;  // the share's logger with "session"
  // The service's tag of the address its offer came from (empty when the
  // service gives none); set when the offer is taken, before the session
  // joins the share's sessions.
  std::string From;
  // Given when its channel opens: a receiver whose connection came up but
  // whose channel never opens is dropped like one that never connected.
  std::shared_ptr<Signal> Opened = std::make_shared<Signal>();
  const std::shared_ptr<DownloadProgress> Progress = std::make_shared<DownloadProgress>();

  // Ends the session's context and closes its channel and connection. Call
  // without any lock held: closing runs the stack's callbacks.
  void Close() const;
};
using SessionPtr = std::shared_ptr<Session>;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(const PersistentTransfer& stored, TransferManager* owner, Logger logger);

  const std::string ID;
  mutable std::shared_mutex Mu;

  // Serving state, guarded by Mu. ctx is the transfer context of the current
  // arming (null for a share never armed); it ends with Disable, delete and
  // shutdown, and with it every session and the polling task.
  ScopePtr ctx;

  TransferManager* const manager;  // the registry that holds it; outlives every task
  const ottersend::Logger Logger;  // carries transferID

  const std::string HostID;
  const std::string FilePath;
  const std::string FileName;
  const int64_t FileSize;
  bool IsEnabled;
  const bool IsTest;
  std::string FileChecksum;  // empty while preparing
  const Time TimeOutUTC;
  const std::string URL;
  std::string DownloadStatus;
  int64_t Downloads;

  // Counts one finished download and saves the transfers file.
  void IncrementDownloads();
  // Whether a receiver's channel is open.
  bool IsTransferring() const;
  // Sessions with a receiver (connecting or downloading).
  size_t RunningSessions() const;
  // The downloads under way: bytes the receiver has, and for how long.
  struct RunningDownload {
    uint64_t Session = 0;
    int64_t Bytes = 0;
    double Seconds = 0;
  };
  std::vector<RunningDownload> RunningDownloads() const;
  // What the list shows of a share, read at one moment.
  struct Snapshot {
    std::string ID, FilePath, FileName, URL, DownloadStatus;
    int64_t FileSize = 0, Downloads = 0;
    Time TimeOutUTC;
    bool IsEnabled = false;
    bool ServiceReachable = true;
    int64_t PreparedBytes = 0;  // how far preparing has come
    std::string Error;          // why the share is unavailable
    std::vector<RunningDownload> Running;
  };
  Snapshot TakeSnapshot() const;
  // Whether the share's last poll reached the signaling service.
  bool ServiceReachable() const { return serviceReachable_; }
  // The spare session waiting for the next receiver, if armed.
  SessionPtr Spare() const;

  // Preparing (preparing.cpp).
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

  // Snapshot of the stored fields, read under Mu.
  PersistentTransfer ToPersistent() const;
  // The record as the page receives it: twelve keys in field order.
  Json ToJson() const;

  // Arming (serving_session.cpp): a fresh transfer context, the spare
  // session and the polling task. Does nothing when already armed. When no
  // connection can be made it fails; a new share (kMustServe) then stays
  // unarmed, a restored one (kRetry) keeps its polling task, which tries
  // again at every tick. Without a WebRTC factory nothing is armed.
  enum class Arming { kMustServe, kRetry };
  Status Arm(Arming mode = Arming::kMustServe);
  // Ends the transfer context and closes every session (delete, shutdown).
  void StopServing();
  // Switches an expired share off (session_end.cpp).
  void Disable();

  // A receiver's channel opened or closed (file_sender.cpp): keeps
  // DownloadStatus "downloading" while any is open.
  void ChannelOpened();
  void ChannelClosed();
  // Disposes a session; when the share is still armed under the same
  // context, registers it again with the service and logs `initFailure` if
  // that fails (a null `initFailure` skips the registration).
  void EndSession(const SessionPtr& s, const char* initFailure);

  // Computes the checksum under the arming `serving`; run by the manager's
  // preparing tasks.
  void prepare(const ScopePtr& serving);
  // Marks the share unavailable for `why`, tells waiting receivers, stops
  // serving and withdraws it from the service.
  void failPreparation(const ScopePtr& serving, const Error& why);

 private:
  // Sets DownloadStatus from the share's state: "unavailable", "preparing",
  // "downloading" while a receiver's channel is open, else "Available".
  // Mu must be held; a disabled share keeps its status.
  void updateStatusLocked();
  // Whether the service must not list the share (disabled, or its file could
  // not be read). Mu must be held.
  bool withdrawnLocked() const;

  // The single way a session is made: a connection from the factory, its
  // "fileTransfer" channel and the channel's handlers, under `serving`.
  Result<SessionPtr> makeSession(const ScopePtr& serving);
  // Makes a spare for the arming of `serving` and installs it when that
  // arming is still current and has none; otherwise closes it again.
  Status armSpare(const ScopePtr& serving);
  // Takes the spare for a receiver (of the address tagged `from`) whose
  // process slot the caller holds; none when the arming of `serving` ended.
  SessionPtr takeSpare(const ScopePtr& serving, const std::string& from);
  // Registers the share again under `serving`, and withdraws it again if a
  // delete or disable ended that arming meanwhile.
  Status registerAgain(const ScopePtr& serving);
  // Everything armed, taken out under Mu for closing outside it.
  std::vector<SessionPtr> takeAllSessionsLocked();

  void pollingTask(ScopePtr serving);
  // The address tags that hold kFairDownloadsPerAddress or more of the
  // share's sessions.
  std::vector<std::string> fullAddresses() const;
  // Rolls each receiver's rate window; while receivers wait, one receiver
  // gives its slot up: when some of them are of addresses not yet full, one
  // of an address beyond its share (the one that got the least); else the
  // one that moves the least, if below the fair rate.
  void makeRoomForWaiting(int64_t waiting, int64_t waitingOthers);
  void handleOffer(const SessionPtr& s, const types::SignalingMessage& offer);
  // File sending (file_sender.cpp): installs the handlers on a session's
  // channel, with a fresh ack queue.
  void setupDataChannelHandlers(const SessionPtr& s);
  static void onICEStateChange(const std::weak_ptr<Transfer>& weak, const std::weak_ptr<Session>& session,
                               const ScopePtr& iceWait, const std::shared_ptr<Signal>& connected,
                               const std::string& state);

  SessionPtr spare_;                          // guarded by Mu
  std::map<uint64_t, SessionPtr> sessions_;  // guarded by Mu: sessions with a receiver
  int64_t openChannels_ = 0;                  // guarded by Mu
  Preparation preparation_;                   // guarded by Mu
  std::string prepareError_;                  // guarded by Mu
  bool prepareQueued_ = false;                // guarded by Mu
  std::atomic<int64_t> hashed_{0};
  std::atomic<bool> serviceReachable_{true};  // the last poll reached the service
  std::optional<FileStamp> checksumStamp_;    // guarded by Mu: the file when its checksum was made
  // Given when preparing ends, ready or failed; given at once for a share
  // that has its checksum. Guarded by Mu: preparing again replaces it.
  std::shared_ptr<Signal> prepared_ = std::make_shared<Signal>();
  std::atomic<uint64_t> nextSession_{1};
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
