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

void Transfer::EndSession(const SessionPtr& s, const char* initFailure) {
  bool armed;
  {
    std::unique_lock lk(Mu);
    if (sessions_.erase(s->Number) == 0) return;  // already disposed
    manager->ReleaseSessionSlot();
    armed = ctx == s->servingCtx && !ctx->Done();
  }
  s->Logger.Debug("Reset the transfer");
  s->Close();
  // The share itself keeps serving with its spare. Registering again renews
  // the share at the service, but only while it is still armed: a share
  // deleted or disabled meanwhile must not come back there.
  if (!armed || !initFailure) return;
  if (auto st = manager->signaling().sendInitMessage(*this, s->servingCtx); !st) {
    Logger.Error(initFailure, {{"error", st.error()}});
    return;
  }
  // A withdrawal that overtook this registration is sent again.
  if (s->servingCtx->Done()) {
    bool enabled;
    {
      std::shared_lock lk(Mu);
      enabled = IsEnabled;
    }
    if (!enabled || !manager->GetTransfer(ID)) (void)manager->signaling().sendDeleteMessage(*this);
  }
}

void Transfer::StopServing() {
  std::vector<SessionPtr> sessions;
  ScopePtr serving;
  {
    std::unique_lock lk(Mu);
    serving = ctx;
    sessions = takeAllSessionsLocked();
  }
  if (serving) serving->Cancel();
  for (const auto& s : sessions) s->Close();
}

void Transfer::Disable() {
  Logger.Debug("Disabling transfer");
  std::vector<SessionPtr> sessions;
  ScopePtr serving;
  {
    std::unique_lock lk(Mu);
    if (IsEnabled) {
      serving = ctx;
      sessions = takeAllSessionsLocked();
      IsEnabled = false;
      DownloadStatus.clear();
    }
  }
  if (serving) serving->Cancel();
  for (const auto& s : sessions) s->Close();
  if (auto st = manager->signaling().sendDeleteMessage(*this); !st)
    Logger.Error("failed to send delete message", {{"error", st.error()}});
  if (auto st = manager->SaveTransfers(); !st) Logger.Error("failed to save transfers", {{"error", st.error()}});
  Logger.Info("Transfer disabled");
}

}  // namespace ottersend::host
