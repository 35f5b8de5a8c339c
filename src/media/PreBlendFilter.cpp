/*
 * Stitches each decoded 120 fps frame with a rotation predicted from the gyro samples at its time,
 * then retimes the stream to the job's play rate. filter120fps compares each stitched frame's
 * time, scaled by the play rate, with the count of frames already accepted. It sends interpolated
 * frames until the output clock catches up, then passes the frame or drops it. Every frame sent
 * goes through sendStamped, which puts it on a fixed output grid counted by emitted_. Other jobs'
 * frames pass straight to the next stage.
 */
#include "PreBlendFilter.h"

#include <QString>
#include <cstring>
#include <exception>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "llog.h"

namespace ksv {

// Play rate text to output frames per second, for example "0.5" gives 60; callers look up the
// exact text.
const std::map<std::string, int> playRateMap = {{"1", 120}, {"0.5", 60}, {"0.25", 30}, {"0.125", 15}};

namespace {

// Timestamps are compared in whole milliseconds, so sub-millisecond parts are truncated, for
// example 8.33 ms becomes 8.
constexpr AVRational kMs{1, 1000};
// A gap in the input is refilled one midpoint frame at a time; a gap of more than this many output
// frames is a damaged timestamp, not a dropped frame, and would otherwise be filled without end.
constexpr int kMaxFramesPerGap = 1000;

// A frame counts as video by having a picture size and as audio by having channels, a rate and
// samples; a frame with neither makes the retiming loop fail.
bool isVideo(const AVFrame* f) { return f->width >= 1 && f->height >= 1; }
bool isAudio(const AVFrame* f) {
  return f->ch_layout.nb_channels >= 1 && f->sample_rate >= 1 && f->nb_samples >= 1;
}

void silence(AVFrame* f) {
  av_samples_set_silence(f->extended_data, 0, f->nb_samples, f->ch_layout.nb_channels,
                         static_cast<AVSampleFormat>(f->format));
}

// Copies row by row because the frame's rows may be padded past cols × 3 bytes; the caller must
// make the sizes match.
void copyImageInto(const cv::Mat& image, AVFrame* f) {
  const size_t rowBytes = static_cast<size_t>(image.cols) * 3;
  for (int y = 0; y < image.rows; ++y) {
    std::memcpy(f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], image.ptr(y), rowBytes);
  }
}

}  // namespace

// The per-frame duration is 1000 / fps ms, for example "0.5" gives 16.67 ms; "1.0" takes 8.33 ms.
// At "0.5" a 120 fps input frame advances the clock by 8.33 / 0.5 = 16.67 ms, so one output per
// input.
PreBlendFilter::PreBlendFilter(const CaptureModel& job, float cutStart) : job_(job), cutStart_(cutStart) {
  if (!is120fps()) return;
  video_ = std::make_shared<VideoInfo>();
  audio_ = std::make_shared<AudioInfo>();
  const std::string text = job_.output.playRate.toStdString();
  // "1.0" is what the job parser fills in when a job names no play rate.
  const std::string key = text == "1.0" ? "1" : text;
  const auto it = playRateMap.find(key);
  playRateKnown_ = it != playRateMap.end();
  frameDuration_ =
      it != playRateMap.end() && text != "1.0" ? static_cast<float>(1000.0 / it->second) : 8.333333f;
  clockRate_ = job_.output.playRate.toFloat();
  // "0.125" stamps on the 30 fps grid, because sendExtraFrame adds a midpoint frame for each input
  // frame.
  gridRate_ = clockRate_ == 0.125f ? 0.25f : clockRate_;
}

bool PreBlendFilter::Init(MediaContext* ctx) {
  if (is120fps()) {
    if (!playRateKnown_) {
      LLOG(LOG_ERROR) << "PreBlendFilter: play rate \"" << job_.output.playRate.toStdString()
                      << "\" is not one of 1, 0.5, 0.25, 0.125.";
      return false;
    }
    if (ctx == nullptr || ctx->input_stream == nullptr) return false;
    timeBase_ = ctx->input_stream->time_base;
    gyro_.getGyroData(job_);
    const int width = job_.input.width;
    blender_.init(job_.model.offset.toUtf8().toStdString(), width, job_.input.height, width, width / 2);
    // The stitched panorama is width × width / 2, so the stream's stated height is changed before
    // the later stages prepare.
    if (ctx->output_stream.codecpar) ctx->output_stream.codecpar->height = width / 2;
    // The stages behind this one (the encoder's rate control, the file's stated rate) see the
    // retimed stream's rate, not the recording's 120.
    const auto grid = playRateMap.find(QString::number(gridRate_, 'g', 6).toStdString());
    if (grid != playRateMap.end()) ctx->output_frame_rate = AVRational{grid->second, 1};
  }
  return next_filter_->Init(ctx);
}

void PreBlendFilter::Notify(MediaContext* ctx, const MediaNotify& notify) {
  if (notify.type == kMediaNotifyFirstVideoDts) firstDts_ = any_cast<long long>(notify.data);
  next_filter_->Notify(ctx, notify);
}

void PreBlendFilter::Close(MediaContext* ctx) { next_filter_->Close(ctx); }

bool PreBlendFilter::Filter(MediaContext* ctx, const AVFramePtr& frame) {
  if (!is120fps()) return next_filter_->Filter(ctx, frame);
  // This runs on a queue's worker: nothing may leave it as an exception.
  try {
    return filter120fps(ctx, frame);
  } catch (const std::exception& e) {
    LLOG(LOG_ERROR) << "PreBlendFilter: " << e.what();
  } catch (...) {
    LLOG(LOG_ERROR) << "PreBlendFilter: unknown exception.";
  }
  return false;
}

bool PreBlendFilter::filter120fps(MediaContext* ctx, const AVFramePtr& frame) {
  if (!frame) return false;
  // The first decoding time is added so t lies on the same clock as the cut start.
  baseTime_ = static_cast<float>(av_rescale_q(firstDts_, timeBase_, kMs)) * 0.001f;
  const float t = static_cast<float>(av_rescale_q(frame->pts, timeBase_, kMs)) * 0.001f + baseTime_;
  // Frames before the cut are dropped here; the frame at the cut start is the cut's first frame
  // (with a cut from 0 that is the recording's first frame).
  if (t < cutStart_) return true;

  const int width = job_.input.width;
  if (frame->format != AV_PIX_FMT_BGR24 || frame->width != width || frame->height != job_.input.height ||
      frame->data[0] == nullptr) {
    LLOG(LOG_ERROR) << "PreBlendFilter: a " << frame->width << " x " << frame->height << " frame of format "
                    << frame->format << " is not the " << width << " x " << job_.input.height
                    << " BGR input.";
    return false;
  }
  // Without gyro samples the blender keeps its default rotation.
  if (!gyro_.samples.empty()) blender_.setRotation(gyro_.get120fpsPredictDataMat3x3(static_cast<double>(t)));
  const cv::Mat view(frame->height, frame->width, CV_8UC3, frame->data[0],
                     static_cast<size_t>(frame->linesize[0]));
  const cv::Mat stitched = blender_.blendFrame(view);
  // The stitch must be width × width / 2, the size copyFrame allocates, or frameWithImage would
  // refuse it.
  if (stitched.empty() || stitched.cols != width || stitched.rows != width / 2) {
    LLOG(LOG_ERROR) << "PreBlendFilter: the stitcher gave no frame.";
    return false;
  }
  AVFramePtr cur = frameWithImage(frame, stitched);
  if (!cur) return false;

  // A frame may first produce interpolated frames (case 1); after each one the same stitched frame
  // is offered again until it is passed or dropped.
  for (int made = 0;; ++made) {
    AVFramePtr out;
    int m = -2;
    if (isVideo(cur.get())) {
      m = handleVideoFrame(cur, out);
    } else if (isAudio(cur.get())) {
      m = handleAudioFrame(cur, out);
    }
    switch (m) {
      case 0:
        // The first accepted frame has no previous image, so it gets no extra midpoint.
        if (out->pts != video_->firstPts && !sendExtraFrame(ctx, out)) return false;
        return sendStamped(ctx, out);
      case 1:
        if (!sendExtraFrame(ctx, out) || !sendStamped(ctx, out)) return false;
        if (ctx->canceled) return false;
        // This fails after the 1001st filler, when made reaches 1000.
        if (made >= kMaxFramesPerGap) {
          LLOG(LOG_ERROR) << "PreBlendFilter: a gap of more than " << kMaxFramesPerGap
                          << " frames before the frame at " << t << " s; the timestamps are damaged.";
          return false;
        }
        break;
      case -1:
        // A dropped frame is not a failure.
        return true;
      default:
        return false;
    }
  }
}

// Stamping happens at send time, so emitted_ counts extra midpoint frames as well.
bool PreBlendFilter::sendStamped(MediaContext* ctx, const AVFramePtr& out) {
  calculateFramePts(out);
  return next_filter_->Filter(ctx, out);
}

bool PreBlendFilter::sendExtraFrame(MediaContext* ctx, const AVFramePtr& out) {
  // The midpoint is taken between the previous and current images that handleVideoFrame just
  // stored, and it is sent before the frame itself.
  if (job_.output.playRate != QStringLiteral("0.125")) return true;
  cv::Mat image;
  frameInterpolation(video_->previousImage, video_->currentImage, 0.5, image, interpolation_);
  if (image.empty()) return false;
  AVFramePtr extra = frameWithImage(out, image);
  return extra && sendStamped(ctx, extra);
}

// Refuses a mismatched size or type, so copyImageInto never writes past the frame's buffer.
AVFramePtr PreBlendFilter::frameWithImage(const AVFramePtr& like, const cv::Mat& image) const {
  AVFramePtr f = copyFrame(like);
  if (!f || f->format != AV_PIX_FMT_BGR24 || image.cols != f->width || image.rows != f->height ||
      image.type() != CV_8UC3) {
    return nullptr;
  }
  copyImageInto(image, f.get());
  return f;
}

int PreBlendFilter::handleVideoFrame(const AVFramePtr& frame, AVFramePtr& out) {
  VideoInfo& r = *video_;
  if (r.firstPts == kNoFrame) {
    r.firstPts = frame->pts;
    r.count = 1;
    r.currentImage = avFrameToCVMat(frame);
    out = frame;
    return 0;
  }
  // Example at "1.0": with count 10, expected is 83.3 ms. A frame at 100 ms gives e = 16.7 > 8.33,
  // so a midpoint is made and count becomes 11. Offered again, e = 8.3, so the frame passes.
  const float expected = static_cast<float>(r.count) * frameDuration_;
  const int64_t actual = av_rescale_q(frame->pts - r.firstPts, timeBase_, kMs);
  const double e = static_cast<double>(actual) / clockRate_ - expected;
  // Known before the first midpoint is made: filling such a gap would only end in the same failure.
  if (e > frameDuration_ * (kMaxFramesPerGap + 1)) {
    LLOG(LOG_ERROR) << "PreBlendFilter: a gap of more than " << kMaxFramesPerGap << " frames before the frame at "
                    << actual << " ms; the timestamps are damaged.";
    return -2;
  }
  if (e > frameDuration_) {
    r.previousImage = r.currentImage;
    r.currentImage = avFrameToCVMat(frame);
    cv::Mat image;
    frameInterpolation(r.previousImage, r.currentImage, 0.5, image, interpolation_);
    AVFramePtr f = image.empty() ? nullptr : copyFrame(frame);
    if (!f) return -2;
    copyImageInto(image, f.get());
    // The next filler interpolates from this midpoint, which moves the images toward the new frame
    // step by step.
    r.currentImage = image;
    r.count += 1;
    out = f;
    return 1;
  }
  // The frame is early for the grid; it is dropped, and count and images stay unchanged.
  if (e < -frameDuration_) return -1;
  r.previousImage = r.currentImage;
  r.currentImage = avFrameToCVMat(frame);
  r.count += 1;
  out = frame;
  return 0;
}

int PreBlendFilter::handleAudioFrame(const AVFramePtr& frame, AVFramePtr& out) {
  AudioInfo& a = *audio_;
  // Sound is kept only at "1.0"; at any other rate the frames are silenced, and gaps are filled
  // with silent frames.
  const bool keepSound = job_.output.playRate == QStringLiteral("1.0");
  if (a.firstPts == kNoFrame) {
    a.firstPts = frame->pts;
    a.count += 1;
    if (!keepSound) silence(frame.get());
    out = frame;
    return 0;
  }
  const double duration = frame->nb_samples * 1000.0 / frame->sample_rate;
  const double expected = a.count * duration;
  const int64_t actual = av_rescale_q(frame->pts - a.firstPts, timeBase_, kMs);
  const double e = static_cast<double>(actual) / clockRate_ * 2 - expected;
  if (e > duration) {
    AVFramePtr f = NewAudioFrame(frame->ch_layout, frame->sample_rate, frame->nb_samples,
                                 static_cast<AVSampleFormat>(frame->format));
    if (!f) return -2;
    silence(f.get());
    a.count += 1;
    out = f;
    return 1;
  }
  if (e < -duration) return -1;
  if (!keepSound) silence(frame.get());
  a.count += 1;
  out = frame;
  return 0;
}

// emitted_ is incremented first, so the first frame is stamped one grid step after the origin.
// Example at 60 fps: the third frame sent is stamped origin + 50 ms.
void PreBlendFilter::calculateFramePts(const AVFramePtr& frame) {
  emitted_ += 1;
  AVFrame* f = frame.get();
  if (isVideo(f)) {
    const auto it = playRateMap.find(QString::number(gridRate_, 'g', 6).toStdString());
    // The rate was checked when the stage was set up; an unknown one never gets here.
    const int fps = it == playRateMap.end() ? 120 : it->second;
    const auto ms = static_cast<int64_t>(1000.0 / fps * emitted_);
    // The grid starts at the cut's first frame, not at the first packet read: the reading (and
    // the copied audio) begins at the key frame before the cut, and the two stay in step only
    // when both count from there.
    const int64_t origin = video_ && video_->firstPts != kNoFrame ? video_->firstPts : 0;
    f->pts = origin + av_rescale_q(ms, kMs, timeBase_);
  } else if (isAudio(f)) {
    const double duration = f->nb_samples * 1000.0 / f->sample_rate;
    f->pts = av_rescale_q(static_cast<int64_t>(emitted_ * duration), kMs, timeBase_);
  }
}

// The size comes from the job's stitched size, not from the source frame. Buffers are 32-byte
// aligned, so linesize may exceed width × 3. Copying the properties carries over the pts that the
// retiming reads.
AVFramePtr PreBlendFilter::copyFrame(const AVFramePtr& frame) const {
  AVFrame* f = av_frame_alloc();
  if (f == nullptr) return nullptr;
  AVFramePtr copy(f, [](AVFrame* p) { av_frame_free(&p); });
  f->format = frame->format;
  f->width = job_.input.width;
  f->height = job_.input.width / 2;
  f->nb_samples = frame->nb_samples;
  if (av_channel_layout_copy(&f->ch_layout, &frame->ch_layout) < 0 || av_frame_get_buffer(f, 32) < 0 ||
      av_frame_copy_props(f, frame.get()) < 0) {
    return nullptr;
  }
  return copy;
}

// Expects packed three-byte pixels in the first plane. The row padding is dropped, and the image
// owns its data, so it outlives the frame.
cv::Mat PreBlendFilter::avFrameToCVMat(const AVFramePtr& frame) {
  cv::Mat image(frame->height, frame->width, CV_8UC3);
  const size_t rowBytes = static_cast<size_t>(frame->width) * 3;
  for (int y = 0; y < frame->height; ++y) {
    std::memcpy(image.ptr(y), frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], rowBytes);
  }
  return image;
}

}  // namespace ksv
