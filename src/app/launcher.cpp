/*
 * Tells whether a link is a web link and which command opens it, leaving both the order of these
 * two steps and the running of the command to the caller.
 */
#include "app/launcher.h"

#include <cctype>

namespace ottersend::app {

bool IsWebLink(const std::string& url) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (std::string scheme : {"https://", "http://"})
    if (url.size() > scheme.size() && lower(url.substr(0, scheme.size())) == scheme) return true;
  return false;
}

Result<Launch> WebLinkOpener(const std::string& platform, const std::string& url) {
  if (platform == "linux") return Launch{"xdg-open", {url}};
  if (platform == "darwin") return Launch{"open", {url}};
  // The URL goes to the handler as one argument, never through cmd.exe.
  if (platform == "windows") return Launch{"rundll32", {"url.dll,FileProtocolHandler", url}};
  return Error("Sharing not supported on this platform");
}

}  // namespace ottersend::app
