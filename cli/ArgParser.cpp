/*
 * Walks the words once, left to right, and calls each matched option's Apply as soon as it is
 * read, so a later option of the same name acts after an earlier one. Words that are no option go
 * to operands, as do a lone "-" and every word after "--". Long names must match a table entry
 * exactly; short letters in a bundle are looked up one at a time. The first status of zero or
 * more, from Apply or from usage, stops the walk and is returned at once.
 */
#include "ArgParser.h"

namespace cli {

int ParseOptions(const std::vector<std::string>& args, const std::vector<TOption>& table,
                 std::vector<std::string>& operands, const std::function<int(const std::string&)>& usage) {
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A word shorter than two characters, or one not starting with a dash, is an operand; "-"
    // alone and the empty word land here.
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    if (arg[1] == '-') {
      const size_t eq = arg.find('=');
      // The name ends before the first '=', or takes the rest of the word: "--jobs=2" gives
      // "jobs", "--quiet" gives "quiet".
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const TOption* option = nullptr;
      // When names repeat in the table, the last matching entry wins.
      for (const TOption& entry : table)
        if (entry.Long && name == entry.Long) option = &entry;
      if (!option) return usage("unknown option '--" + name + "'");
      std::string value;
      if (option->TakesValue) {
        // The "=" form takes its text even when it is empty: "--output=" passes "" to Apply for it
        // to judge.
        if (eq != std::string::npos)
          value = arg.substr(eq + 1);
        else if (i + 1 < args.size())
          value = args[++i];
        else
          return usage("option '--" + name + "' needs a value");
      } else if (eq != std::string::npos) {
        return usage("option '--" + name + "' takes no value");
      }
      if (int status = option->Apply(value); status >= 0) return status;
      continue;
    }
    // A bundle of short options: each flag in turn; one that takes a value takes the rest of the
    // word, or the next word when it ends the bundle.
    for (size_t at = 1; at < arg.size(); ++at) {
      const TOption* option = nullptr;
      for (const TOption& entry : table)
        if (entry.Short && entry.Short == arg[at]) option = &entry;
      if (!option) return usage("unknown option '-" + std::string(1, arg[at]) + "'");
      std::string value;
      if (option->TakesValue) {
        if (at + 1 < arg.size())
          value = arg.substr(at + 1);
        else if (i + 1 < args.size())
          value = args[++i];
        else
          return usage("option '-" + std::string(1, arg[at]) + "' needs a value");
        // Ends the bundle, since the rest of the word was the value. For "-qj2", q is applied,
        // then j takes "2".
        at = arg.size();
      }
      // A flag's Apply gets an empty string.
      if (int status = option->Apply(value); status >= 0) return status;
    }
  }
  // -1 tells the caller that every word was taken.
  return -1;
}

}  // namespace cli
