/*
 * Turns the arguments into a CommandLine in one pass from left to right, and supplies the usage
 * text. The pass ends at a bad option or a request for help, keeping what was gathered so far, so
 * Invalid and Help have to be looked at before the other fields. The list must not include the
 * program's name, which would count as a file to share.
 */
#include "app/command_line.h"

#include "app/service_address.h"

namespace ottersend::app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--server" || a == "-server" || a.starts_with("--server=") || a.starts_with("-server=")) {
      auto eq = a.find('=');
      if (eq == std::string::npos && i + 1 >= args.size()) {
        cl.Invalid = true;
        cl.Problem = "flag needs an argument: " + a;
        return cl;
      }
      // The separate form consumes the next argument, so the URL is not read again as a file. The
      // joined form splits at the first equals sign; "--server=" yields an empty text, which is
      // refused here.
      auto url = NormalizeServiceURL(eq == std::string::npos ? args[++i] : a.substr(eq + 1));
      if (!url) {
        cl.Invalid = true;
        cl.Problem = "invalid value for --server: " + url.error().text();
        return cl;
      }
      cl.Server = *url;
    } else if (a == "-l" || a == "--l" || a == "-l=true" || a == "--l=true") {
      cl.Localhost = true;
    } else if (a == "-l=false" || a == "--l=false") {
      cl.Localhost = false;
    } else if (a == "-h" || a == "--h" || a == "-help" || a == "--help") {
      cl.Help = true;
      return cl;
    } else if (a.starts_with("-")) {
      cl.Invalid = true;
      cl.Problem = "flag provided but not defined: " + a;
      return cl;
    } else {
      cl.Files.push_back(a);  // files to share (the desktop entry's %F)
    }
  }
  return cl;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -l\tuse localhost signaling server\n"
         "  --server URL\n\tuse the signaling service at URL (else $OTTERSEND_SERVER, else the saved address)\n"
         "  FILE...\n\tshare these files (handed to the running app if there is one)\n";
}

}  // namespace ottersend::app
