// The file-sending protocol on one data channel: "META:" when the channel
// opens, then "CHUNK:" messages each acknowledged before the next, then
// "EOF". Every close of the channel counts a download and re-arms the share.
//
// Threads: the channel's handlers run on the WebRTC signaling thread and
// never block. Work that may (files, saves, HTTP, Reset) runs on engine
// threads: the open and close work of a channel in order on a strand, the
// sending on a sender task. All of it keeps to the channel and context of
// its own arming.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "host/settings.h"
#include "host/transfer.h"
#include "host/transfer_manager.h"

namespace ottersend::host {
namespace {

constexpr size_t kAckQueueSize = 10;

// The state of one data channel of one arming.
class ChannelSession {
 public:
  ChannelSession(std::shared_ptr<rtc::DataChannel> dc, ScopePtr ctx, TaskGroup& tasks)
      : dc(std::move(dc)), ctx(std::move(ctx)), tasks_(tasks) {}

  const std::shared_ptr<rtc::DataChannel> dc;
  const ScopePtr ctx;

  // Appends an acknowledged index; false when the queue is full.
  bool PushAck(int64_t index) {
    {
      std::lock_guard lk(mu_);
      if (acks_.size() >= kAckQueueSize) return false;
      acks_.push_back(index);
    }
    cv_.notify_all();
    return true;
  }

  // The next acknowledged index, or none once the channel has closed or the
  // transfer context has ended.
  std::optional<int64_t> PopAck() {
    auto wake = ctx->OnEnd([this] {
      std::lock_guard lk(mu_);
      ctxEnded_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !acks_.empty() || closed_ || ctxEnded_; });
    if (closed_ || ctxEnded_) return std::nullopt;
    int64_t v = acks_.front();
    acks_.pop_front();
    return v;
  }

  void MarkOpened() {
    std::lock_guard lk(mu_);
    opened_ = true;
  }

  // Marks the channel closed; true when it had opened (a receiver was there).
  bool MarkClosed() {
    bool opened;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      opened = opened_;
    }
    cv_.notify_all();
    return opened;
  }

  bool Ended() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return true;
    }
    return ctx->Done();
  }

  // Claims the one sender of this channel; false when it already runs.
  bool ClaimSender() {
    std::lock_guard lk(mu_);
    if (senderClaimed_) return false;
    senderClaimed_ = true;
    return true;
  }

  // Runs `fn` on an engine thread after the work posted before it.
  void Post(std::function<void()> fn) {
    bool start;
    {
      std::lock_guard lk(mu_);
      work_.push_back(std::move(fn));
      start = !draining_;
      draining_ = true;
    }
    if (start) tasks_.Spawn([this, keep = self_.lock()] { Drain(); });
  }

  void SetSelf(const std::shared_ptr<ChannelSession>& self) { self_ = self; }

 private:
  void Drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (work_.empty()) {
          draining_ = false;
          return;
        }
        fn = std::move(work_.front());
        work_.pop_front();
      }
      fn();
    }
  }

  TaskGroup& tasks_;
  std::weak_ptr<ChannelSession> self_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<int64_t> acks_;
  bool ctxEnded_ = false;  // set by the context's end callback
  bool opened_ = false;
  bool closed_ = false;
  bool senderClaimed_ = false;
  std::deque<std::function<void()>> work_;
  bool draining_ = false;
};

struct Ack {
  std::string Type, Subject;
  int64_t ChunkIndex = 0;
};

// Decodes what it can: a value of the wrong type leaves its field empty.
Ack DecodeAck(std::string_view payload, std::optional<Error>& error) {
  Ack a;
  auto j = ParseJson(payload);
  if (!j) {
    error = j.error();
    return a;
  }
  ObjectReader r(*j, "ack");
  r.Text("type", a.Type);
  r.Text("subject", a.Subject);
  r.Int("chunkIndex", a.ChunkIndex);
  if (!r.ok()) error = r.status().error();
  return a;
}

void OnOpen(Transfer& t, ChannelSession& s) {
  t.Logger.Info("data channel opened, init file transfer by sending meta data");
  t.manager->OnTransferStart(t.ID);
  UniqueFd fd = OpenForReading(t.FilePath);
  if (!fd.valid()) {
    t.Logger.Error("failed to open file", {{"error", SysError("open", t.FilePath, errno)}});
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    t.Logger.Error("failed to get file info", {{"error", SysError("stat", t.FilePath, errno)}});
    return;
  }
  Json meta = Json::object();
  meta["name"] = BaseName(t.FilePath);
  meta["size"] = static_cast<int64_t>(st.st_size);
  meta["checksum"] = t.FileChecksum;
  if (auto sent = s.dc->Send("META:" + DumpCompact(meta)); !sent)
    t.Logger.Error("failed to send metadata", {{"error", sent.error()}});
}

void OnClose(const std::shared_ptr<Transfer>& t, ChannelSession& s) {
  t->Logger.Info("data channel closed");
  t->manager->OnTransferEnd(t->ID);
  // When this arming has already ended, whoever ended it (a reset after an
  // ICE failure, disabling, deleting, shutting down) takes care of the share;
  // re-arming here would revive a deleted share or reset twice.
  if (s.ctx->Done()) return;
  if (auto st = t->Reset(); !st) t->Logger.Error("failed to reset transfer", {{"error", st.error()}});
  if (auto st = t->manager->signaling().sendInitMessage(*t); !st)
    t->Logger.Error("failed to init new transfer", {{"error", st.error()}});
}

// Sends the file in acknowledged chunks. Ends without sending more when the
// channel closes or the transfer context ends, also while it waits.
void SenderTask(Transfer& t, ChannelSession& s) {
  UniqueFd fd = OpenForReading(t.FilePath);
  if (!fd.valid()) {
    t.Logger.Error("failed to open", {{"file", t.FilePath}, {"error", SysError("open", t.FilePath, errno)}});
    return;
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const size_t size = static_cast<size_t>(Settings().BufferSize > 0 ? Settings().BufferSize : 32768);
  std::vector<char> buf(size);
  std::string message;
  int64_t next = 1, lastSent = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (s.Ended()) return;
    if (n > 0) {
      if (next > 1) {
        auto ack = s.PopAck();
        if (!ack) return;
        if (*ack != next - 1) {
          t.Logger.Error("chunk index mismatch", {{"expected", next - 1}, {"received", *ack}});
          s.dc->Close();
          return;
        }
      }
      t.Logger.Info("send chunk", {{"chunkIndex", next}});
      message.assign("CHUNK:{\"data\":\"");
      AppendBase64(message, std::string_view(buf.data(), static_cast<size_t>(n)));
      message += "\",\"index\":" + std::to_string(next) + "}";
      if (s.Ended()) return;
      if (auto sent = s.dc->Send(message); !sent) {
        t.Logger.Error("failed to send chunk", {{"error", sent.error()}});
        s.dc->Close();
        return;
      }
      lastSent = next++;
    } else if (n == 0) {
      if (lastSent > 0) {
        t.Logger.Info("waiting for final chunk acknowledgment before sending EOF", {{"lastChunkIndex", lastSent}});
        auto ack = s.PopAck();
        if (!ack) return;
        if (*ack != lastSent) {
          t.Logger.Error("last chunk index mismatch", {{"expected", lastSent}, {"received", *ack}});
          s.dc->Close();
          return;
        }
        t.Logger.Info("final chunk acknowledged, sending EOF");
      }
      if (!s.Ended()) (void)s.dc->Send("EOF");
      return;
    } else {
      t.Logger.Error("failed to read file", {{"error", SysError("read", t.FilePath, errno)}});
      s.dc->Close();
      return;
    }
  }
}

void OnMessage(const std::shared_ptr<Transfer>& t, const std::shared_ptr<ChannelSession>& s, std::string_view payload) {
  t->Logger.Info("received message", {{"message", payload}});
  std::optional<Error> err;
  Ack ack = DecodeAck(payload, err);
  if (err) t->Logger.Error("failed to unmarshal", {{"data", payload}, {"error", *err}});
  if (ack.Type != "ack") return;
  if (ack.Subject == "chunk") {
    t->Logger.Info("chunk is acknowledged", {{"chunkIndex", ack.ChunkIndex}});
    // The receiving thread never waits: a flood beyond the queue is dropped.
    if (!s->PushAck(ack.ChunkIndex))
      t->Logger.Warn("ack queue full, dropping chunk acknowledgement", {{"chunkIndex", ack.ChunkIndex}});
  } else if (ack.Subject == "eof") {
    t->Logger.Info("eof is acknowledged, wrap it up");
    s->dc->Close();
  } else if (ack.Subject == "meta") {
    if (!s->ClaimSender()) {
      t->Logger.Warn("sender already started on this channel, ignoring meta acknowledgement");
      return;
    }
    t->Logger.Info("meta is acknowledged, start sending file chunks");
    t->manager->tasks().Spawn([t, s] { SenderTask(*t, *s); });
  }
}

}  // namespace

void Transfer::SetupDataChannelHandlers() {
  auto [pc, dc, scope] = CurrentArming();
  if (!dc || !scope) return;  // no WebRTC engine: nothing to serve
  auto session = std::make_shared<ChannelSession>(dc, scope, manager->tasks());
  session->SetSelf(session);
  // The handlers hold the transfer weakly: the channel belongs to the
  // transfer, and a strong reference back would keep both alive for ever.
  std::weak_ptr<Transfer> weak = weak_from_this();
  rtc::DataChannelHandlers h;
  h.OnMessage = [weak, session](std::string_view payload, bool) {
    if (auto t = weak.lock()) OnMessage(t, session, payload);
  };
  h.OnOpen = [weak, session] {
    session->MarkOpened();
    session->Post([weak, s = session.get()] {
      if (auto t = weak.lock()) OnOpen(*t, *s);
    });
  };
  h.OnError = [weak](const std::string& error) {
    if (auto t = weak.lock()) t->Logger.Error("dataChannel", {{"error", error}});
  };
  h.OnClose = [weak, session] {
    // Only a channel that had opened ends a download; one closed before a
    // receiver came (by a reset) is just gone.
    if (!session->MarkClosed()) return;
    session->Post([weak, s = session.get()] {
      if (auto t = weak.lock()) OnClose(t, *s);
    });
  };
  dc->SetHandlers(std::move(h));
}

}  // namespace ottersend::host
