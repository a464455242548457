// Handing a web link to the system: which program opens it on each platform.
// Pure functions; App runs the program through its configured launcher.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace ottersend::app {

// An http or https link with something after the scheme (the scheme in any
// case). Links leave the app only when they pass.
bool IsWebLink(const std::string& url);

// The program, and its arguments, that open `url` on `platform` ("linux",
// "darwin" or "windows"); the URL is always one argument, never read by a
// shell.
struct Launch {
  std::string Program;
  std::vector<std::string> Args;
};
Result<Launch> WebLinkOpener(const std::string& platform, const std::string& url);

}  // namespace ottersend::app
