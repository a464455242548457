#include "app/command_line.h"

namespace ottersend::app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const auto& a : args) {
    if (a == "-l" || a == "--l" || a == "-l=true" || a == "--l=true") {
      cl.Localhost = true;
    } else if (a == "-l=false" || a == "--l=false") {
      cl.Localhost = false;
    } else if (a == "-h" || a == "--h" || a == "-help" || a == "--help") {
      cl.Help = true;
      return cl;
    } else {
      cl.Invalid = true;
      cl.Problem = a.starts_with("-") ? "flag provided but not defined: " + a : "unexpected argument: " + a;
      return cl;
    }
  }
  return cl;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -l\tuse localhost signaling server\n";
}

}  // namespace ottersend::app
