// The release record the service publishes at /appversion, read from a
// reply. A pure function; App decides when to ask and what to tell the page.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "net/http_client.h"

namespace ottersend::app {

struct VersionInfo {
  std::string Version, ReleaseDate, DownloadURL, TextURL;
  Time Release;  // ReleaseDate, parsed
  // The record as the page receives it.
  Json ToJson() const;
};

// Only the first JSON value of the body is read. Fails with "failed to parse
// version info: <why>" or "failed to parse release date: <why>".
Result<VersionInfo> ReadVersionInfo(const net::HttpResponse& reply);

}  // namespace ottersend::app
