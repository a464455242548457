// A receiver's session: the file-sending protocol on its data channel.
// "META:" when the channel opens, then "CHUNK:" messages, then "EOF". A
// receiver who comes while the share's checksum is still being computed
// first hears "PREPARING:{prepared,size}" now and then, and "META:" once it
// is known. A file that cannot be read ends the channel after
// "FAILED:{"reason":"unreadable"}".
// By default each chunk is acknowledged before the next is sent; a receiver
// whose meta acknowledgement carries "window": W lets up to W chunks go
// unacknowledged (its part of the process's window, see chunk_window.h).
// One whose meta acknowledgement carries "binary": true gets each chunk as
// "DATA:" followed by the file's bytes instead of base64 text in JSON (a
// third less on the wire, and no encoding or decoding); the chunks are
// numbered by their order, as a base64 chunk's "index" numbers them.
// A receiver that asks for "blocks", or gives the "offset" it already holds
// (from a download that broke off), first hears "BLOCKS:": where sending
// starts and the checksums of the file's blocks, with which it checks what
// it kept and each block as it completes. One that asks for "lanes" may
// add connections (lane_set.h) and then gets every chunk as "DATA#<index>:"
// and its bytes, on whichever channel has the least waiting.
// A download begins when the receiver asks for the file; every close of a
// channel on which one began ends it, and every close disposes the session.
#include "host/receiver_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/files.h"
#include "host/chunk_window.h"
#include "host/file_checksum.h"
#include "host/lane_set.h"
#include "host/settings.h"
#include "host/share_host.h"
#include "host/transfer.h"
#include "types/channel_message.h"
#include "types/offer.h"

namespace ottersend::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kAckQueueSize = 10;
// A channel that waits for the receiver and hears nothing for this long is
// closed: a receiver that holds it open or left without closing it.
constexpr auto kIdleLimit = std::chrono::seconds(30);
// Above this much data buffered in the channel, the sender waits for an
// acknowledgement before sending more (the stack refuses beyond 16 MiB).
constexpr uint64_t kMaxBuffered = 8u << 20;
// What is logged of one receiver message, and how many warnings about one
// channel's messages are logged before the rest are counted only.
constexpr size_t kLoggedMessageBytes = 256;
constexpr int kWarningsPerChannel = 10;
// Messages the protocol has no use for (unreadable, of an unknown kind, a
// second meta acknowledgement, acknowledgements beyond the queue) that a
// channel may send before it is closed: an honest receiver sends none, and
// a flood of them costs the sender CPU and log.
constexpr int kMaxStrayMessages = 64;

// A receiver's message as far as it goes into the log.
std::string Loggable(std::string_view payload) {
  if (payload.size() <= kLoggedMessageBytes) return std::string(payload);
  return std::string(payload.substr(0, kLoggedMessageBytes)) + "... (" + std::to_string(payload.size()) + " bytes)";
}

}  // namespace

// The state of one receiver's data channel.
class ReceiverSession::Channel {
 public:
  Channel(std::shared_ptr<rtc::DataChannel> dc, ScopePtr ctx, ottersend::Logger log,
                 std::shared_ptr<DownloadProgress> progress)
      : dc(std::move(dc)), ctx(std::move(ctx)), Logger(std::move(log)), Progress(std::move(progress)) {}

  const std::shared_ptr<rtc::DataChannel> dc;
  const ScopePtr ctx;  // the session's context
  const ottersend::Logger Logger;
  const std::shared_ptr<DownloadProgress> Progress;
  // The address tag of the receiver; set when the channel opens, before the
  // sender task starts.
  std::string From;
  // Ends the whole session (its connection too) on an engine thread; set
  // before the handlers are installed. A channel closed from this side
  // alone stays open at a receiver that keeps its send buffer full.
  std::function<void()> EndSession;
  // The receiver's further connections; set before the handlers are
  // installed.
  std::shared_ptr<LaneSet> Lanes;
  // Answers lane `number`'s offer (checked) on an engine thread; set before
  // the handlers are installed.
  std::function<void(int64_t number, types::Offer offer)> AddLane;

  // Notes that a message arrived: it restarts the idle limit.
  void Heard() {
    std::lock_guard lk(mu_);
    lastHeard_ = Clock::now();
  }

  // Appends an acknowledged index; false when the queue is full.
  bool PushAck(int64_t index) {
    {
      std::lock_guard lk(mu_);
      if (acks_.size() >= std::max<size_t>(kAckQueueSize, static_cast<size_t>(window_))) return false;
      acks_.push_back(index);
      lastAck_ = index;
    }
    cv_.notify_all();
    return true;
  }

  // What the meta acknowledgement asked for.
  struct MetaRequest {
    int64_t Window = 1;   // granted
    bool Binary = false;  // chunks as "DATA:" and bytes
    int64_t Offset = 0;   // bytes the receiver holds already (not yet checked)
    bool Blocks = false;  // the blocks' checksums
    int64_t ChunkSize = 0;  // the largest chunk it takes; 0: the sender's own
    int64_t Lanes = 1;      // connections it would use in all
    bool EarlyEnd = false;  // "EOF" right behind the last chunk
  };

  // Records the meta acknowledgement; gives the window granted, none when
  // one came before.
  std::optional<int64_t> MetaAcknowledged(const types::Ack& ack) {
    int64_t granted = ChunkWindow::Grant(ack.Window);
    {
      std::lock_guard lk(mu_);
      if (metaAcked_) return std::nullopt;
      metaAcked_ = true;
      meta_ = {granted, ack.Binary, ack.Offset, ack.Blocks, ack.ChunkSize, ack.Lanes, ack.EarlyEnd};
      window_ = granted;
    }
    cv_.notify_all();
    return granted;
  }

  // "EOF" goes out after chunk `last` (0: none was sent).
  void EndAfter(int64_t last) {
    std::lock_guard lk(mu_);
    endAfter_ = last;
  }

  // Whether the receiver acknowledged the last chunk before "EOF": its end
  // acknowledgement, which follows its chunks' on this channel, then
  // confirms the whole file. (With "EOF" right behind the last chunk, the
  // sender may not have taken those acknowledgements yet.)
  bool AllAcknowledged() {
    std::lock_guard lk(mu_);
    return lastAck_ == endAfter_;
  }

  // Lets the receiver add lanes 1 to n - 1.
  void GrantLanes(int64_t n) {
    std::lock_guard lk(mu_);
    lanesGranted_ = n;
  }

  // Whether an offer for lane `number` may be answered: granted, and the
  // first for that lane.
  bool TakeLaneOffer(int64_t number) {
    std::lock_guard lk(mu_);
    if (number < 1 || number >= lanesGranted_ || (lanesOffered_ & (1u << number))) return false;
    lanesOffered_ |= 1u << number;
    return true;
  }

  enum class Wait { Ready, Ended, Idle };

  // Waits for the meta acknowledgement; gives what it asked for.
  Wait WaitForMeta(MetaRequest& request) {
    return WaitFor([&] {
      request = meta_;
      return metaAcked_;
    });
  }

  // Waits for the next acknowledged index.
  Wait PopAck(int64_t& index) {
    return WaitFor([&] {
      if (acks_.empty()) return false;
      index = acks_.front();
      acks_.pop_front();
      return true;
    });
  }

  // Waits up to `d` for the channel to close or the session to end.
  void WaitClosedFor(Clock::duration d) {
    auto wake = ctx->OnEnd([this] {
      std::lock_guard lk(mu_);
      ctxEnded_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [this] { return closed_ || ctxEnded_; });
  }

  // Waits until the channel closes (Ended) or the receiver falls silent.
  Wait WaitForClose() {
    return WaitFor([] { return false; });
  }

  void MarkOpened() {
    std::lock_guard lk(mu_);
    opened_ = true;
    lastHeard_ = Clock::now();
  }

  // A download begins when its receiver asks for the file (the meta
  // acknowledgement). A channel that
  // closes before (a page that connected while its reader had not clicked
  // yet, and was left) was no download: the share's status, its count and
  // the user's notices never hear of it. False when the channel closed
  // first.
  bool BeginDownload() {
    if (ctx->Done()) return false;  // the share stops serving
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      begun_ = true;
    }
    Progress->Asked = true;
    return true;
  }

  // After the share counted this channel among its open downloads: true
  // when the channel closed meanwhile, and its close left taking it off
  // the count to the caller (exactly one of the two does).
  bool CountedOpen() {
    std::lock_guard lk(mu_);
    counted_ = true;
    return closed_;
  }

  // Marks the channel closed: whether it had opened (a receiver was
  // there), whether a download had begun on it, and whether the share had
  // counted it open (the close then takes it off the count).
  struct Closing {
    bool Opened = false;
    bool Begun = false;
    bool Counted = false;
  };
  Closing MarkClosed() {
    Closing c;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      c = {opened_, begun_, counted_};
    }
    cv_.notify_all();
    return c;
  }

  bool Ended() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return true;
    }
    return ctx->Done();
  }

  // Logs a warning or error about the receiver's messages, at most
  // kWarningsPerChannel of them; then one line saying the rest are dropped.
  void Warn(const std::string& message, std::initializer_list<Attr> attrs) {
    if (countWarning()) Logger.Warn(message, attrs);
  }
  void Error(const std::string& message, std::initializer_list<Attr> attrs) {
    if (countWarning()) Logger.Error(message, attrs);
  }

  // Whether the receiver has sent more than the stray messages allowed: its
  // channel is closing, and what still arrives is dropped unread.
  bool Flooded() {
    std::lock_guard lk(mu_);
    return strays_ > kMaxStrayMessages;
  }

  // Counts a message the protocol has no use for; the channel of a receiver
  // that sends too many is closed.
  void Stray() {
    int n;
    {
      std::lock_guard lk(mu_);
      n = ++strays_;
    }
    if (n != kMaxStrayMessages + 1) return;
    Logger.Warn("receiver floods the data channel, closing it", {{"strayMessages", n}});
    EndSession();
  }

 private:
  // Counts one warning; true while it may be logged.
  bool countWarning() {
    int n;
    {
      std::lock_guard lk(mu_);
      n = ++warnings_;
    }
    if (n == kWarningsPerChannel + 1) Logger.Warn("further warnings about this receiver's messages are not logged");
    return n <= kWarningsPerChannel;
  }

  // Waits until `ready` (called under mu_) holds, the channel closes, the
  // session ends, or nothing was heard for kIdleLimit.
  template <typename Ready>
  Wait WaitFor(Ready ready) {
    auto wake = ctx->OnEnd([this] {
      std::lock_guard lk(mu_);
      ctxEnded_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_ || ctxEnded_) return Wait::Ended;
      if (ready()) return Wait::Ready;
      auto deadline = lastHeard_ + kIdleLimit;
      if (Clock::now() >= deadline) return Wait::Idle;
      cv_.wait_until(lk, deadline);
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<int64_t> acks_;
  int64_t lastAck_ = 0;   // the last acknowledged index queued
  int64_t endAfter_ = 0;  // the last chunk before "EOF"
  Clock::time_point lastHeard_ = Clock::now();
  int64_t window_ = 1;  // the granted window, for the acknowledgement queue's room
  MetaRequest meta_;
  bool metaAcked_ = false;
  int64_t lanesGranted_ = 1;   // lanes the receiver may have in all
  uint32_t lanesOffered_ = 0;  // bit n: lane n's offer came
  bool ctxEnded_ = false;  // set by the context's end callback
  bool opened_ = false;
  bool begun_ = false;    // a download began (BeginDownload)
  bool counted_ = false;  // the share counts it among its open downloads
  bool closed_ = false;
  int warnings_ = 0;
  int strays_ = 0;
};

namespace {

using Channel = ReceiverSession::Channel;

// Tells the receiver that the file cannot be read, so that the page can say
// so rather than report a broken connection. The receiver closes the channel
// when it has the message; a close from this side at once could overtake it.
// The list hears of it too, and then shows the file as missing.
void CloseUnreadable(const Transfer& t, Channel& s) {
  if (s.dc->Send(types::Encode(types::Failed{std::string(types::kReasonUnreadable)})))
    s.WaitClosedFor(kFailureNoticeGrace);
  s.dc->Close();
  t.host->OnTransferChanged(t.ID);
}

// How often a waiting receiver hears how far preparing has come.
constexpr auto kPreparingNoticeInterval = std::chrono::seconds(1);

// Waits until the share's checksum is known, telling the receiver how far
// preparing has come. False when the channel or session ended, or the file
// could not be read (the channel is then closed).
bool WaitUntilPrepared(const Transfer& t, Channel& s) {
  for (bool first = true;; first = false) {
    auto p = t.Preparing();
    if (p.State == Transfer::Preparation::kReady) return true;
    if (p.State == Transfer::Preparation::kFailed) {
      s.Logger.Error("the file could not be prepared, closing the data channel", {{"error", p.Error}});
      CloseUnreadable(t, s);
      return false;
    }
    if (first) s.Logger.Info("waiting for the file checksum before sending meta data");
    if (auto sent = s.dc->Send(types::Encode(types::Preparing{p.Hashed, t.FileSize})); !sent) {
      s.Logger.Error("failed to send preparing notice", {{"error", sent.error()}});
      s.dc->Close();
      return false;
    }
    if (!t.WaitPrepared(s.ctx->WithTimeout(kPreparingNoticeInterval)) && s.Ended()) return false;
  }
}

enum class MetaSent { kSent, kPreparingAgain, kUnreadable };

// Sends the file announcement: the size the share was made with, and the
// checksum of that many bytes. Not sent when the file changed since its
// checksum (it is prepared again) or cannot be read or served (the receiver
// would otherwise wait for ever).
// The file is the one open as `fd`, which is then sent: a file replaced
// under its name meanwhile is not sent under the old one's checksum.
MetaSent SendMeta(Transfer& t, Channel& s, int fd, std::string& checksum) {
  switch (t.CheckFileUnchanged(fd, checksum)) {
    case Transfer::FileCheck::kUnchanged: break;
    case Transfer::FileCheck::kPreparingAgain: return MetaSent::kPreparingAgain;
    case Transfer::FileCheck::kUnavailable: return MetaSent::kUnreadable;
  }
  if (auto sent = s.dc->Send(types::Encode(types::Meta{BaseName(t.FilePath), t.FileSize, checksum})); !sent)
    s.Logger.Error("failed to send metadata", {{"error", sent.error()}});
  return MetaSent::kSent;
}

// Counts a wait for the receiver as time it held the download up, when
// `heldUp`, from the wait's start to its end.
class HeldUp {
 public:
  HeldUp(DownloadProgress& p, bool heldUp) : p_(p), since_(heldUp ? Now() : 0) { p_.WaitingSinceNs = since_; }
  ~HeldUp() {
    if (since_ == 0) return;
    p_.HeldUpNs += Now() - since_;
    p_.WaitingSinceNs = 0;
  }
  HeldUp(const HeldUp&) = delete;
  HeldUp& operator=(const HeldUp&) = delete;

 private:
  static int64_t Now() { return Clock::now().time_since_epoch().count(); }
  DownloadProgress& p_;
  const int64_t since_;
};

// The channel, of the first one and the open lanes, with the least
// buffered, and how much that is. Of channels with as little, the first
// from `turn` on, which then moves past it: chunks go round the lanes
// while their buffers stay empty (a short round trip), and to the ones
// that drain fastest when they fill.
std::pair<std::shared_ptr<rtc::DataChannel>, uint64_t> LeastBuffered(Channel& s, size_t& turn) {
  if (!s.Lanes) return {s.dc, s.dc->BufferedAmount()};
  auto channels = s.Lanes->OpenChannels();
  if (channels.empty()) return {s.dc, s.dc->BufferedAmount()};
  channels.insert(channels.begin(), s.dc);
  const size_t n = channels.size();
  size_t best = turn % n;
  uint64_t least = channels[best]->BufferedAmount();
  for (size_t i = 1; i < n && least > 0; ++i) {
    size_t at = (turn + i) % n;
    if (uint64_t b = channels[at]->BufferedAmount(); b < least) {
      best = at;
      least = b;
    }
  }
  turn = best + 1;
  return {channels[best], least};
}

// Everything buffered in the open lanes (the first channel not counted).
uint64_t Buffered(Channel& s) {
  uint64_t sum = 0;
  if (s.Lanes)
    for (const auto& lane : s.Lanes->OpenChannels()) sum += lane->BufferedAmount();
  return sum;
}

// Closes the channel of a receiver that fell silent.
void CloseIdle(Channel& s, const char* waitingFor) {
  s.Logger.Warn("receiver idle, closing the data channel",
                {{"waitingFor", waitingFor}, {"idleLimit", FormatDuration(kIdleLimit)}});
  s.dc->Close();
}

// Sends "EOF" after chunk `last` (0 when none was sent); false (the channel
// then closing) when it could not.
bool SendEnd(Channel& s, int64_t last) {
  // Set first: the receiver's end acknowledgement may come before Send
  // returns.
  s.EndAfter(last);
  s.Progress->EndSent = true;
  if (auto sent = s.dc->Send(types::Encode(types::EndOfFile{})); !sent) {
    // The receiver would wait for it until the idle limit.
    s.Progress->EndSent = false;
    s.Logger.Error("failed to send EOF", {{"error", sent.error()}});
    s.dc->Close();
    return false;
  }
  return true;
}

// Sends the file from byte `offset` (a whole number of chunks) in
// acknowledged chunks of `chunkSize`, `scale` times the sender's own size,
// up to `window` of its own in flight (less while other receivers are sent
// chunks too; as many bytes in fewer larger chunks), as bytes when
// `form`. Chunks are numbered in the whole file; with lanes each goes on the
// open channel with the least buffered. "EOF" follows the last chunk's
// acknowledgement, or with `earlyEnd` the last chunk itself. Ends without
// sending more when the channel closes or the session ends, also while it
// waits.
void SendFile(const Transfer& t, Channel& s, const UniqueFd& fd, int64_t chunkSize, int64_t scale, int64_t offset,
              int64_t window, types::ChunkForm form, bool earlyEnd) {
  ::posix_fadvise(fd.get(), offset, 0, POSIX_FADV_SEQUENTIAL);
  if (offset > 0 && ::lseek(fd.get(), offset, SEEK_SET) != offset) {
    s.Logger.Error("failed to read file", {{"error", SysError("seek", t.FilePath, errno)}});
    return CloseUnreadable(t, s);
  }
  std::vector<char> buf(static_cast<size_t>(chunkSize));
  ChunkWindow::Part sending(t.host->Window(), window);
  std::string message;
  size_t turn = 0;  // where LeastBuffered looks first
  const int64_t held = offset / chunkSize;  // chunks the receiver holds
  int64_t next = held + 1, lastSent = held, acked = held;
  // What META announced: a file that grew since is sent as far as that.
  int64_t left = t.FileSize - offset;
  // The list hears how the download goes about once a second.
  constexpr auto kProgressInterval = std::chrono::seconds(1);
  auto lastTold = Clock::now();
  s.Progress->StartedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(lastTold.time_since_epoch()).count();

  // Takes the acknowledgement of chunk acked + 1; false when the channel
  // ended, went idle or the index was wrong (the channel is then closed).
  auto takeAck = [&](bool last) {
    int64_t index = 0;
    Channel::Wait popped;
    {
      // Nothing left in the channel's buffer: whatever the wait takes, the
      // receiver holds the download up.
      HeldUp held(*s.Progress, s.dc->BufferedAmount() == 0 && Buffered(s) == 0);
      popped = s.PopAck(index);
    }
    switch (popped) {
      case Channel::Wait::Ended: return false;
      case Channel::Wait::Idle: CloseIdle(s, "chunk acknowledgement"); return false;
      case Channel::Wait::Ready: break;
    }
    if (index != acked + 1) {
      s.Logger.Error(last ? "last chunk index mismatch" : "chunk index mismatch",
                     {{"expected", acked + 1}, {"received", index}});
      s.dc->Close();
      return false;
    }
    ++acked;
    s.Progress->Acknowledged = std::min<int64_t>(acked * static_cast<int64_t>(buf.size()), t.FileSize);
    if (auto now = Clock::now(); now - lastTold >= kProgressInterval) {
      lastTold = now;
      t.host->OnTransferChanged(t.ID);
    }
    return true;
  };

  for (;;) {
    ssize_t n = left == 0 ? 0 : ::read(fd.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (s.Ended()) return;
    if (n == 0 && left > 0) {
      s.Logger.Error("failed to read file", {{"error", "the file ended before its shared size"}, {"missing", left}});
      CloseUnreadable(t, s);
      return;
    }
    if (n > 0) {
      left -= n;
      // Room in this receiver's part of the window, and in the buffer of
      // the channel it goes on.
      std::shared_ptr<rtc::DataChannel> channel;
      for (;;) {
        if (lastSent - acked < std::max<int64_t>(sending.ChunksInFlight() / scale, 1)) {
          auto [least, buffered] = LeastBuffered(s, turn);
          channel = std::move(least);
          if (lastSent == acked || buffered <= kMaxBuffered) break;
        }
        if (!takeAck(false)) return;
      }
      s.Logger.Info("send chunk", {{"chunkIndex", next}});
      types::EncodeChunk(message, std::string_view(buf.data(), static_cast<size_t>(n)), next, form);
      if (s.Ended()) return;
      if (auto sent = channel->Send(message); !sent) {
        s.Logger.Error("failed to send chunk", {{"error", sent.error()}});
        s.dc->Close();
        return;
      }
      lastSent = next++;
    } else if (n == 0) {
      // A receiver that asked for it hears the end right behind the last
      // chunk, a round trip sooner; its acknowledgements still come, and
      // its end acknowledgement follows them.
      const bool endFirst = earlyEnd && lastSent > held;
      if (endFirst) {
        s.Logger.Info("sending EOF behind the last chunk", {{"lastChunkIndex", lastSent}});
        if (!SendEnd(s, lastSent)) return;
      }
      if (lastSent > held) {
        if (!endFirst)
          s.Logger.Info("waiting for final chunk acknowledgment before sending EOF", {{"lastChunkIndex", lastSent}});
        while (acked < lastSent)
          if (!takeAck(acked + 1 == lastSent)) return;
        if (!endFirst) s.Logger.Info("final chunk acknowledged, sending EOF");
      }
      s.Progress->Delivered = true;
      sending.Finish();
      if (!endFirst && !s.Ended()) SendEnd(s, lastSent > held ? lastSent : 0);
      return;
    } else {
      s.Logger.Error("failed to read file", {{"error", SysError("read", t.FilePath, errno)}});
      CloseUnreadable(t, s);
      return;
    }
  }
}

// The receiver asked for the file: the share counts the download among its
// open ones (its status says "downloading") and the app hears it began.
// False when the channel closed first.
bool BeginDownload(Transfer& t, Channel& s) {
  if (!s.BeginDownload()) return false;
  t.ChannelOpened();
  if (s.CountedOpen()) t.ChannelClosed();
  t.host->OnTransferStart(t.ID);
  return true;
}

// The sender task of one channel, from its opening to its end.
void SenderTask(const std::shared_ptr<Transfer>& t, Channel& s) {
  UniqueFd file;
  std::string checksum;  // what META announced
  for (;;) {
    if (!WaitUntilPrepared(*t, s)) return;
    // The receiver's idle limit counts from the announcement, not from the
    // channel's opening: while the sender prepared, nobody was idle.
    s.Heard();
    UniqueFd fd = OpenForReading(t->FilePath);
    if (!fd.valid()) {
      s.Logger.Error("failed to open file", {{"error", SysError("open", t->FilePath, errno)}});
      return CloseUnreadable(*t, s);
    }
    auto meta = SendMeta(*t, s, fd.get(), checksum);
    if (meta == MetaSent::kUnreadable) return CloseUnreadable(*t, s);
    if (meta == MetaSent::kSent) {
      file = std::move(fd);
      break;
    }
  }
  Channel::MetaRequest asked;
  Channel::Wait acknowledged;
  {
    HeldUp held(*s.Progress, /*heldUp=*/true);
    acknowledged = s.WaitForMeta(asked);
  }
  switch (acknowledged) {
    case Channel::Wait::Ended: return;
    case Channel::Wait::Idle: return CloseIdle(s, "meta acknowledgement");
    case Channel::Wait::Ready: break;
  }
  if (!BeginDownload(*t, s)) return;
  // Larger chunks only for a receiver that learns their size (BLOCKS: names
  // it), and never more than its window holds.
  const int64_t baseChunk = ChunkSize();
  const int64_t chunkSize =
      asked.Blocks ? GrantChunkSize(baseChunk, std::min(asked.ChunkSize, asked.Window * baseChunk),
                                    BlockSizeFor(t->FileSize, baseChunk))
                   : baseChunk;
  // Lanes only for a receiver told of them (BLOCKS: names them) that takes
  // chunks as bytes, which then carry their numbers.
  const int64_t lanes = asked.Blocks && asked.Binary ? std::clamp<int64_t>(asked.Lanes, 1, kMaxLanes) : 1;
  s.GrantLanes(lanes);
  int64_t offset = 0;
  if (asked.Blocks || asked.Offset != 0) {
    auto blocks = t->Blocks(file.get(), checksum, baseChunk, s.ctx);
    if (s.Ended()) return;
    types::Blocks told{0, chunkSize, blocks ? blocks->BlockSize : 0, blocks ? blocks->Hex() : ""};
    // A receiver continues from a whole block it holds; anything else (a
    // block size of another chunk size, a place beyond the end) starts over.
    if (asked.Offset != 0) {
      if (blocks && asked.Offset > 0 && asked.Offset <= t->FileSize && asked.Offset % blocks->BlockSize == 0) {
        offset = asked.Offset;
        s.Logger.Info("the receiver resumes its download", {{"offset", offset}});
        t->Server().DownloadTakenUp(s.From, offset);
      } else {
        s.Logger.Warn("cannot resume from the receiver's offset, sending the whole file", {{"offset", asked.Offset}});
      }
    }
    told.Offset = offset;
    told.Lanes = lanes;
    if (auto sent = s.dc->Send(types::Encode(told)); !sent) {
      s.Logger.Error("failed to send the blocks' checksums", {{"error", sent.error()}});
      return s.dc->Close();
    }
  }
  // In this order: what the session moved never counts the offset.
  s.Progress->ResumedFrom = offset;
  s.Progress->Acknowledged = offset;
  const auto form = lanes > 1     ? types::ChunkForm::kNumberedBytes
                    : asked.Binary ? types::ChunkForm::kBytes
                                   : types::ChunkForm::kText;
  SendFile(*t, s, file, chunkSize, chunkSize / baseChunk, offset, asked.Window, form, asked.EarlyEnd);
  // After "EOF" the receiver's end acknowledgement closes the channel.
  if (s.WaitForClose() == Channel::Wait::Idle) CloseIdle(s, "end acknowledgement");
}

// Only a message that moves the transfer on (an acknowledgement the sender
// takes) restarts the idle limit: a receiver that sends anything else now
// and then is still idle.
// Every message is logged at Debug only: a receiver decides how many it
// sends.
void OnMessage(Channel& s, std::string_view payload) {
  if (s.Flooded()) return;
  s.Logger.Debug("received message", {{"message", Loggable(payload)}});
  std::optional<Error> err;
  types::Ack ack = types::DecodeAck(payload, err);
  if (err) s.Error("failed to unmarshal", {{"data", Loggable(payload)}, {"error", *err}});
  if (ack.Type == "lane") {
    if (!s.TakeLaneOffer(ack.Lane)) {
      s.Warn("lane not granted, offer ignored", {{"lane", ack.Lane}});
      return s.Stray();
    }
    // Checked and written anew like every offer: libwebrtc ends the
    // process on some values it does not expect.
    auto offer = types::RebuildOffer(ack.SDP);
    if (!offer) {
      s.Warn("lane offer refused", {{"lane", ack.Lane}, {"error", offer.error()}});
      return s.Stray();
    }
    return s.AddLane(ack.Lane, std::move(*offer));
  }
  if (ack.Type != "ack") return s.Stray();
  if (ack.Subject == "chunk") {
    s.Logger.Debug("chunk is acknowledged", {{"chunkIndex", ack.ChunkIndex}});
    // The receiving thread never waits: a flood beyond the queue is dropped.
    if (!s.PushAck(ack.ChunkIndex)) {
      s.Warn("ack queue full, dropping chunk acknowledgement", {{"chunkIndex", ack.ChunkIndex}});
      s.Stray();
    } else {
      s.Heard();
    }
  } else if (ack.Subject == "eof") {
    s.Heard();
    // A receiver can claim the end at any moment: only one after the whole
    // file went out is a finished download.
    if (!s.Progress->EndSent) {
      s.Warn("end acknowledged before the file was sent", {});
    } else if (!s.AllAcknowledged()) {
      s.Warn("end acknowledged before every chunk was", {});
    } else if (ack.Verified == false) {
      s.Progress->Damaged = true;
      s.Logger.Warn("the receiver found the file damaged");
    } else {
      s.Progress->Complete = true;
    }
    s.Logger.Info("eof is acknowledged, wrap it up");
    s.dc->Close();
  } else if (ack.Subject == "meta") {
    auto granted = s.MetaAcknowledged(ack);
    if (!granted) {
      s.Warn("sender already started on this channel, ignoring meta acknowledgement", {});
      return s.Stray();
    }
    s.Heard();
    s.Logger.Info("meta is acknowledged, start sending file chunks",
                  {{"window", *granted}, {"binary", ack.Binary}, {"offset", ack.Offset}, {"blocks", ack.Blocks},
                   {"lanes", ack.Lanes}, {"earlyEnd", ack.EarlyEnd}});
  } else {
    s.Stray();
  }
}

}  // namespace

ReceiverSession::ReceiverSession(uint64_t number, std::shared_ptr<rtc::PeerConnection> pc,
                                 std::shared_ptr<rtc::DataChannel> dc, const ScopePtr& serving,
                                 ottersend::Logger logger)
    : Number(number),
      PeerConnection(std::move(pc)),
      DataChannel(std::move(dc)),
      ctx(serving->Child()),
      servingCtx(serving),
      Logger(std::move(logger)) {}

Result<SessionPtr> ReceiverSession::Make(const std::shared_ptr<Transfer>& share, uint64_t number,
                                         const ScopePtr& serving) {
  auto pc = share->host->CreatePeerConnection();
  if (!pc) return wrap("failed to create new peer connection", pc.error());
  auto dc = (*pc)->CreateDataChannel("fileTransfer");
  if (!dc) {
    (*pc)->Close();
    return wrap("failed to create new data channel", dc.error());
  }
  auto s = std::make_shared<ReceiverSession>(number, std::move(*pc), std::move(*dc), serving,
                                             share->Logger.With({{"session", static_cast<int64_t>(number)}}));
  s->installHandlers(share);
  return s;
}

void ReceiverSession::Close() const {
  ctx->Cancel();
  if (lanes_) lanes_->Close();
  DataChannel->Close();
  PeerConnection->Close();
}

void ReceiverSession::installHandlers(const std::weak_ptr<Transfer>& weak) {
  channel_ = std::make_shared<Channel>(DataChannel, ctx, Logger, Progress);
  auto state = channel_;
  std::weak_ptr<ReceiverSession> weakSession = weak_from_this();
  state->EndSession = [weak, weakSession] {
    auto t = weak.lock();
    auto s = weakSession.lock();
    if (t && s) t->host->tasks().Spawn([t, s] { t->Server().EndSession(s, "failed to init new transfer"); });
  };
  std::weak_ptr<Channel> weakState = state;
  lanes_ = std::make_shared<LaneSet>(
      ctx, Logger,
      LaneSet::Hooks{[weakState] {
                       auto st = weakState.lock();
                       // Once every chunk was acknowledged (or the
                       // receiver confirmed the end) a lane lost now loses
                       // nothing.
                       if (!st || st->Progress->Delivered || st->Progress->Complete) return;
                       st->Logger.Warn("a lane closed, ending the download's connections");
                       st->EndSession();
                     },
                     [weakState] {
                       if (auto st = weakState.lock()) st->Stray();
                     }});
  state->Lanes = lanes_;
  state->AddLane = [weak, weakSession](int64_t number, types::Offer offer) {
    auto t = weak.lock();
    auto s = weakSession.lock();
    if (!t || !s) return;
    t->host->tasks().Spawn([t, s, number, offer = std::move(offer)] {
      auto answer = s->lanes_->Open(*t->host, number, offer, Settings().GatheringTimeout);
      if (!answer) {
        s->Logger.Warn("failed to answer a lane", {{"lane", number}, {"error", answer.error()}});
        return;
      }
      if (auto sent = s->DataChannel->Send(types::Encode(types::Lane{number, *answer})); !sent)
        s->Logger.Warn("failed to send a lane's answer", {{"lane", number}, {"error", sent.error()}});
    });
  };
  rtc::DataChannelHandlers h;
  h.OnMessage = [state](std::string_view payload, bool) { OnMessage(*state, payload); };
  // The sender task announces the file; the download begins when the
  // receiver asks for it (SenderTask).
  h.OnOpen = [weak, weakSession, state, opened = Opened] {
    state->MarkOpened();
    opened->Give();
    auto t = weak.lock();
    if (!t) return;
    if (auto s = weakSession.lock()) state->From = s->From;
    t->host->tasks().Spawn([t, state] {
      state->Logger.Info("data channel opened, init file transfer by sending meta data");
      SenderTask(t, *state);
    });
  };
  h.OnError = [state](const std::string& error) { state->Logger.Error("dataChannel", {{"error", error}}); };
  h.OnClose = [weak, weakSession, state] {
    // Only a channel on which a download began ends one; one closed before
    // (a failed connection, a stopped share, a receiver that never asked
    // for the file) is just disposed. The download status follows at once
    // (the lock is held only for the count); the rest goes to engine
    // threads.
    const auto closing = state->MarkClosed();
    const bool opened = closing.Opened;
    auto t = weak.lock();
    if (!t) return;
    if (closing.Counted) t->ChannelClosed();
    t->host->tasks().Spawn([t, s = weakSession.lock(), state, opened, begun = closing.Begun] {
      if (opened && !begun) state->Logger.Info("data channel closed before its receiver asked for the file");
      if (begun) {
        state->Logger.Info("data channel closed");
        const auto& p = *state->Progress;
        const DownloadEnd end = p.Complete ? DownloadEnd::kFinished
                                : p.Damaged ? DownloadEnd::kDamaged
                                            : DownloadEnd::kStopped;
        // A receiver that broke off part-way may come back for the rest.
        if (end == DownloadEnd::kStopped && p.Acknowledged > 0 && p.Acknowledged < t->FileSize)
          t->Server().DownloadBrokeOff(state->From, p.Acknowledged);
        else if (end == DownloadEnd::kFinished)
          t->Server().DownloadTakenUp(state->From, -1);
        t->host->OnTransferEnd(t->ID, end);
      }
      if (s) t->Server().EndSession(s, opened ? "failed to init new transfer" : nullptr);
    });
  };
  DataChannel->SetHandlers(std::move(h));
}

}  // namespace ottersend::host
