// A small INI file: sections of key=value lines. Lines it does not understand, and keys of
// other programs or later versions, are kept as they were when the file is saved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

class TIniFile {
 public:
  explicit TIniFile(std::string fileName) : FileName(std::move(fileName)) {}

  // A missing file reads as empty; false (with Error set) only when it exists but cannot be read.
  bool Load();
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& fallback) const;
  // Integer value; text that is not a whole number gives the fallback.
  int64_t ReadInteger(const std::string& section, const std::string& key, int64_t fallback) const;
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int64_t value);
  // Creates the folder when needed and replaces the file in one step, so a failed save leaves
  // the old file as it was. False with Error naming the file and the reason.
  bool Save();

  const std::string& Name() const { return FileName; }
  const std::string& Error() const { return ErrorText; }

 private:
  // Index of the line holding the key in the section, or -1; `sectionEnd` gets the line after the
  // section's last key line (-1 when the section is missing).
  int FindKey(const std::string& section, const std::string& key, int* sectionEnd) const;

  std::string FileName;
  std::vector<std::string> Lines;
  std::string ErrorText;
};

}  // namespace app
