/*
 * Turns the list of shares into JSON text and back. Both functions name the same keys by hand, so
 * a field added to one must be added to the other, or it is lost the next time the list is saved
 * and loaded.
 */
#include "host/transfers_file.h"

#include "base/json.h"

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
    // One bad element fails the whole decode, and the elements already in out go with it: a caller
    // gets the full list or an error, never a part of it.
    if (!r.ok()) return r.status().error();
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace ottersend::host
