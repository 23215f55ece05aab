/*
 * Dispatches on the first argument. Help and version are handled here, a name found in kCommands
 * runs that handler with the remaining arguments, and anything else is a usage error. PrintVersion
 * and UsageError are shared with the commands.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "ConvertCommand.h"

namespace {

struct TCommand {
  const char* Name;
  const char* Summary;
  int (*Run)(const std::vector<std::string>& args);
};

// The single table of commands: main dispatches from it, and PrintHelp lists the commands in this
// order.
const TCommand kCommands[] = {
    {"probe", "print the streams and facts of media files", cli::RunProbe},
    {"convert", "convert media files to AVI, MP4, MKV or MP3 files", cli::RunConvert},
};

void PrintHelp() {
  std::printf(
      "Usage: quorvendale-cli COMMAND [OPTIONS] ...\n"
      "  or:  quorvendale-cli --help | --version\n"
      "\n"
      "Commands:\n");
  // Names are padded to 10 columns so the summaries line up.
  for (const TCommand& command : kCommands)
    std::printf("  %-10s %s\n", command.Name, command.Summary);
  std::printf("\nRun 'quorvendale-cli COMMAND --help' for a command's options and output.\n");
}

}  // namespace

int cli::PrintVersion() {
  std::printf("quorvendale-cli %s\n", QV_VERSION);
  return kExitOk;
}

int cli::UsageError(const std::string& text) {
  std::fprintf(stderr, "error: %s\nRun 'quorvendale-cli --help' for usage.\n", text.c_str());
  return kExitUsage;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return cli::UsageError("no command given");
  const std::string& first = args.front();
  if (first == "--help" || first == "-h" || first == "help") {
    PrintHelp();
    return cli::kExitOk;
  }
  if (first == "--version") return cli::PrintVersion();
  for (const TCommand& command : kCommands) {
    if (first == command.Name) return command.Run({args.begin() + 1, args.end()});
  }
  // An argument starting with a dash, such as "-x", is reported as an unknown option rather than
  // an unknown command.
  if (first.starts_with("-")) return cli::UsageError("unknown option '" + first + "'");
  return cli::UsageError("unknown command '" + first + "'");
}
