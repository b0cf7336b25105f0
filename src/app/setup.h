// The start of the program once the desktop exists: the folders, Core, the
// main window (hidden), the desktop's handlers, the tray, the command line
// and the four long-lived tasks. Main thread.
#pragma once

#include "app/services.h"
#include "app/shell.h"
#include "app/shutdown.h"
#include "platform/desktop.h"
#include "platform/folders.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::app {

struct SetupParts {
  std::shared_ptr<platform::Desktop> desktop;
  platform::UserFolders folders;
  std::filesystem::path executable;
  Executor executor;
  Executor blocking_executor;
  std::shared_ptr<net::HttpClient> http_client;
  Services services;
  std::vector<std::string> args;
  Clock* clock = nullptr;
};

// Any failure (a folder that cannot be made, the tray) is returned as is.
// The exit handler begins `shutdown`; from then on the bridge refuses commands.
Result<ShellRef> setup(SetupParts parts, std::shared_ptr<Shutdown> shutdown);

}  // namespace velmora::app
