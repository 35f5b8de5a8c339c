// The stitching stage of the video export: each decoded dual-fisheye frame (packed BGR) becomes one
// panorama frame of the job's output size. Frames are queued and stitched on the stage's own
// thread, which then pushes each panorama into the stages behind it, so everything after this
// stage runs on that thread.
//
// Threads:
// - constructor and destructor: the thread that builds the chain (the main thread), which must
//   also create the off-screen surface (the render road's only);
// - Init: the main thread (the pipe's Prepare); it starts the stage's thread;
// - Filter: the worker of the queue in front;
// - Notify and Close: the file source's thread;
// - run (and everything it calls, including the next stage's Filter): the stage's own thread,
//   which also owns the OpenGL context.
// No exception leaves the stage's thread: a failure there sets the failed flag, marks the stream
// context failed, and from then on frames are refused and dropped and a flush returns at once.
// A 120 fps frame arrives as a panorama (the slow-motion stage stitched it): the render road draws
// it with the job's output model, the optical-flow road only scales it.
// A job rendered without optical flow that cannot get its OpenGL context or build its scenes, or
// a frame that cannot be drawn or read back, fails the stage with an "error;" line printed from
// its thread.
#pragma once

#include <QSize>
#include <QThread>
#include <QVector>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "GyroStabilizerWrapper.h"
#include "SeamlessBlender.h"
#include "capturemodel.h"
#include "media_filter.h"

class QOffscreenSurface;
class Sticker;

namespace orb3d {
class OffscreenRenderer;
class Renderable;
}  // namespace orb3d

namespace ksv {

class BlenderFilter : public MediaFilter<AVFramePtr, AVFramePtr>, public QThread {
 public:
  // cutStart and cutEnd are the job's cut in seconds; frames before cutStart are dropped (the end
  // is the file source's business).
  BlenderFilter(const CaptureModel& job, float cutStart, float cutEnd);
  ~BlenderFilter() override;

  bool Init(MediaContext* ctx) override;
  void Notify(MediaContext* ctx, const MediaNotify& notify) override;
  bool Filter(MediaContext* ctx, const AVFramePtr& frame) override;
  // The first call ends the thread (frames still queued are dropped) and closes the next stage.
  void Close(MediaContext* ctx) override;

  bool failed() const { return failed_; }
  // Whether the stage's thread could make its OpenGL context (known once the thread has started
  // its loop; only the render path asks for one).
  bool hasRenderingContext() const { return hasContext_; }

 protected:
  void run() override;

 private:
  AVFramePtr copyFrame(const AVFramePtr& frame) const;
  void initRenderingContext();
  // Stitches one frame and hands it on; false when the stage has failed on it.
  bool processFrame(const AVFramePtr& frame);
  bool stitchOpticalFlow(const AVFrame* in, float t, AVFrame* out);
  // A 120 fps frame arrives stitched (input width x width / 2): it only takes the output's size.
  bool scalePanorama(const AVFrame* in, AVFrame* out);
  static void copyRows(const cv::Mat& panorama, AVFrame* out);
  static void turnHalfRound(cv::Mat& panorama);
  // The render path's renderables, built once on the stage's thread with its context current;
  // false, with the "error;" line printed, when they cannot be built.
  bool buildRenderables();
  bool stitchRender(const AVFrame* in, float t, AVFrame* out);
  // A stereo model over a 120 fps panorama: the one eye drawn is copied into both halves.
  bool renderBothEyes(AVFrame* out);
  bool preStitched() const;
  bool eachEyeRendered() const;
  // The size the renderer draws: the output's, or one eye's.
  QSize renderSize() const;
  void releaseRenderables();
  void fail();

  CaptureModel job_;
  MediaContext* ctx_ = nullptr;
  std::unique_ptr<orb3d::OffscreenRenderer> renderer_;
  std::unique_ptr<QOffscreenSurface> surface_;
  SeamlessBlender blender_;
  GyroStabilizerWrapper gyro_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> hasContext_{false};
  // Set up once per stage, on its thread, before the first stitch.
  bool blenderReady_ = false;
  // The render path's objects: the stage's thread only.
  std::unique_ptr<orb3d::Renderable> panorama_;
  std::vector<std::unique_ptr<orb3d::Renderable>> chartletRenderables_;
  QVector<Sticker*> stickers_;
  bool renderReady_ = false;
  cv::Mat eye_;
  long long firstDts_ = 0;
  const int capacity_ = 10;
  std::deque<AVFramePtr> queue_;
  std::condition_variable taken_;
  std::condition_variable available_;
  std::mutex mutex_;
  float cutStart_;
};

}  // namespace ksv
