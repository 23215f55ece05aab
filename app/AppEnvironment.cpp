#include "AppEnvironment.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "LibraryLoader.h"

namespace app {

namespace fs = std::filesystem;

TAppEnvironment TAppEnvironment::FromProcess() {
  TAppEnvironment env;
  // The real path of the executable: an installed program started through a link in bin/
  // still finds lib/ beside itself.
  env.ProgramFolder = fs::path(libbind::ExecutableLibDir()).parent_path().string();
  if (env.ProgramFolder.empty() || env.ProgramFolder.back() != '/') env.ProgramFolder += '/';
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* entry = getpwuid(getuid());
    home = entry && entry->pw_dir ? entry->pw_dir : "/tmp";
  }
  env.HomeFolder = home;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  env.ConfigHome = config && *config == '/' ? config : env.HomeFolder + "/.config";
  return env;
}

bool CanWriteBeside(const std::string& folder, const std::string& file) {
  if (access(folder.c_str(), W_OK | X_OK) != 0) return false;
  // access() lets root through on a read-only mount.
  struct statvfs fsInfo {};
  if (statvfs(folder.c_str(), &fsInfo) == 0 && (fsInfo.f_flag & ST_RDONLY)) return false;
  const std::string path = folder + (folder.ends_with('/') ? "" : "/") + file;
  return access(path.c_str(), F_OK) != 0 || access(path.c_str(), W_OK) == 0;
}

std::string TAppEnvironment::ConfFileName() const {
  if (CanWriteBeside(ProgramFolder, "conf.ini")) return ProgramFolder + "conf.ini";
  return ConfigHome + "/quorvendale/conf.ini";
}

}  // namespace app
