// Codec threads and the video encoder threads of a run.
#include "EncoderThread.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "MediaPaths.h"

namespace engine {

int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

TOutputStreamState::TOutputStreamState() = default;

TOutputStreamState::~TOutputStreamState() {
  EncoderThread.reset();
  if (PassLogFile) std::fclose(PassLogFile);
}

// ---- codec threads ----

int32_t TCustomFFmpeg::CodecThreadCount() const {
  if (CodecThreads < 0) return ThreadCount;
  return CodecThreads == 0 ? AvailableCores() : CodecThreads;
}

void TCustomFFmpeg::ApplyCodecThreads(AVCodecContext* context, const AVCodec* codec) const {
  if (!context || !codec || CodecThreads < 0) return;
  // Decoders thread by frames or slices and give the same pictures at the same times whatever
  // the count. Of the encoders only those with threads of their own (libx264) take a count: the
  // library's slice threading of the others changes their stream, and MS-MPEG4 refuses it.
  const bool threadedDecoder = lib::avcodec.av_codec_is_decoder(codec) &&
                               codec->type == AVMEDIA_TYPE_VIDEO &&
                               (codec->capabilities & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS));
  const bool threadedEncoder = lib::avcodec.av_codec_is_encoder(codec) &&
                               (codec->capabilities & AV_CODEC_CAP_OTHER_THREADS);
  if (threadedDecoder) context->thread_count = CodecThreadCount();
  // An encoder's frame threads wait on each other's rows, so with no more threads than cores some
  // core idles: half as many again keeps them busy (libx264 sizes its own automatic count so).
  if (threadedEncoder) context->thread_count = std::max(1, CodecThreadCount() * 3 / 2);
}

// ---- the run's encoder threads ----

void TCustomFFmpeg::StartEncoderThreads() {
  if (!PipelinedEncoding) return;
  for (const auto& owned : OutputStreamTable) {
    TOutputStreamState& ost = *owned;
    if (!ost.EncodingNeeded || !ost.Encoder || ost.Encoder->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    ost.EncoderThread = std::make_unique<TEncoderThread>(*this, OutputFiles[ost.FileIndex], ost);
  }
}

void TCustomFFmpeg::FinishEncoderThreads() {
  for (const auto& ost : OutputStreamTable)
    if (ost->EncoderThread) ost->EncoderThread->Finish(false);
}

void TCustomFFmpeg::AbortEncoderThreads() {
  for (const auto& ost : OutputStreamTable)
    if (ost && ost->EncoderThread) ost->EncoderThread->Abort();
}

bool TCustomFFmpeg::IsEncoderThread(uint32_t threadId) {
  std::lock_guard<std::mutex> guard(EncoderThreadIdsMutex);
  return std::find(EncoderThreadIds.begin(), EncoderThreadIds.end(), threadId) != EncoderThreadIds.end();
}

// ---- one encoder thread ----

// The thread inherits the priority of the task's thread that creates it.
TEncoderThread::TEncoderThread(TCustomFFmpeg& engine, TOutputFile& file, TOutputStreamState& ost)
    : Engine(engine), File(file), Ost(ost), Thread([this] { Body(); }) {}

TEncoderThread::~TEncoderThread() { Abort(); }

void TEncoderThread::Encode(FramePtr frame, bool firstOfCall) {
  TItem item;
  item.Frame = std::move(frame);
  item.FirstOfCall = firstOfCall;
  Put(std::move(item));
}

void TEncoderThread::WriteStats(int32_t frameNumber, int64_t nextOutputPts) {
  TItem item;
  item.Kind = TKind::Stats;
  item.FrameNumber = frameNumber;
  item.NextOutputPts = nextOutputPts;
  Put(std::move(item));
}

void TEncoderThread::Put(TItem item) {
  {
    std::unique_lock<std::mutex> lock(Mutex);
    NotFull.wait(lock, [this] { return Queue.size() < Capacity || Ended; });
    if (!Ended) {
      Queue.push_back(std::move(item));
      NotEmpty.notify_one();
      return;
    }
  }
  // The thread has stopped: on an error, which ends the run here, on the loop's thread.
  RaiseFailure();
}

void TEncoderThread::Finish(bool drain) {
  if (Finished) return;
  Finished = true;
  TItem end;
  end.Kind = TKind::End;
  end.Drain = drain;
  Put(std::move(end));
  Join();
  RaiseFailure();
}

void TEncoderThread::Abort() {
  std::deque<TItem> dropped;
  {
    std::lock_guard<std::mutex> guard(Mutex);
    Aborted = true;
    dropped.swap(Queue);
    NotEmpty.notify_one();
  }
  Finished = true;
  Join();
}

void TEncoderThread::Join() {
  if (Thread.joinable()) Thread.join();
}

void TEncoderThread::RaiseFailure() {
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> guard(Mutex);
    failure = Failure;
  }
  if (!failure) return;
  Join();
  std::rethrow_exception(failure);
}

void TEncoderThread::Body() {
  const auto id = static_cast<uint32_t>(::syscall(SYS_gettid));
  {
    std::lock_guard<std::mutex> guard(Engine.EncoderThreadIdsMutex);
    Engine.EncoderThreadIds.push_back(id);
  }
  for (;;) {
    TItem item;
    {
      std::unique_lock<std::mutex> lock(Mutex);
      NotEmpty.wait(lock, [this] { return Aborted || !Queue.empty(); });
      if (Aborted) break;
      item = std::move(Queue.front());
      Queue.pop_front();
      NotFull.notify_one();
    }
    try {
      if (item.Kind == TKind::Picture) {
        if (item.FirstOfCall) LastFrameSize = 0;
        const int written = media::EncodeAndWrite(Engine, File, Ost, item.Frame.get());
        if (written > 0) LastFrameSize = written;
      } else if (item.Kind == TKind::Stats) {
        if (LastFrameSize != 0) Engine.WriteVideoStatsAt(Ost, LastFrameSize, item.FrameNumber, item.NextOutputPts);
      } else {
        if (item.Drain) media::EncodeAndWrite(Engine, File, Ost, nullptr);
        break;
      }
    } catch (...) {
      std::lock_guard<std::mutex> guard(Mutex);
      Failure = std::current_exception();
      break;
    }
  }
  {
    std::lock_guard<std::mutex> guard(Engine.EncoderThreadIdsMutex);
    auto& ids = Engine.EncoderThreadIds;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }
  std::lock_guard<std::mutex> guard(Mutex);
  Ended = true;
  // What was queued behind a failure is never encoded.
  Queue.clear();
  NotFull.notify_all();
}

}  // namespace engine
