// Creating and deleting shares.
#include "host/sharing.h"

#include "base/files.h"
#include "host/settings.h"
#include "host/transfer_manager.h"

namespace ottersend::host {

Result<TransferPtr> TransferManager::NewTransfer(const std::string& input) {
  std::string id = generateID();
  std::string path = input;
  if (!Settings().IsProduction) {
    if (auto bar = input.find('|'); bar != std::string::npos && input.find('|', bar + 1) == std::string::npos) {
      path = input.substr(0, bar);
      id = input.substr(bar + 1);
    }
  }
  auto abs = AbsPath(path);
  if (!abs) return wrap("failed to resolve absolute path of `" + path + "`", abs.error());
  if (HasFilePath(*abs)) return TransferPtr{};
  if (GetTransfer(id)) return Error("transfer ID `" + id + "` is already in use");
  auto info = validateFile(*abs);
  if (!info) return wrap("failed to validate file `" + *abs + "`", info.error());

  PersistentTransfer fields;
  fields.ID = id;
  fields.HostID = Settings().HostID;
  fields.FilePath = *abs;
  fields.FileName = info->Name;
  fields.FileSize = info->Size;
  fields.IsEnabled = true;
  fields.IsTest = !Settings().IsProduction;
  // The checksum is computed in the background once the share is live
  // (preparing.cpp): the link does not wait for it.
  fields.TimeOutUTC = Time::Now().Add(kTransferLifetime);
  fields.URL = Settings().SignalingServerURL + "/dl/" + id;
  auto t = std::make_shared<Transfer>(fields, this, Logger.With({{"transferID", id}}));

  // Armed first (its first poll is one period away), so that a connection
  // that cannot be made fails the creation before the service hears of it.
  if (auto st = t->Arm(); !st) return wrap("failed to create peer connection", st.error());
  if (auto st = signaling_.sendInitMessage(*t, Ctx); !st) {
    t->StopServing();
    return wrap("failed to send transfer init message", st.error());
  }

  // The duplicate checks above and this insertion are separate lock
  // sections: a creation of the same file or ID that won the race keeps it.
  bool samePath = false, sameID = false;
  {
    std::unique_lock lk(mu_);
    samePath = hasFilePathLocked(*abs);
    sameID = transfers_.contains(id);
    if (!samePath && !sameID) transfers_[id] = t;
  }
  if (samePath || sameID) {
    t->StopServing();
    if (samePath) {
      if (auto st = signaling_.sendDeleteMessage(*t); !st)
        Logger.Error("failed to send delete message", {{"error", st.error()}});
      return TransferPtr{};
    }
    return Error("transfer ID `" + id + "` is already in use");
  }

  if (auto st = SaveTransfers(); !st) {
    // A share that is not in the file would be lost at the next start while
    // the service still lists it: undo it everywhere, so that the user's
    // retry starts afresh.
    Logger.Error("failed to save transfers", {{"error", st.error()}});
    {
      std::unique_lock lk(mu_);
      transfers_.erase(id);
    }
    t->StopServing();
    if (auto del = signaling_.sendDeleteMessage(*t); !del)
      Logger.Error("failed to send delete message", {{"error", del.error()}});
    return wrap("failed to save transfers", st.error());
  }
  Logger.Info("transferManager", {{"active", static_cast<int64_t>(Count())}});
  t->StartPreparing();
  return t;
}

void TransferManager::DeleteTransfer(const std::string& id) {
  Logger.Debug("Delete the transfer", {{"id", id}});
  TransferPtr t;
  {
    std::unique_lock lk(mu_);
    if (auto it = transfers_.find(id); it != transfers_.end()) {
      t = it->second;
      transfers_.erase(it);
    }
  }
  if (t) {
    // Stopped after the registry lock is released: closing a connection
    // runs the stack's callbacks.
    t->StopServing();
    if (auto st = signaling_.sendDeleteMessage(*t, Ctx); !st)
      Logger.Error("failed to send delete message", {{"error", st.error()}});
    if (auto st = SaveTransfers(); !st) Logger.Error("failed to save transfers", {{"error", st.error()}});
  }
  Logger.Info("transferManager", {{"transfers", static_cast<int64_t>(Count())}});
}

}  // namespace ottersend::host
