// Frame hook modules: shared objects named by the "vhook" option that change decoded pictures in
// place. Their C interface is hooks/frame_hook.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace libbind {

// Results of AddFrameHook and AddVideoHook.
inline constexpr int kHookOk = 0;
inline constexpr int kHookLoadFailed = -1;
inline constexpr int kHookMissingEntryPoint = -2;  // also: no module named at all
inline constexpr int kHookTooManyWords = -7;
inline constexpr int kHookNoMemory = -12;
inline constexpr int kHookConfigureFailed = -22;

// The argument vector handed to a module holds at most this many words, module file included.
inline constexpr int kMaxHookWords = 64;

// One engine's ordered hook list. Entries are added while options are applied and run on the
// engine's worker; the list itself is not shared between engines, so it takes no lock.
class TFrameHookList {
 public:
  TFrameHookList();
  TFrameHookList(const TFrameHookList&) = delete;
  TFrameHookList& operator=(const TFrameHookList&) = delete;
  ~TFrameHookList();

  bool Empty() const { return Entries.empty(); }
  size_t Count() const { return Entries.size(); }

 private:
  struct TEntry;
  friend int AddFrameHook(TFrameHookList&, int, char*[]);
  friend int AddVideoHook(TFrameHookList&, const std::string&);
  friend void ProcessFrameHooks(TFrameHookList&, uint8_t* const[4], const int[4], int, int, int,
                                int64_t);
  friend void ReleaseFrameHooks(TFrameHookList&);
  std::vector<std::unique_ptr<TEntry>> Entries;
};

// Loads argv[0] (once per process for a file name, compared without regard to case; a name
// without a folder is looked for in the program's hooks/ folder, the current folder, PATH's
// folders and last by the system loader's own search), finds its entry points, configures a new
// context with argc/argv and appends it. Failures are logged through the library log, level 0,
// and leave the list unchanged. Safe from several threads on different lists.
int AddFrameHook(TFrameHookList& list, int argc, char* argv[]);

// The "vhook" option's text: the module file and its arguments, separated by "|" when the text
// holds one (so a path may contain blanks), otherwise by blanks. More than kMaxHookWords words are
// refused with kHookTooManyWords. The words stay alive with the entry, as modules may keep them.
// The engine turns a non-zero result into "Failed to add video hook function: " + text.
int AddVideoHook(TFrameHookList& list, const std::string& text);

// Hands one picture to every module in list order; pts is in microseconds. `data` and `linesize`
// may be an AVFrame's (only the first four planes are passed on).
void ProcessFrameHooks(TFrameHookList& list, uint8_t* const data[4], const int linesize[4],
                       int pixFmt, int width, int height, int64_t pts);

// Calls Release (when the module has one) on every context and empties the list. The modules stay
// loaded for the process.
void ReleaseFrameHooks(TFrameHookList& list);

// The words of a "vhook" text, split as AddVideoHook splits them (empty words dropped).
std::vector<std::string> SplitHookText(const std::string& text);

}  // namespace libbind
