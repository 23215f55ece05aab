// Opens the files and folders given to the job list on a thread of its own, so that adding a
// thousand files leaves the window responsive: folders are walked by the shared job rules, what is
// no media is left out, and each source's task is opened (the slow part) before the window takes it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AVProbe.h"
#include "JobRules.h"
#include "OrvAVConverter.h"

namespace app {

class TSourceLoader {
 public:
  struct TLoaded {
    component::jobrules::TSourceItem Item;
    std::unique_ptr<component::TFFmpeg> Task;  // null when its input was refused
    std::string Failure;                       // why, then
  };

  // `ready` is called on the loading thread when results wait to be taken (once until Take).
  // The tasks are the converter's, which must outlive the loader.
  TSourceLoader(component::TOrvAVConverter& converter, std::function<void()> ready);
  // Stops as Stop does.
  ~TSourceLoader();
  TSourceLoader(const TSourceLoader&) = delete;
  TSourceLoader& operator=(const TSourceLoader&) = delete;

  // Absolute names of files and folders, loaded after everything given before.
  void Add(std::vector<std::string> given);
  // The list's sources opened again for another run: one result each, in order, a task or why not.
  void Reopen(std::vector<component::jobrules::TSourceItem> items);
  // The results so far, in the order given, `most` at a time (`ready` comes again for the rest);
  // `idle` once everything given has been loaded and taken.
  std::vector<TLoaded> Take(size_t most, bool& idle);
  // Leaves what is still queued and waits for the file at hand; results not taken are freed.
  void Stop();

 private:
  void Run();
  // Hands a result over; none: the entry at hand is done.
  void Deliver(std::optional<TLoaded> loaded);

  component::TOrvAVConverter& Converter;
  std::function<void()> Ready;
  std::mutex Mutex;
  std::condition_variable Wake;
  // A file or folder to add, or a source of the list to open again.
  struct TEntry {
    std::string Given;
    std::optional<component::jobrules::TSourceItem> Again;
  };
  // False when stopped part-way.
  bool Load(const std::string& given, TAVProbe& probe);
  void LoadAgain(component::jobrules::TSourceItem item, TAVProbe& probe);
  // The source's conversion task, opened here: the slow part of adding a file.
  TLoaded OpenTask(component::jobrules::TSourceItem item);
  void Push(std::vector<TEntry> entries);

  std::deque<TEntry> Queue;
  std::vector<TLoaded> Results;
  bool Working = false, Signalled = false, Stopping = false;
  std::thread Thread;
};

}  // namespace app
