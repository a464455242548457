// Ending a receiver's session, stopping a share's serving, and switching an
// expired share off.
//
// Closing a connection runs the stack's callbacks on its signaling thread,
// and those may need this transfer's lock; so sessions are taken out under
// the lock and closed after it is released.
#include "host/settings.h"
#include "host/transfer.h"
#include "host/transfer_manager.h"

namespace ottersend::host {

std::vector<SessionPtr> Transfer::takeAllSessionsLocked() {
  std::vector<SessionPtr> out;
  if (spare_) out.push_back(std::exchange(spare_, nullptr));
  for (auto& [n, s] : sessions_) {
    out.push_back(std::move(s));
    manager->ReleaseSessionSlot();
  }
  sessions_.clear();
  return out;
}

Status Transfer::registerAgain(const ScopePtr& serving) {
  auto st = manager->signaling().sendInitMessage(*this, serving);
  // A delete, disable or unreadable file that ended this arming while the
  // registration was on its way may have reached the service first; an aborted request may still
  // have landed. Either way the withdrawal is sent again, last.
  if (serving->Done()) {
    bool withdrawn;
    {
      std::shared_lock lk(Mu);
      withdrawn = withdrawnLocked();
    }
    if (withdrawn || !manager->GetTransfer(ID)) (void)manager->signaling().sendDeleteMessage(*this);
  }
  return st;
}

void Transfer::EndSession(const SessionPtr& s, const char* initFailure) {
  bool armed;
  {
    std::unique_lock lk(Mu);
    if (sessions_.erase(s->Number) == 0) return;  // already disposed
    manager->ReleaseSessionSlot();
    armed = ctx == s->servingCtx && !ctx->Done() && !withdrawnLocked();
  }
  s->Logger.Debug("Reset the transfer");
  s->Close();
  // The share itself keeps serving with its spare. Registering again renews
  // the share at the service, but only while it is still armed: a share
  // deleted or disabled meanwhile must not come back there.
  if (!armed || !initFailure) return;
  if (auto st = registerAgain(s->servingCtx); !st) Logger.Error(initFailure, {{"error", st.error()}});
}

// The arming's context ends first, under no lock: from then on the polling
// task can neither install a spare nor hand one to a receiver, so what is
// taken out next is all there is.
void Transfer::StopServing() {
  ScopePtr serving;
  {
    std::shared_lock lk(Mu);
    serving = ctx;
  }
  if (serving) serving->Cancel();
  std::vector<SessionPtr> sessions;
  {
    std::unique_lock lk(Mu);
    sessions = takeAllSessionsLocked();
  }
  for (const auto& s : sessions) s->Close();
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
  if (wasEnabled) StopServing();
  if (auto st = manager->signaling().sendDeleteMessage(*this); !st)
    Logger.Error("failed to send delete message", {{"error", st.error()}});
  if (auto st = manager->SaveTransfers(); !st) Logger.Error("failed to save transfers", {{"error", st.error()}});
  Logger.Info("Transfer disabled");
}

}  // namespace ottersend::host
