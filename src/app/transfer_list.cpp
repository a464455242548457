#include "app/transfer_list.h"

#include <algorithm>

namespace ottersend::app {

Json TransferList(const std::vector<host::Transfer::Snapshot>& shares) {
  Json list = Json::array();
  struct Row {
    Time Expiry;
    std::string File;
    Json Fields;
  };
  std::vector<Row> rows;
  for (const auto& s : shares) {
    std::string path = s.FilePath;
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    Json m = Json::object();
    m["ID"] = s.ID;
    m["FilePath"] = path;
    m["FileName"] = s.FileName;
    m["FileSize"] = s.FileSize;
    m["TimeOutUTC"] = s.TimeOutUTC.Truncate().Format();
    m["DownloadStatus"] = s.DownloadStatus;
    m["Downloads"] = s.Downloads;
    m["URL"] = s.URL;
    m["IsEnabled"] = s.IsEnabled;
    // How far preparing has come, and why a share is unavailable.
    m["PreparedBytes"] = s.PreparedBytes;
    // Each receiver downloading now: how much it has and how fast it goes.
    Json running = Json::array();
    for (const auto& d : s.Running)
      running.push_back(Json{{"Sent", d.Bytes},
                             {"ResumedFrom", d.ResumedFrom},
                             {"Speed", d.Seconds > 0 ? (d.Bytes - d.ResumedFrom) / d.Seconds : 0.0}});
    m["Running"] = std::move(running);
    Json waiting = Json::array();
    for (const auto& w : s.Waiting) waiting.push_back(Json{{"Received", w.Bytes}});
    m["WaitingToResume"] = std::move(waiting);
    if (!s.ServiceReachable) m["ServiceUnreachable"] = true;
    if (!s.Error.empty()) m["Error"] = s.Error;
    rows.push_back({s.TimeOutUTC, s.FilePath, std::move(m)});
  }
  // Whether each file is still there to be sent: looked at with no lock
  // held, since the serving threads take the shares' locks and a disk may be
  // slow to answer.
  for (Row& r : rows) r.Fields["FileMissing"] = !host::validateFile(r.File).ok();
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Expiry > b.Expiry; });
  for (Row& r : rows) list.push_back(std::move(r.Fields));
  return list;
}

}  // namespace ottersend::app
