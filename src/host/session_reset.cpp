// Re-arming a share after a download or a failed connection, and switching
// an expired share off.
//
// Closing a connection runs the stack's callbacks on its signaling thread,
// and those may need this transfer's lock; so the old connection is swapped
// out under the lock and closed after it is released, and the new one is
// made without holding it.
#include "host/settings.h"
#include "host/transfer.h"
#include "host/transfer_manager.h"

namespace ottersend::host {

Status Transfer::Reset() {
  Logger.Debug("Reset the transfer");
  std::lock_guard serial(resetMu_);

  auto [oldPc, oldDc, oldCtx] = CurrentArming();
  if (oldCtx) oldCtx->Cancel();
  if (oldDc) oldDc->Close();
  if (oldPc) oldPc->Close();

  auto pc = manager->CreatePeerConnection();
  if (!pc) return wrap("failed to create new peer connection", pc.error());
  auto dc = TransferManager::CreateDataChannel(*pc);
  if (!dc) return wrap("failed to create new data channel", dc.error());

  {
    std::unique_lock lk(Mu);
    PeerConnection = *pc;
    DataChannel = *dc;
    ctx = manager->Ctx->Child();
  }
  SetupDataChannelHandlers();
  StartPolling();
  {
    std::unique_lock lk(Mu);
    IsEnabled = true;
    DownloadStatus = kStatusAvailable;
  }
  return Ok();
}

void Transfer::Disable() {
  Logger.Debug("Disabling transfer");
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::unique_lock lk(Mu);
    if (IsEnabled) {
      if (ctx) ctx->Cancel();
      pc = PeerConnection;
      IsEnabled = false;
      DownloadStatus.clear();
    }
  }
  if (pc) pc->Close();
  if (auto st = manager->signaling().sendDeleteMessage(*this); !st)
    Logger.Error("failed to send delete message", {{"error", st.error()}});
  if (auto st = manager->SaveTransfers(); !st) Logger.Error("failed to save transfers", {{"error", st.error()}});
  Logger.Info("Transfer disabled");
}

}  // namespace ottersend::host
