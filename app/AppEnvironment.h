// Where the window finds its libraries, its settings and the user's folders.
#pragma once

#include <string>

namespace app {

struct TAppEnvironment {
  std::string ProgramFolder;  // the executable's folder, ending in "/"
  std::string ConfigHome;     // $XDG_CONFIG_HOME, or ~/.config
  std::string HomeFolder;     // $HOME

  static TAppEnvironment FromProcess();

  std::string LibraryFolder() const { return ProgramFolder + "lib"; }
  // Default output folder: there are no drive letters here, so the home folder stands in.
  std::string DefaultOutputFolder() const { return HomeFolder + "/TarnixVideo"; }
  // conf.ini beside the program when that folder can be written, else in the user's
  // configuration folder (an installed program).
  std::string ConfFileName() const;
};

// True when a file could be created in `folder` (or `file` in it replaced) by this process.
bool CanWriteBeside(const std::string& folder, const std::string& file);

}  // namespace app
