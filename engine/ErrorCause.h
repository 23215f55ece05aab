// The reason behind a failed library call, for the end of a message: "Could not open 'x.avi': File
// name too long", "Error while writing 'x.avi': No space left on device".
#pragma once

#include <string>

namespace engine {

// The libraries' text for an error code (AVERROR(ENOSPC): "No space left on device"); empty when
// the code is not an error or has no description.
std::string ErrorCause(int code);

// `text` followed by ": " and the cause, or `text` alone when the code has none.
std::string WithCause(const std::string& text, int code);

// Whether the code is the system refusing to store data (no space, quota, file too large,
// input/output error, read-only, permission, closed pipe), rather than a library's objection.
bool IsStorageError(int code);

// "Error while writing '<file>': <cause>", for a failed write, trailer or close of an output.
std::string WriteErrorText(const std::string& fileName, int code);

}  // namespace engine
