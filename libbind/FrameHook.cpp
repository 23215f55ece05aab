#include "FrameHook.h"

#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "Functions.h"
#include "LibraryLoader.h"

#define QV_FRAME_HOOK_HOST
#include "frame_hook.h"

// The module header names formats by number so that modules need no codec headers.
static_assert(QV_HOOK_PIX_FMT_YUV420P == AV_PIX_FMT_YUV420P);
static_assert(QV_HOOK_PIX_FMT_YUV422P == AV_PIX_FMT_YUV422P);
static_assert(QV_HOOK_PIX_FMT_YUV444P == AV_PIX_FMT_YUV444P);
static_assert(QV_HOOK_PIX_FMT_YUV410P == AV_PIX_FMT_YUV410P);
static_assert(QV_HOOK_PIX_FMT_YUV411P == AV_PIX_FMT_YUV411P);
static_assert(QV_HOOK_PIX_FMT_YUVJ420P == AV_PIX_FMT_YUVJ420P);
static_assert(QV_HOOK_PIX_FMT_YUVJ422P == AV_PIX_FMT_YUVJ422P);
static_assert(QV_HOOK_PIX_FMT_YUVJ444P == AV_PIX_FMT_YUVJ444P);
static_assert(QV_HOOK_PIX_FMT_YUV440P == AV_PIX_FMT_YUV440P);
static_assert(QV_HOOK_PIX_FMT_YUVJ440P == AV_PIX_FMT_YUVJ440P);

namespace libbind {

// A loaded module; the last owner closes it. The process-wide table holds one reference until the
// program ends and every entry holds one, so a list released during static destruction still
// finds its module's code.
struct TLoadedHookModule {
  explicit TLoadedHookModule(void* handle) : Handle(handle) {}
  TLoadedHookModule(const TLoadedHookModule&) = delete;
  TLoadedHookModule& operator=(const TLoadedHookModule&) = delete;
  ~TLoadedHookModule() { dlclose(Handle); }
  void* Handle;
};

struct TFrameHookList::TEntry {
  std::shared_ptr<TLoadedHookModule> Module;
  QvHookConfigureFn Configure = nullptr;
  QvHookProcessFn Process = nullptr;
  QvHookReleaseFn Release = nullptr;
  void* Context = nullptr;
  // The words Configure saw: a module may keep pointers into them for the run.
  std::vector<std::string> Words;
  std::vector<char*> Argv;
};

namespace {

struct TCaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// Modules loaded in this process by the file name their option gave.
struct TLoadedHookModules {
  std::mutex Lock;
  std::map<std::string, std::shared_ptr<TLoadedHookModule>, TCaseInsensitiveLess> ByName;
};

TLoadedHookModules& LoadedHookModules() {
  static TLoadedHookModules modules;
  return modules;
}

// Hook failures belong in the library log, where hosts collect them per conversion; before the
// libraries are bound there is no such log, and standard error is all there is.
void HookLog(const char* format, const char* text) {
  if (lib::avutil.av_log)
    lib::avutil.av_log(nullptr, AV_LOG_PANIC, format, text);
  else
    std::fprintf(stderr, format, text);
}

// Folders searched for a module named without one, in order: the program's own hooks/ (the
// shipped modules, found by their bare names wherever the program was started), the current
// folder, then every folder of PATH (an empty entry is the current folder).
std::vector<std::string> BareNameFolders() {
  std::vector<std::string> folders = {ExecutableDir() + "/hooks", "."};
  const char* path = std::getenv("PATH");
  for (const char* entry = path; entry && *entry;) {
    const char* end = std::strchr(entry, ':');
    const size_t length = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
    folders.emplace_back(length ? std::string(entry, length) : std::string("."));
    entry = end ? end + 1 : entry + length;
  }
  return folders;
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A name with a folder goes to dlopen as written. A bare name is loaded from the first folder
// that holds it; where none does, the system loader's own search (LD_LIBRARY_PATH, its cache,
// the system's folders) has the last word and gives the reason. The current directory and PATH
// are only read: they are shared with every other engine's thread. A module's own libraries come
// through its run path.
void* OpenModule(const char* fileName) {
  if (!std::strchr(fileName, '/')) {
    for (const std::string& folder : BareNameFolders()) {
      const std::string candidate = folder + "/" + fileName;
      if (IsFile(candidate)) return dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
  }
  return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

// Returns the module for `fileName`, loading it on first use; null (reason logged) when the file
// cannot be loaded.
std::shared_ptr<TLoadedHookModule> FindOrLoadModule(const char* fileName) {
  TLoadedHookModules& modules = LoadedHookModules();
  std::lock_guard<std::mutex> guard(modules.Lock);
  auto found = modules.ByName.find(fileName);
  if (found != modules.ByName.end()) return found->second;
  void* handle = nullptr;
  try {
    handle = OpenModule(fileName);
  } catch (const std::bad_alloc&) {
    HookLog("%s\n", "out of memory while looking for the module");
    return nullptr;
  }
  if (!handle) {
    const char* reason = dlerror();
    HookLog("%s\n", reason ? reason : "cannot load the module");
    return nullptr;
  }
  std::shared_ptr<TLoadedHookModule> module;
  try {
    module = std::make_shared<TLoadedHookModule>(handle);
    modules.ByName.emplace(fileName, module);
  } catch (const std::bad_alloc&) {
    if (!module) dlclose(handle);
    return nullptr;
  }
  return module;
}

template <typename Fn>
Fn FindEntryPoint(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

TFrameHookList::TFrameHookList() = default;
TFrameHookList::~TFrameHookList() { ReleaseFrameHooks(*this); }

int AddFrameHook(TFrameHookList& list, int argc, char* argv[]) {
  if (argc < 1 || !argv || !argv[0]) return kHookMissingEntryPoint;
  if (argc > kMaxHookWords) {
    HookLog("Too many arguments for %s\n", argv[0]);
    return kHookTooManyWords;
  }
  std::shared_ptr<TLoadedHookModule> module = FindOrLoadModule(argv[0]);
  if (!module) return kHookLoadFailed;

  std::unique_ptr<TFrameHookList::TEntry> entry(new (std::nothrow) TFrameHookList::TEntry);
  if (!entry) return kHookNoMemory;
  entry->Module = std::move(module);
  void* handle = entry->Module->Handle;
  entry->Configure = FindEntryPoint<QvHookConfigureFn>(handle, "Configure");
  entry->Process = FindEntryPoint<QvHookProcessFn>(handle, "Process");
  entry->Release = FindEntryPoint<QvHookReleaseFn>(handle, "Release");
  if (!entry->Process) {
    HookLog("Failed to find Process entrypoint in %s\n", argv[0]);
    return kHookMissingEntryPoint;
  }
  if (!entry->Configure && argc > 1) {
    HookLog("Failed to find Configure entrypoint in %s\n", argv[0]);
    return kHookMissingEntryPoint;
  }
  try {
    entry->Words.assign(argv, argv + argc);
    for (std::string& word : entry->Words) entry->Argv.push_back(word.data());
    entry->Argv.push_back(nullptr);
    list.Entries.reserve(list.Entries.size() + 1);
  } catch (const std::bad_alloc&) {
    return kHookNoMemory;
  }
  if (entry->Configure && entry->Configure(&entry->Context, argc, entry->Argv.data()) != 0) {
    // A failing Configure cleans up after itself: Release is only for contexts it accepted.
    HookLog("Failed to Configure %s\n", argv[0]);
    return kHookConfigureFailed;
  }
  list.Entries.push_back(std::move(entry));  // room reserved above: cannot throw
  return kHookOk;
}

std::vector<std::string> SplitHookText(const std::string& text) {
  const char* separators = text.find('|') != std::string::npos ? "|" : " \t";
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(separators, pos)) != std::string::npos) {
    size_t end = text.find_first_of(separators, pos);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

int AddVideoHook(TFrameHookList& list, const std::string& text) {
  std::vector<std::string> words;
  std::vector<char*> argv;
  try {
    words = SplitHookText(text);
    if (words.size() > static_cast<size_t>(kMaxHookWords)) {
      HookLog("Too many arguments for %s\n", words[0].c_str());
      return kHookTooManyWords;
    }
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    return kHookNoMemory;
  }
  return AddFrameHook(list, static_cast<int>(words.size()), argv.data());
}

void ProcessFrameHooks(TFrameHookList& list, uint8_t* const data[4], const int linesize[4],
                       int pixFmt, int width, int height, int64_t pts) {
  for (const std::unique_ptr<TFrameHookList::TEntry>& entry : list.Entries) {
    // Each module gets its own copy of the plane table, so one cannot redirect the next.
    QvHookPicture picture{{data[0], data[1], data[2], data[3]},
                          {linesize[0], linesize[1], linesize[2], linesize[3]}};
    entry->Process(entry->Context, &picture, pixFmt, width, height, pts);
  }
}

void ReleaseFrameHooks(TFrameHookList& list) {
  for (const std::unique_ptr<TFrameHookList::TEntry>& entry : list.Entries)
    if (entry->Release) entry->Release(entry->Context);
  list.Entries.clear();
}

}  // namespace libbind
