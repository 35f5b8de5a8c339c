// Runs one video job from start to end: recalibrates the offset when asked, probes the input,
// builds the export pipe (decode, conversion to BGR, queue, pre-blend, queue, stitching stage,
// conversion to YUV, H.264 encode, progress, MP4 sink; audio straight to the sink), runs it and
// waits for its outcome. The MP4 is written under a temporary name beside the output path and
// renamed into place only when the run ended with at least one video frame written.
//
// Threads: every method is called on the main thread. The pipe's callbacks run on the pipe's
// dispatcher thread and only report the outcome to the waiting main thread.
#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "OffsetUtils.h"
#include "capturemodel.h"
#include "mdxmessage.h"
#include "media_pipe.h"
#include "outputfile.h"

namespace ksv {

class VideoUtils;
class MuxSink;

// The one outcome of a pipe run: the first report wins, later ones are ignored, and wait returns
// exactly when a report has been made, whether it came before or during the wait.
class RunOutcome {
 public:
  enum Outcome { kNone = 0, kEnded = 1, kCanceled = 2, kFailed = 3 };
  // Any thread.
  void report(Outcome outcome);
  // The waiting thread; returns the reported outcome.
  Outcome wait();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  Outcome outcome_ = kNone;
};

class VideoExporter : public QObject {
  Q_OBJECT
 public:
  // initExporter results.
  enum { kProbeFailed = 3, kZeroDuration = 4, kEmptyCut = 5, kPrepareFailed = 6, kOutputNotWritable = 8 };
  // start's result when the run did not end normally (a stage failed, it was canceled, or no video
  // frame came out of the cut): no output file is left.
  static constexpr int kRunFailed = 10;

  explicit VideoExporter(const CaptureModel& job);
  ~VideoExporter() override;

  int initExporter();
  // Runs the prepared pipe; 0 when it ended with its output written, else kRunFailed.
  int start();
  int startExporter();
  uint64_t calculateFrames(VideoUtils& probe, double seconds) const;

  const CaptureModel& job() const { return job_; }

 public slots:
  void cancelExporter();
  void onExportingError(MDXMessage::Error code);
  void calibrateOffset();

 private:
  int64_t startTime_ = 0;
  CaptureModel job_;
  std::shared_ptr<MediaPipe> pipe_;
  std::shared_ptr<MuxSink> sink_;
  // Where the sink writes until a run that ended well renames it into place.
  std::unique_ptr<OutputFile> output_;
  OffsetUtils offsetUtils_;
};

}  // namespace ksv
