// The download page as static files, for a web server other than the
// service: `ottersend-signal --export-page DIR [--page-service URL]`.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ottersend::service {

// The address of the service a copy of the page talks to: an http:// or
// https:// URL, without its trailing slashes. It goes into the page as it
// is, so only characters that need no escaping in an HTML attribute are
// taken, and no credentials, query or fragment.
Result<std::string> PageServiceURL(std::string_view text);

// The page's HTML for a folder of its own: its assets' paths made relative
// ("/assets/x" -> "assets/x"), so that it works wherever it is served from,
// and, unless `serviceURL` is empty, that address as the content of its
// <meta name="ottersend-service" content=""> (an error if it has none).
Result<std::string> PageForFolder(std::string_view html, std::string_view serviceURL);

// Writes the packed page below `dir`: index.html (as PageForFolder makes
// it), every asset under assets/ and the service worker as sw.js. Files get
// mode 0644, the directories it makes 0755; `dir` may exist already, and
// index.html is written last, so a folder that has it is complete.
Status ExportPage(const std::string& dir, std::string_view serviceURL);

}  // namespace ottersend::service
