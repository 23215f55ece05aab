// `quorvendale-cli convert` in a process of its own, so that exit codes, signals, limits and
// several processes at once can be checked.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace convert_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The exit status of a command that was to run without the power to override permissions and
// could not give it up.
inline constexpr int kCannotGiveUpOverride = 126;

struct TLimits {
  // RLIMIT_FSIZE for the command, with SIGXFSZ ignored so that a write past it fails with EFBIG
  // instead of killing the process: a full disk where no file system can be mounted.
  rlim_t FileSize = RLIM_INFINITY;
  // Run as root, the command loses the power to override file permissions (as a user's command
  // has none), so that a folder it may not write stops it as it stops every user.
  bool NoOverride = false;
  // The folder the command starts in; empty: the test's own.
  fs::path WorkingFolder;
};

class TProcess {
 public:
  TProcess(const std::vector<std::string>& args, const fs::path& dir, TLimits limits = {})
      : Out(dir / "stdout.txt"), Err(dir / "stderr.txt") {
    std::vector<std::string> all = {QV_BIN_DIR "/quorvendale-cli", "convert"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only async-signal-safe calls between fork and exec: the test may have threads.
    const std::string out = Out.string(), err = Err.string(), folder = limits.WorkingFolder.string();
    Pid = fork();
    if (Pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0) _exit(127);
      if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
      dup2(in, STDIN_FILENO);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      if (limits.FileSize != RLIM_INFINITY) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, nullptr);
        const rlimit limit{limits.FileSize, limits.FileSize};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      // Out of the bounding set, the powers do not come back when root runs the program.
      if (limits.NoOverride && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                                prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) && geteuid() == 0)
        _exit(kCannotGiveUpOverride);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // Exit status, 128 + the signal when a signal ended it, or -1 when it did not end within the
  // limit (then it is killed).
  int Wait(std::chrono::seconds limit = 180s) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (Pid > 0) {
      pid_t done = waitpid(Pid, &status, WNOHANG);
      if (done == Pid) {
        Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
      }
      if (std::chrono::steady_clock::now() > until) {
        kill(Pid, SIGKILL);
        waitpid(Pid, &status, 0);
        Pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void Signal(int signal) { kill(Pid, signal); }
  // Returns once the process is stopped: signals sent now wait for SIGCONT, all together.
  bool Pause() {
    int status = 0;
    return kill(Pid, SIGSTOP) == 0 && waitpid(Pid, &status, WUNTRACED) == Pid && WIFSTOPPED(status);
  }
  std::string Stdout() const { return ReadFile(Out); }
  std::string Stderr() const { return ReadFile(Err); }
  ~TProcess() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

 private:
  fs::path Out, Err;
  pid_t Pid = -1;
};

struct TResult {
  int Exit;
  std::vector<std::string> Ordered;  // the result lines as printed
  std::set<std::string> Lines;
  std::string Out, Err;
};

inline TResult Collect(TProcess& process, std::chrono::seconds limit = 180s) {
  TResult result;
  result.Exit = process.Wait(limit);
  result.Out = process.Stdout();
  result.Ordered = Lines(result.Out);
  result.Lines = {result.Ordered.begin(), result.Ordered.end()};
  result.Err = process.Stderr();
  return result;
}

inline TResult Convert(const std::vector<std::string>& args, const fs::path& dir, TLimits limits = {}) {
  TProcess process(args, dir, limits);
  return Collect(process);
}

// The files of a folder, by name.
inline std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace convert_process
