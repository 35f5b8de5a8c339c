// The slow-motion step of a 120 fps export: each frame is stitched as it is decoded, rotated by the
// camera's 120 fps motion, and the stream is retimed to the job's play rate: frames the output
// clock has fallen behind on are refilled with interpolated frames, frames it is ahead of are
// dropped, and every output frame is stamped on a fixed grid. Any other job's frames pass through.
//
// Threads: Init is called by the thread that prepares the pipe; Filter by the worker of the queue
// in front of this stage; Notify and Close by the file source's thread; Cancel may come from any
// thread. The first decoding timestamp that Notify stores is read by Filter only after the queue
// has handed over a frame queued after that notification, so the queue's locking orders the two.
// Everything else is touched by Filter alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "GyroStabilizerWrapper.h"
#include "SeamlessBlender.h"
#include "capturemodel.h"
#include "frame_util.h"
#include "interpolation.h"
#include "media_filter.h"

namespace ksv {

// Output frames per second of a 120 fps recording at each play rate. Looked up by exact text.
extern const std::map<std::string, int> playRateMap;

class PreBlendFilter : public MediaFilter<AVFramePtr, AVFramePtr> {
 public:
  // "No frame has come yet" in the records' first timestamps.
  static constexpr std::int64_t kNoFrame = -2147483648LL;

  struct VideoInfo {
    cv::Mat currentImage;
    cv::Mat previousImage;
    int count = 0;
    std::int64_t firstPts = kNoFrame;
  };

  struct AudioInfo {
    int count = 0;
    std::int64_t firstPts = kNoFrame;
  };

  // cutStart: the job's cutFrom in seconds, as the exporter passes it.
  PreBlendFilter(const CaptureModel& job, float cutStart);

  bool Init(MediaContext* ctx) override;
  void Notify(MediaContext* ctx, const MediaNotify& notify) override;
  bool Filter(MediaContext* ctx, const AVFramePtr& frame) override;
  void Close(MediaContext* ctx) override;

  // The retiming decision for one frame: 0 pass out, 1 out is a new interpolated (or silent) frame
  // and the same frame is to be offered again, -1 drop.
  int handleVideoFrame(const AVFramePtr& frame, AVFramePtr& out);
  int handleAudioFrame(const AVFramePtr& frame, AVFramePtr& out);
  // Stamps the frame with the next time of the output grid, which counts from the first frame the
  // retiming accepted.
  void calculateFramePts(const AVFramePtr& frame);
  // A new frame of the stitched size (input width x input width / 2) with the frame's format and
  // properties; empty when it cannot be allocated.
  AVFramePtr copyFrame(const AVFramePtr& frame) const;
  // A copy of the frame's first plane as an 8-bit three-channel image.
  static cv::Mat avFrameToCVMat(const AVFramePtr& frame);

  int emittedCount() const { return emitted_; }

 private:
  bool is120fps() const { return job_.input.subType == CaptureModel::fps120; }
  bool filter120fps(MediaContext* ctx, const AVFramePtr& frame);
  // The extra midpoint frame of play rate "0.125"; false when the next stage refused it.
  bool sendExtraFrame(MediaContext* ctx, const AVFramePtr& out);
  bool sendStamped(MediaContext* ctx, const AVFramePtr& out);
  AVFramePtr frameWithImage(const AVFramePtr& like, const cv::Mat& image) const;

  CaptureModel job_;
  SeamlessBlender blender_{0};
  GyroStabilizerWrapper gyro_;
  float baseTime_ = 0;
  std::int64_t firstDts_ = 0;
  float cutStart_ = 0;
  int emitted_ = 0;
  float frameDuration_ = 0;  // ms
  AVRational timeBase_{1, 1000};
  std::shared_ptr<VideoInfo> video_;
  std::shared_ptr<AudioInfo> audio_;
  // The play rate as the timestamps count it ("0.125" counts as "0.25": two frames per input frame
  // on a 30 fps grid), and as the clocks compare it (the text read as a number).
  float gridRate_ = 1;
  float clockRate_ = 1;
  bool playRateKnown_ = false;
  FrameInterpolationBuffers interpolation_;
};

}  // namespace ksv
