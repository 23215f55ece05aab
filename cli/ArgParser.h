// Command-line options in the getopt_long manner, driven by a table: short options bundle and take
// attached values ("-qj2", "-oDIR"), long ones take "--name=VALUE" or the next word, "--" ends the
// options and "-" alone is an operand.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace cli {

struct TOption {
  char Short = 0;              // 0: no short form
  const char* Long = nullptr;  // without the dashes; null: no long form
  bool TakesValue = false;
  // Called with the value (empty for a flag); returns an exit status to stop parsing with, or -1
  // to go on.
  std::function<int(const std::string& value)> Apply;
};

// Options are applied in the order given; everything else lands in `operands`. A word that is no
// known option, or one without its value, goes to `usage` with a message; its status is returned.
// -1 when every word was taken.
int ParseOptions(const std::vector<std::string>& args, const std::vector<TOption>& table,
                 std::vector<std::string>& operands, const std::function<int(const std::string&)>& usage);

}  // namespace cli
