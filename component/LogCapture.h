// Capture of the codec libraries' log output: level filter, context prefix, per-thread joining
// of partial lines, and delivery of whole lines to every live receiver.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace component {

// Something that takes whole library log lines; the live components are such receivers.
class TLogReceiver {
 public:
  virtual ~TLogReceiver() = default;
  // One line without its line feed, logged on thread `threadId` at the library's `level`. A
  // receiver is not called any more once RemoveReceiver has returned.
  virtual void ReceiveLibraryLine(uint32_t threadId, int level, const std::string& line) = 0;
};

namespace logcapture {

// The line buffer of the library's own log output. A line (with its prefix) longer than the
// buffer's text is cut to it; the lines around it are kept.
constexpr size_t kLineBufferSize = 2048;
constexpr size_t kMaxLineLength = kLineBufferSize - 1;

// The process-wide list of live receivers.
void AddReceiver(TLogReceiver* receiver);
void RemoveReceiver(TLogReceiver* receiver);

// Drops every thread's unfinished line.
void ClearPendingLines();

// The callback handed to av_log_set_callback.
void LibraryLogCallback(void* context, int level, const char* format, va_list args);

// OS id of the calling thread (gettid).
uint32_t CurrentThreadId();

// Library level back onto the engine's scale: -1 quiet, 0 errors and warnings, 1 information,
// 2 debug, 3 everything finer.
int LibraryToEngineLevel(int libraryLevel);

}  // namespace logcapture
}  // namespace component
