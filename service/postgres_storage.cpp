#include "service/postgres_storage.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/time.h"
#include "service/pg_listener.h"
#include "service/pg_pool.h"
#include "service/quiet_shares.h"
#include "service/sql_share_store.h"

namespace ottersend::service {
namespace {

// One statement per step, each safe when several instances run it at once;
// the lock keeps two instances from making the tables at the same moment.
constexpr const char* kSchema = R"(
SET client_min_messages = warning;
SELECT pg_advisory_xact_lock(7251846);
CREATE TABLE IF NOT EXISTS shares (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  metadata TEXT NOT NULL,
  expires_unix BIGINT NOT NULL,
  withdrawn BOOLEAN NOT NULL DEFAULT FALSE);
CREATE INDEX IF NOT EXISTS shares_by_host ON shares (host_id);
CREATE TABLE IF NOT EXISTS offers (
  client_id TEXT PRIMARY KEY,
  transfer_id TEXT NOT NULL,
  sdp TEXT NOT NULL,
  at TIMESTAMPTZ NOT NULL DEFAULT now(),
  last_seen TIMESTAMPTZ NOT NULL DEFAULT now(),
  taken BOOLEAN NOT NULL DEFAULT FALSE,
  answer TEXT);
CREATE INDEX IF NOT EXISTS offers_by_share ON offers (transfer_id, at);
CREATE TABLE IF NOT EXISTS senders (
  transfer_id TEXT PRIMARY KEY,
  last_poll TIMESTAMPTZ NOT NULL,
  busy BOOLEAN NOT NULL);
ALTER TABLE shares ADD COLUMN IF NOT EXISTS address TEXT NOT NULL DEFAULT '';
ALTER TABLE shares ADD COLUMN IF NOT EXISTS polled_unix BIGINT NOT NULL DEFAULT extract(epoch FROM now())::bigint;
ALTER TABLE offers ADD COLUMN IF NOT EXISTS address TEXT NOT NULL DEFAULT '';
)";

// Where instances tell each other of offers to take (the payload is the
// share's ID) and of answers stored (the receiver's client ID).
constexpr const char* kOffersChannel = "ottersend_offers";
constexpr const char* kAnswersChannel = "ottersend_answers";

// A poll's presence that changes nothing but its time is written with
// every other such of this instance, at most this long later: with polls 2 s
// apart, a row is never older than this and a poll's period together,
// within Relay::kSenderGone.
constexpr auto kPresenceEvery = std::chrono::seconds(2);
static_assert(kPresenceEvery + std::chrono::seconds(2) < Relay::kSenderGone);

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " seconds"; }
std::string Milliseconds(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " milliseconds"; }

// A text[] parameter's literal: every element quoted, quotes and
// backslashes escaped.
std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// The relay's rows: an offer is waiting until a host takes it, then waits
// for its answer. `at` is when its current wait began (when it was queued,
// then when it was taken and answered); `last_seen` when its receiver last
// asked; `address` the tag of the address it came from. The Clock
// arguments are not used for the rows: the database's clock is the one
// all instances share.
//
// An idle host's poll costs no statement: a share with no offer is known
// quiet (QuietShares) until an instance queues one, and the presences of
// all polls are written together every few seconds.
class PostgresRelay : public Relay {
 public:
  PostgresRelay(std::shared_ptr<PgPool> pool, Times times, Logger log, const std::string& uri)
      : pool_(std::move(pool)), answerWait_(Seconds(times.AnswerWait)), receiverGone_(Seconds(times.ReceiverGone)),
        receiverLeft_(Milliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(times.AnswerWait) / 5)),
        answerLost_(Seconds(times.AnswerLost)),
        listener_(std::make_unique<PgListener>(
            std::move(log), uri, std::vector<std::string>{kOffersChannel, kAnswersChannel},
            [this](const std::string& channel, const std::string& id) { Heard(channel, id); },
            [this](bool on) { Listening(on); })),
        presences_([this] {
          while (life_->Sleep(kPresenceEvery)) WritePresences();
        }) {}
  ~PostgresRelay() override {
    life_->Cancel();
    presences_.join();
  }

  Result<std::pair<Queueing, std::string>> AddOffer(const std::string& transferID, const std::string& sdp,
                                                    const std::string& from, Clock::time_point) override {
    // Counted and added in one statement: requests adding at the same
    // moment (on any instance) may each pass the count, so a cap can be
    // exceeded by that many; it bounds a flood, not an exact number. The
    // reply: whether it was added, and whether the share had room.
    std::string id = NewClientID();
    auto r = pool_->Exec(
        "WITH waiting AS (SELECT COUNT(*) AS n, COUNT(*) FILTER (WHERE address = $4) AS mine FROM offers "
        "  WHERE transfer_id = $1 AND NOT taken AND last_seen >= now() - $5::interval), "
        "everyone AS (SELECT COUNT(*) FILTER (WHERE NOT taken AND last_seen >= now() - $5::interval) AS n, "
        "  COUNT(*) AS kept FROM offers), "
        "added AS (INSERT INTO offers (client_id, transfer_id, sdp, address) "
        "  SELECT $2, $1, $3, $4 FROM waiting, everyone "
        "  WHERE waiting.n < $6 AND everyone.n < $7 AND everyone.kept < $9 AND waiting.mine < $8 "
        "  RETURNING client_id), "
        "told AS (SELECT pg_notify('" + std::string(kOffersChannel) + "', $1) FROM added) "
        "SELECT (SELECT COUNT(*) FROM added), waiting.n < $6 AND everyone.n < $7 AND everyone.kept < $9, "
        "(SELECT COUNT(*) FROM told) FROM waiting, everyone",
        {transferID, id, sdp, from, receiverGone_, std::to_string(kMaxOffersPerShare),
         std::to_string(kMaxClients), std::to_string(kMaxOffersPerAddress), std::to_string(kMaxKept)});
    if (!r || r->size() == 0) return Error("store offer: " + r.error().text());
    if (r->Int(0, 0) == 1) {
      quiet_.Heard(transferID);  // at once here; other instances when the notification comes
      return std::pair(Queueing::Queued, std::move(id));
    }
    return std::pair(r->Text(0, 1) == "t" ? Queueing::AddressFull : Queueing::Full, std::string());
  }

  Result<std::optional<Offer>> TakeOffer(const std::string& transferID, const std::vector<std::string>& full,
                                         Clock::time_point now) override {
    if (quiet_.Quiet(transferID)) return std::optional<Offer>();
    const uint64_t mark = quiet_.Mark();
    // Offers whose receivers have gone are passed over, not answered one by
    // one (the sweep deletes them); of the rest, one taken long ago whose
    // answer never came first, then the oldest, not from a full address
    // (else from one), is taken by exactly one host poll. An offer locked a
    // moment (its receiver asking) is passed over, and counted all the same:
    // the share is quiet only when nothing at all waits.
    const std::string waits =
        "transfer_id = $1 AND (NOT taken OR (answer IS NULL AND at < now() - $4::interval)) "
        "AND last_seen >= now() - $2::interval";
    auto r = pool_->Exec(
        "WITH waiting AS (SELECT COUNT(*) AS n FROM offers WHERE " + waits + "), "
        "took AS (UPDATE offers SET taken = TRUE, at = now() WHERE client_id = ("
        "  SELECT client_id FROM offers WHERE " + waits +
            " ORDER BY address = ANY($3::text[]), taken DESC, at LIMIT 1 FOR UPDATE SKIP LOCKED) "
            "  RETURNING client_id, sdp, address) "
            "SELECT took.client_id, took.sdp, took.address, waiting.n FROM waiting LEFT JOIN took ON TRUE",
        {transferID, receiverGone_, TextArray(full), answerLost_});
    if (!r || r->size() != 1) return Error("take offer: " + (r ? std::string("no reply") : r.error().text()));
    const bool took = !r->Null(0, 0);
    if (r->Int(0, 3) == (took ? 1 : 0)) quiet_.Found(transferID, mark);
    if (!took) return std::optional<Offer>();
    return std::optional<Offer>(Offer{r->Text(0, 0), r->Text(0, 1), r->Text(0, 2), now});
  }

  Result<bool> Answer(const std::string& clientID, const std::string& transferID, const std::string& sdp,
                      Clock::time_point) override {
    // Every instance hears of it: the receiver may be waiting at any.
    auto r = pool_->Exec(
        "UPDATE offers SET answer = $3, at = now() WHERE client_id = $1 AND transfer_id = $2 "
        "AND (answer IS NULL OR answer = $3) AND " + Live(4, 5) +
            " RETURNING pg_notify('" + std::string(kAnswersChannel) + "', client_id)",
        {clientID, transferID, sdp, answerWait_, receiverGone_});
    if (!r) return Error("store answer: " + r.error().text());
    return r->Changed == 1;
  }

  AnswerReply GetAnswer(const std::string& clientID, Clock::time_point) override {
    // The sender's state comes with it: no sender row polled lately is
    // offline, as in Sender. An offer taken whose answer is lost is to be
    // handed out again: every instance hears of it while its receiver asks.
    auto r = pool_->Exec(
        "UPDATE offers SET last_seen = now() WHERE client_id = $1 AND " + Live(2, 3) +
            " RETURNING answer, (SELECT busy FROM senders WHERE senders.transfer_id = offers.transfer_id "
            "AND last_poll >= now() - $4::interval), "
            "CASE WHEN taken AND answer IS NULL AND at < now() - $5::interval THEN pg_notify('" +
            std::string(kOffersChannel) + "', transfer_id) END",
        {clientID, answerWait_, receiverGone_, Seconds(kSenderGone), answerLost_});
    if (!r) return {AnswerState::Unavailable, "", SenderState::Offline};
    if (r->size() == 0) return {AnswerState::Unknown, "", SenderState::Offline};
    if (!r->Null(0, 0)) return {AnswerState::Ready, r->Text(0, 0)};
    if (r->Null(0, 1)) return {AnswerState::Pending, "", SenderState::Offline};
    return {AnswerState::Pending, "", r->Text(0, 1) == "t" ? SenderState::Busy : SenderState::Waiting};
  }

  Result<bool> Withdraw(const std::string& clientID) override {
    auto r = pool_->Exec("DELETE FROM offers WHERE client_id = $1", {clientID});
    if (!r) return Error("withdraw offer: " + r.error().text());
    return r->Changed == 1;
  }

  // Who waits is counted for a busy sender only: one that takes a receiver
  // takes the next that waits, and hears of no count.
  Result<Waiting> SenderPolled(const std::string& transferID, bool busy, const std::vector<std::string>& full,
                               Clock::time_point) override {
    if ((!busy || quiet_.Quiet(transferID)) && Later(transferID, busy)) return Waiting{};
    auto r = busy ? pool_->Exec(
                        "WITH polled AS (INSERT INTO senders (transfer_id, last_poll, busy) VALUES ($1, now(), TRUE) "
                        "  ON CONFLICT (transfer_id) DO UPDATE SET last_poll = now(), busy = TRUE) "
                        "SELECT COUNT(*), COUNT(*) FILTER (WHERE NOT address = ANY($3::text[])) FROM offers "
                        "WHERE transfer_id = $1 AND NOT taken AND last_seen >= now() - $2::interval",
                        {transferID, receiverGone_, TextArray(full)})
                  : pool_->Exec(
                        "INSERT INTO senders (transfer_id, last_poll, busy) VALUES ($1, now(), FALSE) "
                        "ON CONFLICT (transfer_id) DO UPDATE SET last_poll = now(), busy = FALSE",
                        {transferID});
    if (!r) return Error("store sender: " + r.error().text());
    {
      std::lock_guard lk(presenceMu_);
      written_[transferID] = Written{busy, true};
      later_.erase(transferID);  // an older state must not follow
    }
    if (!busy || r->size() == 0) return Waiting{};
    return Waiting{static_cast<size_t>(r->Int(0, 0)), static_cast<size_t>(r->Int(0, 1))};
  }

  Result<SenderState> Sender(const std::string& transferID, Clock::time_point) override {
    auto r = pool_->Exec("SELECT busy FROM senders WHERE transfer_id = $1 AND last_poll >= now() - $2::interval",
                         {transferID, Seconds(kSenderGone)});
    if (!r) return Error("read sender: " + r.error().text());
    if (r->size() == 0) return SenderState::Offline;
    return r->Text(0, 0) == "t" ? SenderState::Busy : SenderState::Waiting;
  }

  void Forget(const std::string& transferID) override {
    {
      std::lock_guard lk(presenceMu_);
      written_.erase(transferID);
      later_.erase(transferID);
    }
    // What fails to go is swept.
    static_cast<void>(pool_->Exec("DELETE FROM offers WHERE transfer_id = $1 AND answer IS NULL", {transferID}));
    static_cast<void>(pool_->Exec("DELETE FROM senders WHERE transfer_id = $1", {transferID}));
  }

  void Sweep(Clock::time_point) override {
    quiet_.Sweep();
    {
      // Shares not polled since the last sweep are written at once when
      // they are again.
      std::lock_guard lk(presenceMu_);
      std::erase_if(written_, [](const auto& w) { return !w.second.Polled; });
      for (auto& [id, w] : written_) w.Polled = false;
    }
    // What fails to go goes at the next sweep.
    static_cast<void>(pool_->Exec("DELETE FROM offers WHERE NOT " + Live(1, 2) + " OR last_seen < now() - $3::interval",
                                  {answerWait_, receiverGone_, receiverLeft_}));
    static_cast<void>(pool_->Exec("DELETE FROM senders WHERE last_poll < now() - $1::interval", {answerWait_}));
  }

  void Tell(News news) override {
    std::lock_guard lk(newsMu_);
    news_ = std::move(news);
  }
  // Of other instances only while listening.
  bool Hears() override { return listening_; }

 private:
  // Listening began or ended, on the listener's thread: what was sent
  // meanwhile went unheard.
  void Listening(bool on) {
    quiet_.Listening(on);
    listening_ = on;
    std::lock_guard lk(newsMu_);
    if (!on && news_.Missed) news_.Missed();
  }
  // A notification, on the listener's thread.
  void Heard(const std::string& channel, const std::string& id) {
    if (channel == kOffersChannel) quiet_.Heard(id);
    std::lock_guard lk(newsMu_);
    if (channel == kOffersChannel && news_.Offered) news_.Offered(id);
    if (channel == kAnswersChannel && news_.Answered) news_.Answered(id);
  }

  // Whether a row's receiver is still there: its offer waits while it keeps
  // asking, and once taken, the answer is awaited and fetched for so long.
  // The arguments are the parameters' numbers of the two times.
  static std::string Live(int answerWait, int receiverGone) {
    return "(CASE WHEN taken THEN at >= now() - $" + std::to_string(answerWait) +
           "::interval ELSE last_seen >= now() - $" + std::to_string(receiverGone) + "::interval END)";
  }

  // Whether a poll's presence can wait for the next WritePresences: when
  // it is the same as written before, so that only its time changes. A
  // sender seen first or busy now, or no longer, is written at once.
  bool Later(const std::string& transferID, bool busy) {
    std::lock_guard lk(presenceMu_);
    auto it = written_.find(transferID);
    if (it == written_.end() || it->second.Busy != busy) return false;
    it->second.Polled = true;
    later_.insert_or_assign(transferID, busy);
    return true;
  }
  // Writes the presences that waited, in one statement.
  void WritePresences() {
    std::vector<std::string> ids, busy;
    {
      std::lock_guard lk(presenceMu_);
      for (const auto& [id, b] : later_) {
        ids.push_back(id);
        busy.push_back(b ? "t" : "f");
      }
      later_.clear();
    }
    if (ids.empty()) return;
    // Only the time: a sender's state that changed meanwhile was written at
    // once, and stays.
    auto r = pool_->Exec(
        "INSERT INTO senders (transfer_id, last_poll, busy) "
        "SELECT id, now(), busy FROM unnest($1::text[], $2::boolean[]) AS p(id, busy) "
        "ON CONFLICT (transfer_id) DO UPDATE SET last_poll = now()",
        {TextArray(ids), TextArray(busy)});
    if (!r) {
      // The database is away: the next poll of each writes at once, so that
      // senders are not shown offline for longer than the outage.
      std::lock_guard lk(presenceMu_);
      for (const auto& id : ids) written_.erase(id);
    }
  }

  std::shared_ptr<PgPool> pool_;
  const std::string answerWait_, receiverGone_;  // Times, as intervals
  const std::string receiverLeft_;  // a receiver that has not asked for this long is gone also once answered
  const std::string answerLost_;    // a taken offer not answered for this long is handed out again
  // Guards written_ and later_: polls on any worker, the sweeper and presences_.
  std::mutex presenceMu_;
  struct Written {
    bool Busy;    // as this instance last wrote the sender
    bool Polled;  // since the last sweep
  };
  std::unordered_map<std::string, Written> written_;
  std::unordered_map<std::string, bool> later_;    // presences for the next WritePresences
  QuietShares quiet_;
  std::mutex newsMu_;  // guards news_: set by the service while the listener may already hear
  News news_;
  std::atomic<bool> listening_{false};  // the listener hears every instance's news
  std::unique_ptr<PgListener> listener_;  // tells quiet_ what it hears; stopped when the relay goes
  ScopePtr life_ = Scope::Root();         // ends presences_ in the destructor
  std::thread presences_;                 // writes the presences that wait, every kPresenceEvery
};

}  // namespace

Result<Storage> OpenPostgresStorage(const std::string& uri, Logger log, int connections, Relay::Times times) {
  auto pool = std::make_shared<PgPool>(log);
  if (auto st = pool->Connect(uri, connections); !st) return st.error();
  // Several statements in one call run as one transaction: the lock is held
  // until the tables are there.
  if (auto r = pool->Script(kSchema); !r) return Error("create schema: " + r.error().text());
  return Storage{std::make_unique<SqlShareStore>(pool), std::make_unique<PostgresRelay>(pool, times, std::move(log), uri)};
}

}  // namespace ottersend::service
