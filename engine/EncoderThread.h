// The video encoder of one output stream on a thread of its own: the loop hands it prepared
// pictures through a short queue, and the thread encodes them and writes their packets, so that
// reading, decoding and the sound path overlap the encoding.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "FFmpeg.h"

namespace engine {

class TEncoderThread {
 public:
  // Pictures waiting at most: enough to ride out a burst of sound packets or a slow picture,
  // few enough that memory stays that of a few pictures.
  static constexpr size_t Capacity = 4;

  TEncoderThread(TCustomFFmpeg& engine, TOutputFile& file, TOutputStreamState& ost);
  ~TEncoderThread();
  TEncoderThread(const TEncoderThread&) = delete;
  TEncoderThread& operator=(const TEncoderThread&) = delete;

  // Queues a picture ready for the encoder (its pts set); `firstOfCall` starts the pictures of
  // one call of the video path, whose last encoded size the statistics line shows. Waits while
  // the queue is full; a failure of the thread is raised here.
  void Encode(FramePtr frame, bool firstOfCall);
  // Queues the statistics line of the pictures queued since the last `firstOfCall`.
  void WriteStats(int32_t frameNumber, int64_t nextOutputPts);
  // Ends the thread once it has encoded everything queued; `drain` empties the encoder too (the
  // end of the input). Raises the thread's failure. Once only; later calls do nothing.
  void Finish(bool drain);
  // Drops what is queued and ends the thread at once (the run failed).
  void Abort();

 private:
  enum class TKind { Picture, Stats, End };
  struct TItem {
    TKind Kind = TKind::Picture;
    FramePtr Frame;
    bool FirstOfCall = false;
    int32_t FrameNumber = 0;
    int64_t NextOutputPts = 0;
    bool Drain = false;
  };
  void Put(TItem item);
  void Body();
  void Join();
  void RaiseFailure();

  TCustomFFmpeg& Engine;
  TOutputFile& File;
  TOutputStreamState& Ost;
  std::mutex Mutex;
  std::condition_variable NotEmpty, NotFull;
  std::deque<TItem> Queue;  // Mutex
  std::exception_ptr Failure;  // Mutex; set once, when the thread stopped on an error
  bool Ended = false;       // Mutex: the thread takes nothing more
  bool Aborted = false;     // Mutex
  bool Finished = false;    // loop's thread only
  int LastFrameSize = 0;    // encoder thread only
  std::thread Thread;
};

}  // namespace engine
