// The transfers file: a JSON array of PersistentTransfer, rewritten whole on
// every change, and the restore at start.
#include <cstdio>
#include <utility>

#include "base/files.h"
#include "host/settings.h"
#include "host/transfer_manager.h"

namespace ottersend::host {

std::string EncodeTransfers(const std::vector<PersistentTransfer>& list) {
  Json arr = Json::array();
  for (const auto& p : list) {
    Json j = Json::object();
    j["id"] = p.ID;
    j["hostID"] = p.HostID;
    j["filePath"] = p.FilePath;
    j["fileName"] = p.FileName;
    j["fileSize"] = p.FileSize;
    j["isEnabled"] = p.IsEnabled;
    j["isTest"] = p.IsTest;
    j["fileChecksum"] = p.FileChecksum;
    j["timeOutUTC"] = p.TimeOutUTC.Format();
    j["url"] = p.URL;
    j["downloads"] = p.Downloads;
    arr.push_back(std::move(j));
  }
  return DumpIndented(arr);
}

Result<std::vector<PersistentTransfer>> DecodeTransfers(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_array())
    return Error("json: cannot unmarshal " + JsonKind(*parsed) + " into value of type []PersistentTransfer");
  std::vector<PersistentTransfer> out;
  for (const auto& e : *parsed) {
    PersistentTransfer p;
    ObjectReader r(e, "PersistentTransfer");
    r.Text("id", p.ID);
    r.Text("hostID", p.HostID);
    r.Text("filePath", p.FilePath);
    r.Text("fileName", p.FileName);
    r.Int("fileSize", p.FileSize);
    r.Bool("isEnabled", p.IsEnabled);
    r.Bool("isTest", p.IsTest);
    r.Text("fileChecksum", p.FileChecksum);
    r.Instant("timeOutUTC", p.TimeOutUTC);
    r.Text("url", p.URL);
    r.Int("downloads", p.Downloads);
    if (!r.ok()) return r.status().error();
    out.push_back(std::move(p));
  }
  return out;
}

Status TransferManager::SaveTransfers() const {
  // One save at a time, snapshot and write together: a save that took its
  // snapshot later also writes later, so an older snapshot (older download
  // counts) never lands over a newer one. mu_ is only held for the snapshot,
  // so the registry stays usable during the write and its fsync.
  std::lock_guard save(saveMu_);
  std::vector<PersistentTransfer> list;
  {
    std::shared_lock lk(mu_);
    list.reserve(transfers_.size());
    for (const auto& [id, t] : transfers_) list.push_back(t->ToPersistent());
  }
  // Readable by the user alone: every share carries the host ID.
  return WriteFileAtomic(Settings().TransfersFile, EncodeTransfers(list), 0600);
}

namespace {

// Moves an unreadable transfers file out of the way so that the next save
// cannot overwrite what it held. Returns the new path, or empty on failure.
std::string SetAside(const std::string& path) {
  std::string stamp = Time::Now().Format();
  std::string aside = path + ".bad-" + stamp;
  if (std::rename(path.c_str(), aside.c_str()) != 0) return "";
  return aside;
}

}  // namespace

Status TransferManager::LoadTransfers() {
  const std::string path = Settings().TransfersFile;
  if (!FileExists(path)) return Ok();
  auto data = ReadFile(path);
  auto decoded = data ? DecodeTransfers(*data) : Result<std::vector<PersistentTransfer>>(data.error());
  if (!decoded) {
    if (std::string aside = SetAside(path); !aside.empty())
      Logger.Warn("set aside unreadable transfers file", {{"path", aside}, {"error", decoded.error()}});
    return decoded.error();
  }

  std::vector<TransferPtr> restored;
  for (const auto& stored : *decoded) {
    if (auto info = validateFile(stored.FilePath); !info) {
      Logger.Warn("skipping unavailable file", {{"path", stored.FilePath}, {"error", info.error()}});
      continue;
    }
    auto t = std::make_shared<Transfer>(stored, this, Logger.With({{"transferID", stored.ID}}));
    if (t->IsEnabled) {
      // A share whose connection cannot be made now keeps polling and tries
      // again at every tick.
      if (auto st = t->Arm(Transfer::Arming::kRetry); !st)
        Logger.Error("failed to create peer connection", {{"error", st.error()}});
    }
    TransferPtr replaced;
    {
      std::unique_lock lk(mu_);
      auto& slot = transfers_[t->ID];
      replaced = std::exchange(slot, t);
    }
    // A later element with the same ID wins; the earlier one stops serving.
    if (replaced) replaced->StopServing();
    Logger.Info("restored persisted transfer", {{"id", t->ID}, {"file", t->FileName}});
    restored.push_back(t);
  }
  // A share stopped while its checksum was computed does it again; only
  // once the registry is whole, since a finished checksum saves the file.
  for (const auto& t : restored) t->StartPreparing();
  return Ok();
}

}  // namespace ottersend::host
