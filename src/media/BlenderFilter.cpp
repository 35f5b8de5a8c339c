#include "BlenderFilter.h"

#include <QDebug>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QString>
#include <algorithm>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "chartletrenderable.h"
#include "frame_util.h"
#include "llog.h"
#include "mdxmessage.h"
#include "offscreenrenderer.h"
#include "panoramarenderable.h"
#include "panoramatransformable.h"
#include "scene.h"
#include "shader_error.h"

namespace ksv {

BlenderFilter::BlenderFilter(const CaptureModel& job, float cutStart, float cutEnd)
    : job_(job), blender_(0), cutStart_(cutStart) {
  // Only the render road draws. A surface is a platform resource: the optical-flow roads, which
  // stitch on the CPU, make none, so they run whatever the platform can or cannot give.
  if (job_.output.useOpticalFlow) return;
  surface_ = std::make_unique<QOffscreenSurface>();
  surface_->create();
}

BlenderFilter::~BlenderFilter() {
  // A stage whose Init ran but that was never closed still ends its thread before going.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  available_.notify_all();
  wait();
  // Taken after the thread's last hold of it (see run): what the thread did comes before the
  // members go, in a way the thread checker sees too (QThread::wait synchronises inside Qt).
  std::lock_guard<std::mutex> lock(mutex_);
}

bool BlenderFilter::Init(MediaContext* ctx) {
  if (!next_filter_->Init(ctx)) return false;
  if (job_.output.applyStabilizer) {
    gyro_.getGyroData(job_);
    // The job still runs, as the camera recorded it; the caller learns why it did not hold still.
    if (gyro_.samples.empty()) {
      qWarning().noquote() << "applyStabilizer is set, but the input has no motion trailer with samples: the "
                              "video runs unstabilised:"
                           << job_.input.path;
    }
  }
  closed_ = false;
  failed_ = false;
  ctx_ = ctx;
  start(QThread::InheritPriority);
  return true;
}

bool BlenderFilter::Filter(MediaContext*, const AVFramePtr& frame) {
  if (failed_) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  taken_.wait(lock, [this] {
    return capacity_ <= 0 || static_cast<int>(queue_.size()) < capacity_ || closed_ || failed_;
  });
  if (closed_ || failed_) return false;
  queue_.push_back(frame);
  available_.notify_one();
  return true;
}

void BlenderFilter::Notify(MediaContext* ctx, const MediaNotify& notify) {
  if (notify.type == kMediaNotifyFirstVideoDts) firstDts_ = any_cast<long long>(notify.data);
  if (notify.type == kMediaNotifyFlush) {
    // The thread holds the mutex while it is inside the next stage, so once this wait is over the
    // flush below cannot meet it there.
    std::unique_lock<std::mutex> lock(mutex_);
    taken_.wait(lock, [this] { return queue_.empty() || failed_ || closed_; });
  }
  next_filter_->Notify(ctx, notify);
}

void BlenderFilter::Close(MediaContext* ctx) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  available_.notify_all();
  taken_.notify_all();
  wait();
  next_filter_->Close(ctx);
}

void BlenderFilter::fail() {
  failed_ = true;
  if (ctx_) {
    if (ctx_->error_code < 0) ctx_->error_code = kMediaErrorEncode;
    // Also a failure when no further frame comes to be refused: the source ends as failed.
    ctx_->failed = true;
  }
}

bool BlenderFilter::preStitched() const { return job_.input.subType == CaptureModel::fps120; }

bool BlenderFilter::eachEyeRendered() const {
  return preStitched() &&
         (job_.model.type == CaptureModel::stereo_tb || job_.model.type == CaptureModel::stereo_sbs);
}

QSize BlenderFilter::renderSize() const {
  const int w = job_.output.width;
  const int h = job_.output.height;
  if (!eachEyeRendered()) return QSize(w, h);
  return job_.model.type == CaptureModel::stereo_tb ? QSize(w, h / 2) : QSize(w / 2, h);
}

void BlenderFilter::initRenderingContext() {
  try {
    const QSize size = renderSize();
    renderer_ = std::make_unique<orb3d::OffscreenRenderer>(surface_.get(), size.width(), size.height());
    hasContext_ = renderer_->create();
  } catch (const std::exception& e) {
    LLOG(LOG_ERROR) << "rendering context: " << e.what();
    hasContext_ = false;
  }
  if (!hasContext_) {
    LLOG(LOG_WARNING) << "no OpenGL context on the stitching thread";
    renderer_.reset();
    printErrorLine(kRenderFailed, "no OpenGL context or framebuffer for rendering on the stitching thread");
    fail();
    return;
  }
  renderReady_ = buildRenderables();
  if (!renderReady_) fail();
}

bool BlenderFilter::buildRenderables() {
  // The offset the optical-flow road would refuse draws black or turned frames here.
  std::string why;
  if (readsLensCircles(job_) &&
      !SeamlessBlender::offsetUsable(job_.model.offset.toUtf8().toStdString(), &why)) {
    printErrorLine(kStitchRefused,
                   QString("the stitcher refused offset \"%1\": %2")
                       .arg(printable(job_.model.offset, kQuotedLimit), QString::fromStdString(why)));
    return false;
  }
  try {
    // A 120 fps frame is a panorama already: it is drawn as one (no second fisheye stitch), and a
    // stereo model, which has no second viewpoint to draw from, gets that panorama for each eye.
    CaptureModel model = job_;
    if (preStitched()) {
      model.model.needStitch = false;
      if (eachEyeRendered()) {
        model.model.type = CaptureModel::plane;
        const QSize eye = renderSize();
        model.output.width = eye.width();
        model.output.height = eye.height();
        eye_ = cv::Mat(eye.height(), eye.width(), CV_8UC3);
      }
    }
    panorama_.reset(PanoramaRenderableFactory().createFromCaptureModel(model));
    const orb3d::Viewport view = renderer_->viewport();
    panorama_->setViewport(orb3d::Viewport(0, 0, view.width, view.height));
    renderer_->addRenderable(panorama_.get());
    chartletRenderables_ = createChartletRenderables(job_, stickers_);
    for (auto& r : chartletRenderables_) renderer_->addRenderable(r.get());
    for (Sticker* sticker : stickers_) {
      if (sticker->textureRefused()) {
        printErrorLine(kRenderFailed, "the chartlet picture " +
                                          printable(sticker->chartlet().source, kQuotedLimit) +
                                          " could not be uploaded as a texture");
        return false;
      }
    }
    return true;
  } catch (const orb3d::shader_error& e) {
    LLOG(LOG_ERROR) << "shader runtime error: " << e.what();
    printErrorLine(kShaderFailure, QString("shader runtime error: %1 file name: %2 line: %3")
                                       .arg(e.what())
                                       .arg(QString::fromStdString(e.get_file()))
                                       .arg(e.get_line()));
  } catch (const std::exception& e) {
    LLOG(LOG_ERROR) << "render set-up failed: " << e.what();
    printErrorLine(kRenderFailed, QString("the render set-up failed: ") + e.what());
  }
  return false;
}

void BlenderFilter::releaseRenderables() {
  // Scenes and render targets free OpenGL objects of the stage's context.
  if (renderer_ && renderer_->context()) renderer_->context()->makeCurrent(surface_.get());
  for (auto& r : chartletRenderables_)
    if (renderer_) renderer_->removeRenderable(r.get());
  if (renderer_ && panorama_) renderer_->removeRenderable(panorama_.get());
  stickers_.clear();
  chartletRenderables_.clear();
  panorama_.reset();
}

void BlenderFilter::run() {
  // The optical-flow roads stitch on the CPU: asking for a context they never use would only fill
  // the log of a machine without a display with critical lines that name no fault of the run.
  if (!job_.output.useOpticalFlow) initRenderingContext();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    available_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (closed_) break;
    // The frame stays queued (alive) until it is done with; the mutex is held meanwhile, so a
    // producer or a flush waits while a frame is stitched.
    const AVFramePtr frame = queue_.front();
    if (!failed_ && !processFrame(frame)) fail();
    queue_.pop_front();
    taken_.notify_all();
  }
  queue_.clear();
  lock.unlock();
  // The context was made current here; it goes here too.
  releaseRenderables();
  renderer_.reset();
  // The last hold: the destructor takes the lock after this.
  std::lock_guard<std::mutex> done(mutex_);
}

AVFramePtr BlenderFilter::copyFrame(const AVFramePtr& frame) const {
  AVFramePtr out =
      NewAVFrame(job_.output.width, job_.output.height, static_cast<AVPixelFormat>(frame->format), 32);
  if (!out || av_frame_copy_props(out.get(), frame.get()) < 0) return AVFramePtr();
  return out;
}

bool BlenderFilter::processFrame(const AVFramePtr& frame) {
  try {
    const AVRational ms{1, 1000};
    const AVRational base = ctx_->input_stream->time_base;
    const float t = static_cast<float>(av_rescale_q(frame->pts, base, ms) * 0.001 +
                                       av_rescale_q(firstDts_, base, ms) * 0.001);
    // A 120 fps frame was cut, rotated and stitched by the slow-motion stage, and its timestamp is
    // on the retimed grid, no longer a time of the recording: testing it against the cut again
    // would drop the cut's first frames.
    if (!preStitched() && t < cutStart_) return true;
    const int inHeight = preStitched() ? job_.input.width / 2 : job_.input.height;
    if (frame->format != AV_PIX_FMT_BGR24 || frame->width != job_.input.width || frame->height != inHeight) {
      LLOG(LOG_ERROR) << "stitching stage got a frame of " << frame->width << " x " << frame->height
                      << " format " << frame->format;
      return false;
    }
    AVFramePtr out = copyFrame(frame);
    if (!out) return false;
    // The render road draws a 120 fps panorama with the job's output model like any other
    // source; the optical-flow road has nothing to stitch in it and only takes the output's size.
    const bool made = !job_.output.useOpticalFlow ? stitchRender(frame.get(), t, out.get())
                      : preStitched()             ? scalePanorama(frame.get(), out.get())
                                                  : stitchOpticalFlow(frame.get(), t, out.get());
    if (!made) return false;
    return next_filter_->Filter(ctx_, out);
  } catch (const std::exception& e) {
    LLOG(LOG_ERROR) << "stitching failed: " << e.what();
  } catch (...) {
    LLOG(LOG_ERROR) << "stitching failed";
  }
  return false;
}

bool BlenderFilter::scalePanorama(const AVFrame* in, AVFrame* out) {
  const cv::Mat picture(in->height, in->width, CV_8UC3, in->data[0], static_cast<size_t>(in->linesize[0]));
  cv::Mat panorama;
  if (picture.cols == out->width && picture.rows == out->height) {
    panorama = picture.clone();
  } else {
    cv::resize(picture, panorama, cv::Size(out->width, out->height), 0, 0,
               out->width < picture.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  if (job_.model.upsidedown) turnHalfRound(panorama);
  copyRows(panorama, out);
  return true;
}

// A camera hung upside down is rolled half round about its looking direction, the panorama's
// centre: turning the panorama half round about its centre (both axes flipped) undoes that, as the
// render road's half roll and the photo job's do. Flipping the rows alone would mirror the world.
void BlenderFilter::turnHalfRound(cv::Mat& panorama) { cv::flip(panorama, panorama, -1); }

void BlenderFilter::copyRows(const cv::Mat& panorama, AVFrame* out) {
  const size_t row = static_cast<size_t>(out->width) * 3;
  for (int y = 0; y < out->height; ++y) {
    std::memcpy(out->data[0] + static_cast<ptrdiff_t>(y) * out->linesize[0], panorama.ptr(y), row);
  }
}

bool BlenderFilter::stitchOpticalFlow(const AVFrame* in, float t, AVFrame* out) {
  if (!blenderReady_) {
    blender_.setBlendAngle(12.0f);
    if (job_.input.useWaterproof) blender_.setBlendAngle(8.0f);
    blender_.init(job_.model.offset.toUtf8().toStdString(), job_.input.width, job_.input.height,
                  job_.output.width, job_.output.height);
    blenderReady_ = true;
  }
  const bool stabilize = job_.output.applyStabilizer && !gyro_.samples.empty();
  blender_.setRotation(stabilize ? gyro_.getPredictDataMat3x3(static_cast<double>(t))
                                 : GyroStabilizerWrapper::calcRotationMat3x3(job_));
  const cv::Mat picture(in->height, in->width, CV_8UC3, in->data[0], static_cast<size_t>(in->linesize[0]));
  cv::Mat panorama = blender_.blendFrame(picture);
  // The blender answers an offset or picture it cannot use with an empty result.
  if (panorama.empty() || panorama.type() != CV_8UC3 || panorama.cols != out->width ||
      panorama.rows != out->height) {
    LLOG(LOG_ERROR) << "the stitcher refused the frame";
    return false;
  }
  if (job_.model.upsidedown) turnHalfRound(panorama);
  copyRows(panorama, out);
  return true;
}

bool BlenderFilter::stitchRender(const AVFrame* in, float t, AVFrame* out) {
  if (!renderReady_) return false;
  // A texture the driver refuses (larger than its limit) would draw black frames. Reported once:
  // the stage refuses every later frame.
  if (!panorama_->scene()->setData(QOpenGLTexture::BGR, QOpenGLTexture::UInt8, in->data[0],
                                   in->linesize[0])) {
    printErrorLine(kRenderFailed,
                   QString("a %1 x %2 frame could not be uploaded as a texture on the stitching "
                           "thread")
                       .arg(in->width)
                       .arg(in->height));
    return false;
  }

  // The slow-motion stage has already turned a 120 fps frame by the camera's motion.
  const bool stabilize = job_.output.applyStabilizer && !gyro_.samples.empty() && !preStitched();
  const QMatrix4x4 m = stabilize ? gyro_.getPredictDataMat4x4(static_cast<double>(t)) : QMatrix4x4();
  CaptureModel::State state;
  job_.getState(std::max(job_.input.cutFrom, t), state);
  if (auto* statable = dynamic_cast<Statable*>(panorama_.get())) statable->updateState(state);
  for (Sticker* sticker : stickers_) {
    if (stabilize) {
      if (auto* sphere = dynamic_cast<SphericalChartletRenderable*>(sticker)) sphere->setPreRotation(m);
      if (auto* plane = dynamic_cast<PlaneChartletRenderable*>(sticker)) plane->setPreRotation(m);
    }
    auto* statable = dynamic_cast<Statable*>(sticker);
    if (statable && sticker->chartlet().tileType == CaptureModel::follow) statable->updateState(state);
    sticker->update(t);
    if (sticker->textureRefused()) {
      printErrorLine(kRenderFailed, "the chartlet picture " +
                                        printable(sticker->chartlet().source, kQuotedLimit) +
                                        " could not be uploaded as a texture on the stitching thread");
      return false;
    }
  }
  if (stabilize) {
    if (auto* transformable = dynamic_cast<PanoramaTransformable*>(panorama_->scene()))
      transformable->setPreRotation(m);
  }

  const bool drawn =
      eachEyeRendered() ? renderBothEyes(out) : renderer_->render(out->data[0], GL_BGR, out->linesize[0]);
  if (!drawn) {
    // Reported once: the stage refuses every later frame.
    printErrorLine(kRenderFailed, "a frame could not be drawn or read back on the stitching thread");
    return false;
  }
  return true;
}

bool BlenderFilter::renderBothEyes(AVFrame* out) {
  if (!renderer_->render(eye_.data, GL_BGR, static_cast<int>(eye_.step))) return false;
  const bool topBottom = job_.model.type == CaptureModel::stereo_tb;
  const size_t row = static_cast<size_t>(eye_.cols) * 3;
  for (int e = 0; e < 2; ++e) {
    const int top = topBottom ? e * eye_.rows : 0;
    const size_t left = topBottom ? 0 : e * row;
    for (int y = 0; y < eye_.rows; ++y) {
      std::memcpy(out->data[0] + static_cast<ptrdiff_t>(top + y) * out->linesize[0] + left, eye_.ptr(y), row);
    }
  }
  return true;
}

}  // namespace ksv
