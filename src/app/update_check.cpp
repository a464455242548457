/*
 * Turns the reply from the release service into a VersionInfo with a parsed date, and such a
 * record back into the page's JSON.
 */
#include "app/update_check.h"

namespace ottersend::app {

Json VersionInfo::ToJson() const {
  Json payload = Json::object();
  payload["appVersion"] = Version;
  payload["appReleaseDate"] = ReleaseDate;
  payload["appDownloadURL"] = DownloadURL;
  payload["appTextURL"] = TextURL;
  return payload;
}

Result<VersionInfo> ReadVersionInfo(const net::HttpResponse& reply) {
  Json record;
  std::string parseError;
  // Tested first, so an oversized body fails without being parsed at all.
  if (reply.BodyTooLarge) {
    parseError = "reply body over 1 MiB";
  } else if (auto parsed = ParseFirstJson(reply.Body)) {
    record = std::move(*parsed);
  } else {
    parseError = parsed.error().text();
  }
  VersionInfo info;
  if (parseError.empty()) {
    ObjectReader r(record, "versionInfo");
    r.Text("appVersion", info.Version);
    r.Text("appReleaseDate", info.ReleaseDate);
    r.Text("appDownloadURL", info.DownloadURL);
    r.Text("appTextURL", info.TextURL);
    if (!r.ok()) parseError = r.status().error().text();
  }
  if (!parseError.empty()) return wrap("failed to parse version info", Error(parseError));
  // ReleaseDate keeps the text as received, because ToJson sends that and not the parsed Release;
  // a record whose date does not parse is refused as a whole.
  auto release = Time::Parse(info.ReleaseDate);
  if (!release) return wrap("failed to parse release date", release.error());
  info.Release = *release;
  return info;
}

}  // namespace ottersend::app
