#include "ErrorCause.h"

#include <cerrno>

#include "Functions.h"

namespace engine {

std::string ErrorCause(int code) {
  if (code >= 0) return {};
  char text[AV_ERROR_MAX_STRING_SIZE * 4] = {};
  // The library fills in a placeholder ("Error number -n occurred") where it knows no text.
  if (lib::avutil.av_strerror(code, text, sizeof text) < 0) return {};
  return text;
}

std::string WithCause(const std::string& text, int code) {
  const std::string cause = ErrorCause(code);
  return cause.empty() ? text : text + ": " + cause;
}

bool IsStorageError(int code) {
  for (int number : {ENOSPC, EDQUOT, EFBIG, EIO, EROFS, EACCES, EPERM, EPIPE, ENXIO, EBADF})
    if (code == AVERROR(number)) return true;
  return false;
}

std::string WriteErrorText(const std::string& fileName, int code) {
  return WithCause("Error while writing '" + fileName + "'", code);
}

}  // namespace engine
