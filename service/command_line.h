// What ottersend-signal is asked to do, read from its arguments.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "service/signal_server.h"

namespace ottersend::service {

struct CommandLine {
  enum class Action { kServe, kExportPage, kHelp };
  Action Do = Action::kServe;
  ServerOptions Server;
  std::string ExportDir;    // --export-page
  std::string PageService;  // --page-service, as PageServiceURL makes it
};

// The usage text --help prints.
extern const char* const kUsage;

// The arguments after the program's name. An error is a usage error, its
// text what the operator needs to see (the usage too, for an option that
// is unknown or lacks its value).
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

}  // namespace ottersend::service
