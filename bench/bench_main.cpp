// Converts generated clips and prints wall time, CPU time, times-realtime and peak memory of each
// conversion (each the median of several runs, each run in a child process so that its peak
// memory is its own). Three tables:
//   qv-bench [SECONDS...]      AVI through the engine on one thread against the bare loop (floor);
//   qv-bench --threads         one file to AVI and MP4 on one thread against the threaded engine;
//   qv-bench --batch           a batch converted two at a time by quorvendale-cli, as today and now.
//
// Times cover the conversion only. The engine's libraries are bound in its child before the
// clock starts: the application binds them once per process, not per conversion (the binding
// cost is printed on its own line). Peak memory is the child's whole peak, bound libraries and all.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "EngineConvert.h"
#include "Floor.h"
#include "LibrarySet.h"
#include "fixture_names.h"

namespace fs = std::filesystem;

namespace {

struct Measure {
  double Seconds = 0;
  double CpuSeconds = 0;
  long PeakKiB = 0;
  bool Ok = false;
};

double SecondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// This process's threads and the processes it has waited for.
double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += SecondsOf(usage.ru_utime) + SecondsOf(usage.ru_stime);
  }
  return total;
}

// Runs `prepare` (untimed), then `work` (timed) in a child; the child sends its times back. The
// child's own CPU time counts its threads and any process it waits for.
Measure InChild(const std::function<std::string()>& prepare,
                const std::function<std::string()>& work) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeEnds[0]);
    std::string error = prepare();
    double times[2] = {0, 0};
    if (error.empty()) {
      const double cpu = CpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      error = work();
      times[0] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      times[1] = CpuSeconds() - cpu;
    }
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    const bool sent = write(pipeEnds[1], times, sizeof times) == static_cast<ssize_t>(sizeof times);
    std::_Exit(error.empty() && sent ? 0 : 1);
  }
  close(pipeEnds[1]);
  double times[2] = {0, 0};
  const bool received = pid > 0 && read(pipeEnds[0], times, sizeof times) == static_cast<ssize_t>(sizeof times);
  close(pipeEnds[0]);
  int status = 0;
  rusage usage{};
  if (pid > 0) wait4(pid, &status, 0, &usage);
  Measure m;
  m.Seconds = times[0];
  m.CpuSeconds = times[1];
  m.PeakKiB = usage.ru_maxrss;
  m.Ok = received && pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// Median of each figure on its own: a run slowed by another process does not drag the others.
Measure Median(std::vector<Measure> runs) {
  Measure m;
  m.Ok = std::all_of(runs.begin(), runs.end(), [](const Measure& r) { return r.Ok; });
  auto median = [&](auto field) {
    std::vector<double> values;
    for (const Measure& r : runs) values.push_back(static_cast<double>(r.*field));
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  m.Seconds = median(&Measure::Seconds);
  m.CpuSeconds = median(&Measure::CpuSeconds);
  m.PeakKiB = static_cast<long>(median(&Measure::PeakKiB));
  return m;
}

std::string Here() { return fs::canonical("/proc/self/exe").parent_path().string(); }

int Usage() {
  std::fprintf(stderr,
               "usage: qv-bench [--runs N] [SECONDS...]\n"
               "       qv-bench --threads [--runs N] [--cif SECONDS] [--hd SECONDS]\n"
               "       qv-bench --batch [--runs N] [--cif SECONDS] [--files N]\n"
               "       qv-bench --once engine|verified|floor|threaded SOURCE TARGET [avi|mp4]\n");
  return 2;
}

struct TSettings {
  int Runs = 5;
  std::vector<int> Lengths;  // the engine-and-floor table
  int Cif = 60, Hd = 10, Files = 4;
};

bool MakeClips(const fs::path& media, const char* mode, int seconds) {
  const std::string make = Here() + "/qv-make-fixtures " + mode + " " + std::to_string(seconds) + " " +
                           media.string() + " >/dev/null";
  if (std::system(make.c_str()) == 0) return true;
  std::fprintf(stderr, "qv-bench: could not generate %d s clips in %s\n", seconds, media.c_str());
  return false;
}

void PrintHeader(int runs) {
  std::printf("median of %d runs\n", runs);
  std::printf("%-28s %-4s %-10s %9s %9s %9s %10s %s\n", "clip", "to", "runner", "wall s", "cpu s",
              "x real", "peak MiB", "wall ratio");
}

// One runner of a table row: its name and the work it times in a child.
struct TRunner {
  std::string Name;
  std::function<std::string(const std::string& target)> Work;
  bool BindsLibraries = true;
};

// Runs every runner `runs` times, alternating so that a busy spell on the machine hits all alike,
// and prints a line each; the ratio column is each runner's wall time over the first's.
int MeasureRow(const std::string& clip, const std::string& format, double seconds, int runs,
               const fs::path& media, const std::vector<TRunner>& runners) {
  const std::string libDir = Here() + "/lib";
  std::vector<std::vector<Measure>> all(runners.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t r = 0; r < runners.size(); ++r) {
      const fs::path target = media / (clip + "." + runners[r].Name + "." + format);
      fs::remove_all(target);
      all[r].push_back(InChild(
          [&] {
            if (!runners[r].BindsLibraries || libbind::BindLibrarySet(libDir, true)) return std::string();
            return libbind::LibrarySetError();
          },
          [&] { return runners[r].Work(target.string()); }));
      fs::remove_all(target);
    }
  }
  int failures = 0;
  double first = 0;
  for (size_t r = 0; r < runners.size(); ++r) {
    const Measure m = Median(all[r]);
    if (!m.Ok) ++failures;
    if (r == 0) first = m.Seconds;
    std::printf("%-28s %-4s %-10s %9.2f %9.2f %9.1f %10.1f %6.2f%s\n", clip.c_str(), format.c_str(),
                runners[r].Name.c_str(), m.Seconds, m.CpuSeconds, seconds / m.Seconds,
                m.PeakKiB / 1024.0, first > 0 ? m.Seconds / first : 0.0, m.Ok ? "" : "  FAILED");
  }
  std::fflush(stdout);
  return failures;
}

TRunner EngineRunner(const std::string& name, const std::string& source, const std::string& format,
                     const bench::TOptionList& options) {
  return {name, [=](const std::string& target) {
            return bench::ConvertWithEngine(Here() + "/lib", source, target, format, options);
          }};
}

TRunner FloorRunner(const std::string& source) {
  return {"floor", [=](const std::string& target) { return bench::ConvertFloor(source, target); }, false};
}

// The AVI conversion on one thread against the bare loop: the engine's own overhead.
int EngineAgainstFloor(const TSettings& settings, const fs::path& media) {
  PrintHeader(settings.Runs);
  int failures = 0;
  for (int seconds : settings.Lengths) {
    if (!MakeClips(media, "--long", seconds)) return 1;
    for (const std::string& clip : {qv::fixtures::long_mpeg4_aac(seconds), qv::fixtures::long_h263_aac(seconds)}) {
      const std::string source = (media / clip).string();
      failures += MeasureRow(fs::path(clip).stem().string(), "avi", seconds, settings.Runs, media,
                             {EngineRunner("engine", source, "avi", bench::OneThreadOptions()),
                              EngineRunner("verified", source, "avi", bench::VerifiedOptions()),
                              FloorRunner(source)});
    }
  }
  return failures;
}

// One file at a time, as the window converts: one thread against every core at work.
int OneFileThreaded(const TSettings& settings, const fs::path& media) {
  if (!MakeClips(media, "--long", settings.Cif) || !MakeClips(media, "--long-hd", settings.Hd)) return 1;
  PrintHeader(settings.Runs);
  int failures = 0;
  const std::pair<std::string, int> clips[] = {{qv::fixtures::long_mpeg4_aac(settings.Cif), settings.Cif},
                                               {qv::fixtures::long_h264_1080p(settings.Hd), settings.Hd}};
  for (const auto& [clip, seconds] : clips) {
    const std::string source = (media / clip).string();
    const std::string name = fs::path(clip).stem().string();
    failures += MeasureRow(name, "avi", seconds, settings.Runs, media,
                           {EngineRunner("one-thread", source, "avi", bench::OneThreadOptions()),
                            EngineRunner("threaded", source, "avi", bench::ThreadedOptions()),
                            FloorRunner(source)});
    failures += MeasureRow(name, "mp4", seconds, settings.Runs, media,
                           {EngineRunner("one-thread", source, "mp4", bench::OneThreadOptions()),
                            EngineRunner("threaded", source, "mp4", bench::ThreadedOptions())});
  }
  return failures;
}

// A batch two at a time through the command line: as today (one thread per task) and now (each
// task its share of the cores and its encoder thread).
int BatchTwoAtOnce(const TSettings& settings, const fs::path& media) {
  if (!MakeClips(media, "--long", settings.Cif)) return 1;
  const std::string clip = qv::fixtures::long_mpeg4_aac(settings.Cif);
  const fs::path batch = media / "batch";
  fs::remove_all(batch);
  fs::create_directories(batch);
  std::string files;
  for (int i = 0; i < settings.Files; ++i) {
    const fs::path copy = batch / ("clip" + std::to_string(i) + ".3gp");
    fs::create_hard_link(media / clip, copy);
    files += " '" + copy.string() + "'";
  }
  PrintHeader(settings.Runs);
  int failures = 0;
  const std::string name = std::to_string(settings.Files) + " x " + fs::path(clip).stem().string();
  for (const std::string format : {"avi", "mp4"}) {
    auto cli = [&](const std::string& runner, const std::string& extra) -> TRunner {
      return {runner,
              [=](const std::string& target) {
                fs::create_directories(target);
                const std::string command = Here() + "/quorvendale-cli convert -q -j 2 --format " + format +
                                            extra + " -o '" + target + "'" + files + " >/dev/null";
                return std::system(command.c_str()) == 0 ? std::string() : "convert failed: " + command;
              },
              false};
    };
    failures += MeasureRow(name, format, settings.Cif * settings.Files, settings.Runs, media,
                           {cli("one-thread", " --set codec_threads=1 --set encoder_thread=0"), cli("threaded", "")});
  }
  fs::remove_all(batch);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  // One conversion in this process, for profilers that do not follow forks well.
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--once") {
    const std::string runner = argv[2], format = argc == 6 ? argv[5] : "avi";
    const std::string lib = Here() + "/lib";
    std::string error = runner == "engine"     ? bench::ConvertWithEngine(lib, argv[3], argv[4], format,
                                                                          bench::OneThreadOptions())
                        : runner == "threaded" ? bench::ConvertWithEngine(lib, argv[3], argv[4], format,
                                                                          bench::ThreadedOptions())
                        : runner == "verified" ? bench::ConvertWithEngine(lib, argv[3], argv[4], format,
                                                                          bench::VerifiedOptions())
                        : runner == "floor"    ? bench::ConvertFloor(argv[3], argv[4])
                                               : "unknown runner " + runner;
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    return error.empty() ? 0 : 1;
  }
  TSettings settings;
  enum { kFloor, kThreads, kBatch } table = kFloor;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = i + 1 < argc;
    if (arg == "--threads") {
      table = kThreads;
    } else if (arg == "--batch") {
      table = kBatch;
    } else if (arg == "--runs" && valued) {
      settings.Runs = std::atoi(argv[++i]);
    } else if (arg == "--cif" && valued) {
      settings.Cif = std::atoi(argv[++i]);
    } else if (arg == "--hd" && valued) {
      settings.Hd = std::atoi(argv[++i]);
    } else if (arg == "--files" && valued) {
      settings.Files = std::atoi(argv[++i]);
    } else if (std::atoi(argv[i]) > 0) {
      settings.Lengths.push_back(std::atoi(argv[i]));
    } else {
      return Usage();
    }
  }
  if (settings.Runs < 1 || settings.Cif < 1 || settings.Hd < 1 || settings.Files < 1) return Usage();
  if (settings.Lengths.empty()) settings.Lengths = {60};

  const std::string libDir = Here() + "/lib";
  const Measure binding = InChild([] { return std::string(); }, [&] {
    return libbind::BindLibrarySet(libDir, true) ? std::string() : libbind::LibrarySetError();
  });
  if (!binding.Ok) return 1;
  std::printf(
      "engine's library binding (once per process, not in the engine's times): %.0f ms, "
      "peak %.1f MiB\n",
      binding.Seconds * 1000, binding.PeakKiB / 1024.0);
  const Measure idle = InChild([] { return std::string(); }, [] { return std::string(); });
  std::printf("child that does nothing: peak %.1f MiB\n", idle.PeakKiB / 1024.0);

  const fs::path media = fs::path(Here()).parent_path() / "bench-media";
  fs::create_directories(media);
  const int failures = table == kThreads ? OneFileThreaded(settings, media)
                       : table == kBatch ? BatchTwoAtOnce(settings, media)
                                         : EngineAgainstFloor(settings, media);
  return failures ? 1 : 0;
}
