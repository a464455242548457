/*
 * Runs one thread that connects to PostgreSQL, issues LISTEN for all channels and passes each
 * notification to the owner's callback. Run is the outer loop, which connects, reports the start
 * and end of listening and pauses before another attempt; Listen is the inner one, which waits on
 * the connection. Both also wait on the eventfd, which the destructor writes to end the thread
 * from either place.
 */
#include "service/pg_listener.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "service/pg_pool.h"

namespace ottersend::service {
namespace {

constexpr auto kConnectAgainAfter = std::chrono::seconds(1);

}  // namespace

PgListener::PgListener(Logger log, std::string uri, std::vector<std::string> channels, Heard heard,
                       std::function<void(bool)> listening)
    : log_(std::move(log)),
      uri_(std::move(uri)),
      channels_(std::move(channels)),
      heard_(std::move(heard)),
      listening_(std::move(listening)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without a way to stop it, no thread: nothing is heard, and owners then
  // take nothing for known.
  if (wake_ < 0) {
    log_.Error("cannot listen for the database's notifications", {{"error", std::strerror(errno)}});
    return;
  }
  // Started last, when every member Run uses has been initialized.
  thread_ = std::thread([this] { Run(); });
}

// Must not run on the listener's thread, so neither callback may destroy the object: the join
// would wait for itself. The descriptor is closed only after the join, as the thread polls it
// until then.
PgListener::~PgListener() {
  if (wake_ < 0) return;
  // An eventfd takes writes of 8 bytes. The thread never reads the value, so the descriptor stays
  // readable and a stop sent between two polls is not lost.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
}

void PgListener::Run() {
  // Limits the log to one warning per outage, however many attempts fail, and one message when
  // listening resumes.
  bool warned = false;
  for (;;) {
    std::string why;
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PgPool::Open(uri_, why), PQfinish);
    if (conn) {
      // The channels' names are ours, not a client's: quoted as identifiers
      // all the same. One statement for all: listening to all begins at once.
      std::string statement;
      for (const auto& channel : channels_) {
        char* name = PQescapeIdentifier(conn.get(), channel.c_str(), channel.size());
        if (name == nullptr) {
          // Drops the names already added too: the empty statement fails the check below, so the
          // owner is never told it is listening with a channel left out.
          statement.clear();
          break;
        }
        statement += "LISTEN " + std::string(name) + ";";
        PQfreemem(name);
      }
      std::unique_ptr<PGresult, void (*)(PGresult*)> listen(PQexec(conn.get(), statement.c_str()), PQclear);
      if (!statement.empty() && PQresultStatus(listen.get()) == PGRES_COMMAND_OK) {
        if (warned) log_.Info("hearing the database's notifications again", {{"channels", Names()}});
        warned = false;
        // Comes before Listen, so the owner knows that listening has begun before it gets the
        // first notification.
        listening_(true);
        const bool stopped = Listen(conn.get());
        listening_(false);
        if (stopped) return;
        why = PQerrorMessage(conn.get());
      } else {
        why = PQresultErrorMessage(listen.get());
      }
    }
    if (!warned) log_.Warn("not hearing the database's notifications", {{"channels", Names()}, {"error", why}});
    warned = true;
    pollfd wake{wake_, POLLIN, 0};
    // Doubles as the pause between attempts: a timeout gives 0 and the loop connects again, while
    // a stop ends the wait at once.
    if (::poll(&wake, 1, static_cast<int>(std::chrono::milliseconds(kConnectAgainAfter).count())) > 0) return;
  }
}

std::string PgListener::Names() const {
  std::string names;
  for (const auto& channel : channels_) names += (names.empty() ? "" : ",") + channel;
  return names;
}

bool PgListener::Listen(void* c) {
  auto* conn = static_cast<PGconn*>(c);
  for (;;) {
    // Notifications that came with an earlier reply (LISTEN's) are already
    // read: heard before waiting for more.
    while (PGnotify* n = PQnotifies(conn)) {
      // Copied because the strings belong to the notification freed on the next line.
      std::string channel = n->relname, payload = n->extra;
      PQfreemem(n);
      heard_(channel, payload);
    }
    pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A stop wins over input that arrived at the same time; those notifications are not heard.
    if (fds[1].revents != 0) return true;
    // This only reads what has arrived; PQnotifies hands it out on the next round. A connection
    // closed by the server also wakes the poll and fails here.
    if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK) return false;
  }
}

}  // namespace ottersend::service
