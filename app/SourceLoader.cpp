#include "SourceLoader.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "AVProbe.h"

namespace app {

TSourceLoader::TSourceLoader(component::TOrvAVConverter& converter, std::function<void()> ready)
    : Converter(converter), Ready(std::move(ready)) {}

TSourceLoader::~TSourceLoader() { Stop(); }

void TSourceLoader::Add(std::vector<std::string> given) {
  std::vector<TEntry> entries;
  for (std::string& name : given) entries.push_back({std::move(name), std::nullopt});
  Push(std::move(entries));
}

void TSourceLoader::Reopen(std::vector<component::jobrules::TSourceItem> items) {
  std::vector<TEntry> entries;
  for (auto& item : items) entries.push_back({{}, std::move(item)});
  Push(std::move(entries));
}

void TSourceLoader::Push(std::vector<TEntry> entries) {
  {
    std::lock_guard lock(Mutex);
    if (Stopping) return;
    for (TEntry& entry : entries) Queue.push_back(std::move(entry));
    Working = true;
    if (!Thread.joinable()) Thread = std::thread([this] { Run(); });
  }
  Wake.notify_one();
}

std::vector<TSourceLoader::TLoaded> TSourceLoader::Take(size_t most, bool& idle) {
  std::vector<TLoaded> taken;
  bool more = false;
  {
    std::lock_guard lock(Mutex);
    const size_t count = std::min(most, Results.size());
    taken.assign(std::make_move_iterator(Results.begin()), std::make_move_iterator(Results.begin() + count));
    Results.erase(Results.begin(), Results.begin() + count);
    more = !Results.empty();
    Signalled = more;
    idle = !Working && !more;
  }
  if (more) Ready();
  return taken;
}

void TSourceLoader::Stop() {
  {
    std::lock_guard lock(Mutex);
    Stopping = true;
    Queue.clear();
  }
  Wake.notify_one();
  if (Thread.joinable()) Thread.join();
  std::vector<TLoaded> left;
  {
    std::lock_guard lock(Mutex);
    left = std::move(Results);
    Results.clear();
    Working = false;
  }
}

void TSourceLoader::Deliver(std::optional<TLoaded> loaded) {
  bool signal = false;
  {
    std::lock_guard lock(Mutex);
    if (loaded) {
      Results.push_back(std::move(*loaded));
    } else {
      // The end of the queue: the window learns it even when the last entries held no media.
      Working = !Queue.empty();
      if (Working) return;
    }
    signal = !Signalled;
    Signalled = true;
  }
  if (signal) Ready();
}

void TSourceLoader::Run() {
  // The converter's own probe belongs to the window's thread.
  TAVProbe probe;
  for (;;) {
    TEntry entry;
    {
      std::unique_lock lock(Mutex);
      Wake.wait(lock, [this] { return Stopping || !Queue.empty(); });
      if (Stopping) return;
      entry = std::move(Queue.front());
      Queue.pop_front();
    }
    if (entry.Again)
      LoadAgain(std::move(*entry.Again), probe);
    else if (!Load(entry.Given, probe))
      return;  // stopped
    Deliver(std::nullopt);
  }
}

bool TSourceLoader::Load(const std::string& given, TAVProbe& probe) {
  try {
    for (component::jobrules::TSourceItem& item : component::jobrules::ExpandSources({given})) {
      {
        std::lock_guard lock(Mutex);
        if (Stopping) return false;
      }
      // What cannot be a source (no media, a folder's dead or looping link) is left out without a word.
      if (!item.Problem.empty() || !probe.OpenMedia(item.Source)) continue;
      probe.CloseMedia();
      Deliver(OpenTask(std::move(item)));
    }
  } catch (const std::exception&) {
    // Out of memory walking a folder: what was delivered stays, the rest of that entry is left out.
  }
  return true;
}

void TSourceLoader::LoadAgain(component::jobrules::TSourceItem item, TAVProbe& probe) {
  TLoaded loaded{std::move(item), nullptr, {}};
  // The file went away or changed since it was added: its row says so instead of keeping a stale
  // "Done".
  if (!probe.OpenMedia(loaded.Item.Source)) {
    loaded.Failure = probe.LastError();
    Deliver(std::move(loaded));
    return;
  }
  probe.CloseMedia();
  Deliver(OpenTask(std::move(loaded.Item)));
}

TSourceLoader::TLoaded TSourceLoader::OpenTask(component::jobrules::TSourceItem item) {
  component::TInputOptions record;
  component::ResetInputOptions(record);
  record.FileName = item.Source;
  TLoaded loaded{std::move(item), nullptr, {}};
  loaded.Task = Converter.OpenSourceTask(loaded.Item.Source, &record, loaded.Failure);
  return loaded;
}

}  // namespace app
