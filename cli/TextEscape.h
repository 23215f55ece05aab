// What a tab-separated line or a JSON string cannot carry, made safe. File names on Linux are any
// bytes but "/" and NUL: tabs, newlines and bytes that are not UTF-8 all occur.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// One field of a line that is read back: "\" becomes "\\", tab "\t", newline "\n", carriage return
// "\r", any other control character (below 0x20, and 0x7F) and every byte that is not part of a
// valid UTF-8 sequence "\xHH" (two lower-case hexadecimal digits). Everything else stays, so an
// ordinary name reads the same, and the original bytes can always be recovered.
std::string EscapeField(std::string_view text);

// A JSON string literal, quotes included. A byte that is not part of a valid UTF-8 sequence becomes
// U+FFFD, which JSON can carry; see HexBytes for a way back to the bytes.
std::string JsonString(std::string_view text);

bool IsValidUtf8(std::string_view text);

// Every byte as two lower-case hexadecimal digits.
std::string HexBytes(std::string_view text);

}  // namespace cli
