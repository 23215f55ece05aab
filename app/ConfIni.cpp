/*
 * Keeps an INI file as its raw lines. Load fills the lines, every read and write finds its line
 * through FindKey, and Save writes all of them back through a temporary file. Section and key
 * names match without regard to ASCII case.
 */
#include "ConfIni.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <strings.h>

namespace app {

namespace fs = std::filesystem;

namespace {

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // A line of nothing but blanks trims to an empty string.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool IsSection(const std::string& line, std::string* name) {
  std::string t = Trim(line);
  // "[]" is still a section, with an empty name.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  if (name) *name = Trim(t.substr(1, t.size() - 2));
  return true;
}

bool SplitKey(const std::string& line, std::string& key, std::string& value) {
  std::string t = Trim(line);
  // Comment lines, and lines without '=', are never keys; "=x" is a key with an empty name.
  if (t.empty() || t[0] == ';' || t[0] == '#') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return true;
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

bool TIniFile::Load() {
  Lines.clear();
  ErrorText.clear();
  std::ifstream in(FileName, std::ios::binary);
  if (!in) {
    // A missing file leaves no lines and no error, so every read gives its fallback.
    if (errno == ENOENT) return true;
    ErrorText = "Cannot read " + FileName + ": " + std::strerror(errno);
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    // Carriage returns are dropped from CRLF lines, and Save writes plain "\n" endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Lines.push_back(line);
  }
  return true;
}

int TIniFile::FindKey(const std::string& section, const std::string& key, int* sectionEnd) const {
  bool inSection = false;
  if (sectionEnd) *sectionEnd = -1;
  for (int i = 0; i < static_cast<int>(Lines.size()); ++i) {
    std::string name, k, v;
    if (IsSection(Lines[i], &name)) {
      inSection = SameName(name, section);
      // sectionEnd moves past the header and then past each key line, so blank or comment lines
      // after the last key are left out. With "[A]", "x=1", "", "[B]", a new key in A goes in at
      // index 2, before the blank line. With a repeated section, the last occurrence decides
      // sectionEnd.
      if (inSection && sectionEnd) *sectionEnd = i + 1;
      continue;
    }
    if (!inSection) continue;
    if (SplitKey(Lines[i], k, v)) {
      if (sectionEnd) *sectionEnd = i + 1;
      if (SameName(k, key)) return i;
    }
  }
  return -1;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& fallback) const {
  int line = FindKey(section, key, nullptr);
  if (line < 0) return fallback;
  std::string k, v;
  // The found line is split again; the value comes back trimmed, so "k = v " gives "v".
  SplitKey(Lines[line], k, v);
  return v;
}

int64_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                              int64_t fallback) const {
  std::string text = ReadString(section, key, "");
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no '+' and no spaces, so "12abc", "+5" and a value too large for int64 give
  // the fallback.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  // A value is one line: a line break would turn its tail into a key of its own.
  std::string clean = value;
  for (char& c : clean)
    if (c == '\n' || c == '\r') c = ' ';
  const std::string line = key + "=" + clean;
  int sectionEnd = -1;
  int at = FindKey(section, key, &sectionEnd);
  if (at >= 0) {
    Lines[at] = line;
  } else if (sectionEnd >= 0) {
    Lines.insert(Lines.begin() + sectionEnd, line);
  } else {
    // A new section is set off by a blank line unless the file is empty or already ends in one.
    if (!Lines.empty() && !Trim(Lines.back()).empty()) Lines.push_back("");
    Lines.push_back("[" + section + "]");
    Lines.push_back(line);
  }
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

bool TIniFile::Save() {
  ErrorText.clear();
  std::error_code ec;
  fs::path target(FileName);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) {
    ErrorText = "Cannot create the folder of " + FileName + ": " + ec.message();
    return false;
  }
  std::string text;
  for (const std::string& line : Lines) text += line + "\n";
  // The temporary file lies in the same folder as the target, so the rename below replaces it in
  // one step.
  std::string temp = FileName + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    ErrorText = "Cannot write " + FileName + ": " + std::strerror(errno);
    return false;
  }
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 or fails with anything but EINTR ends the loop with `written` short.
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The write's errno is kept now, because fsync, close and stat below may change errno.
  const int writeErrno = errno;
  bool ok = written == text.size() && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  // The replacement keeps the old file's permissions (mkstemp makes it private).
  struct stat old {};
  // When there is no old file, the new one gets mode 0644.
  fchmodat(AT_FDCWD, temp.c_str(), stat(FileName.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644, 0);
  if (ok && rename(temp.c_str(), FileName.c_str()) == 0) return true;
  // After a complete write, errno comes from fsync, close or rename; otherwise it is the write's
  // own.
  ErrorText = "Cannot write " + FileName + ": " + std::strerror(written == text.size() ? errno : writeErrno);
  unlink(temp.c_str());
  return false;
}

}  // namespace app
