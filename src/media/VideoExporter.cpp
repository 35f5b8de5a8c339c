#include "VideoExporter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <algorithm>
#include <cmath>

#include "BlenderFilter.h"
#include "Offset.h"
#include "PreBlendFilter.h"
#include "SeamlessBlender.h"
#include "VideoUtils.h"
#include "YUVFilter.h"
#include "decode_filter.h"
#include "encode_filter.h"
#include "file_media_src.h"
#include "interruption.h"
#include "llog.h"
#include "mdxmessage.h"
#include "mux_sink.h"
#include "outputline.h"
#include "panoramarenderable.h"
#include "progress_filter.h"
#include "queue_filter.h"

namespace ksv {

void RunOutcome::report(Outcome outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcome_ != kNone) return;
    outcome_ = outcome;
  }
  done_.notify_all();
}

RunOutcome::Outcome RunOutcome::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return outcome_ != kNone; });
  return outcome_;
}

VideoExporter::VideoExporter(const CaptureModel& job) : job_(job) {}

VideoExporter::~VideoExporter() = default;

namespace {

std::string local8(const QString& text) { return QFile::encodeName(text).toStdString(); }

void convertFor120fps(CaptureModel& job) {
  if (job.input.subType != CaptureModel::fps120) return;
  std::string converted;
  Offset::normal2Kite120fps(job.model.offset.toUtf8().toStdString(), converted);
  job.model.offset = QString::fromUtf8(converted.c_str());
}

}  // namespace

void VideoExporter::calibrateOffset() {
  const bool autoCalibration = job_.output.useAutoCalibration;
  const bool waterproof = job_.input.useWaterproof;
  if (!job_.calibratesOffset()) {
    if (autoCalibration || waterproof) ksv::writeOutputLine("use offset in configure file.");
    convertFor120fps(job_);
    return;
  }
  if (!autoCalibration) {
    // The housing changes the lenses' view whether or not the offset is recomputed; the photo job
    // adjusts the job's offset in this case too.
    if (waterproof) {
      job_.model.offset =
          QString::fromStdString(offsetUtils_.offsetWithWaterproof(job_.model.offset.toUtf8().toStdString()));
    }
    convertFor120fps(job_);
    return;
  }
  offsetUtils_.setModelData(job_);
  const double time = static_cast<double>(job_.output.calibrationTime);
  const std::string path = local8(job_.input.path);
  std::string offset = job_.input.subType == CaptureModel::fps120
                           ? offsetUtils_.computeVideoOffset(time, path, 13, 5, 120, false)
                           : offsetUtils_.computeVideoOffset(time, path);
  if (waterproof) offset = offsetUtils_.offsetWithWaterproof(offset);
  if (!offset.empty()) {
    ksv::writeOutputLine("use new offset: " + printable(offset));
    job_.model.offset = QString::fromUtf8(offset.c_str());
  } else {
    // The job's own offset is in the normal layout: left so, it would place both lens circles of a
    // 120 fps frame wrongly, so it is converted as when no calibration was asked.
    convertFor120fps(job_);
  }
}

uint64_t VideoExporter::calculateFrames(VideoUtils& probe, double seconds) const {
  if (seconds <= 0) return 0;
  const float fps = probe.getFPS();
  float c = fps;
  float d = fps;
  if (job_.input.subType == CaptureModel::fps120) {
    c = job_.output.playRate.toFloat() * fps;
    if (job_.output.playRate == QLatin1String("0.125")) {
      c *= 2;
      d *= 2;
    }
  }
  if (!(c > 0)) return 0;
  const double frames = static_cast<double>(d / c) * (static_cast<double>(c) * seconds);
  return frames > 0 ? static_cast<uint64_t>(frames) : 0;
}

int VideoExporter::initExporter() {
  // Refused as the stitching stage refuses an offset, before the calibration or a conversion reads
  // the lens type from it or writes it back as clean numbers.
  const auto refuseOffset = [this](const std::string& why) {
    qCritical().noquote() << QString::fromStdString(why);
    printErrorLine(kStitchRefused,
                   QString("the stitcher refused offset \"%1\": %2")
                       .arg(printable(job_.model.offset, kQuotedLimit), QString::fromStdString(why)));
    MDXMessage::outputError(MDXMessage::encodeOrWriteFailed);
    return kRunFailed;
  };
  const std::string tokens = offsetTokenRefusal(job_);
  if (!tokens.empty()) return refuseOffset(tokens);
  calibrateOffset();
  // The offset a stitcher will read (the optical-flow or slow-motion stitcher, or the scene of a
  // stitched output) is refused here alike on every road, with its reason: the stitchers would
  // refuse it only frame by frame, in a stage that has no word for it.
  if (job_.output.useOpticalFlow || job_.input.subType == CaptureModel::fps120 || readsLensCircles(job_)) {
    std::string why;
    if (!SeamlessBlender::offsetUsable(job_.model.offset.toUtf8().toStdString(), &why))
      return refuseOffset(why);
  }
  const std::string path = local8(job_.input.path);
  VideoUtils probe(path);
  if (!probe.initParser()) {
    qCritical() << "Failed to retrive video metadata." << job_.input.path;
    return kProbeFailed;
  }
  // A picture would be read as frames at a made-up rate, and a cover picture as one frame or none:
  // neither is the camera's clip.
  if (probe.isStillPicture()) {
    qCritical() << "Failed to retrive video metadata." << job_.input.path
                << "is a still picture, not a video";
    return kProbeFailed;
  }
  const long long videoMs = probe.getDuration().first;
  if (videoMs == 0) {
    qCritical() << "The duration of video is 0." << job_.input.path;
    return kZeroDuration;
  }
  // Without a frame rate neither the encoder's key-frame spacing nor the progress total exists.
  if (!(probe.getFPS() > 0)) {
    qCritical() << "Failed to retrive video metadata." << job_.input.path;
    return kProbeFailed;
  }
  auto source = std::make_shared<FileMediaSrc>(path);

  const float from = std::max(0.f, job_.input.cutFrom);
  float to = job_.input.cutTo;
  if (videoMs > 0) to = std::min(to, static_cast<float>(videoMs / 1000.0));
  if (!(to > from) || !(static_cast<double>(to) - static_cast<double>(from) > 0)) {
    // The numbers tell a person which end of the cut to move.
    qCritical() << "The cut duration of video is invalid. File path: " << job_.input.path << "cut from"
                << job_.input.cutFrom << "to" << job_.input.cutTo << "s of a" << videoMs / 1000.0
                << "s video";
    return kEmptyCut;
  }
  // Only now, when the job is known to run: a refused job leaves nothing beside its output.
  output_ = std::make_unique<OutputFile>(job_.output.path);
  if (!output_->isOpen()) {
    MDXMessage::outputError(MDXMessage::outputNotWritable);
    return kOutputNotWritable;
  }
  source->set_trim_range(static_cast<long long>(static_cast<double>(from) * 1000),
                         static_cast<long long>(static_cast<double>(to) * 1000));

  const CaptureModel::CaptureOutput& out = job_.output;
  auto decode = std::make_shared<DecodeFilter>(out.useHardwareDecoder, out.useHardwareDecoder, 8);
  auto toBGR = std::make_shared<YUVFilter>(job_.input.width, job_.input.height, AV_PIX_FMT_BGR24,
                                           out.useHardwareDecoder);
  auto queue1 = std::make_shared<QueueFilter<AVFramePtr>>(10);
  auto preBlend = std::make_shared<PreBlendFilter>(job_, job_.input.cutFrom);
  auto queue2 = std::make_shared<QueueFilter<AVFramePtr>>(10);
  auto blender = std::make_shared<BlenderFilter>(job_, job_.input.cutFrom, job_.input.cutTo);
  // Lets the encoder work on one panorama while the next is stitched, instead of after it.
  auto queue3 = std::make_shared<QueueFilter<AVFramePtr>>(2);
  auto toYUV = std::make_shared<YUVFilter>(out.width, out.height,
                                           out.useHardwareEncoder ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P,
                                           out.useHardwareEncoder);
  auto encode = std::make_shared<EncodeFilter>();
  encode->output_stream_index_ = -1;
  encode->bit_rate_ = static_cast<int>(out.bitrate * 1000 * 1000);
  encode->max_b_frames_ = -1;
  encode->gop_size_ = std::min(60, static_cast<int>(probe.getFPS()));
  encode->thread_count_ = 8;
  encode->hardware_ = out.useHardwareEncoder;
  encode->realtime_ = true;
  encode->preset_ = out.preset.toUtf8().toStdString();
  encode->tune_ = out.tune.toUtf8().toStdString();
  encode->codec_id_ = AV_CODEC_ID_H264;
  auto progress = std::make_shared<ProgressFilter<ZORMPacketPtr>>(0, calculateFrames(probe, to - from));
  // The job front end let only MP4 through, in whatever letter case.
  auto sink = std::make_shared<MuxSink>("mp4", local8(output_->path()));
  sink_ = sink;
  sink->projection_ = "equirectangular";
  switch (job_.model.type) {
    case CaptureModel::plane:
      sink->stereo_mode_ = "mono";
      break;
    case CaptureModel::stereo_tb:
    case CaptureModel::stereo_sbs:
      if (out.useOpticalFlow) {
        // The optical-flow stitcher makes one panorama whatever the model asks; a stereo tag would
        // make a player show each eye half of it.
        LLOG(LOG_WARNING) << "stereo output model without rendering: the optical-flow stitch is one "
                             "panorama, tagged mono";
        sink->stereo_mode_ = "mono";
      } else {
        sink->stereo_mode_ = job_.model.type == CaptureModel::stereo_tb ? "top-bottom" : "left-right";
      }
      break;
    default:
      sink->stereo_mode_.clear();
      break;
  }

  decode->next_filter_ = toBGR;
  toBGR->next_filter_ = queue1;
  queue1->next_filter_ = preBlend;
  preBlend->next_filter_ = queue2;
  queue2->next_filter_ = blender;
  blender->next_filter_ = queue3;
  queue3->next_filter_ = toYUV;
  toYUV->next_filter_ = encode;
  encode->next_filter_ = progress;
  progress->next_filter_ = sink;
  source->video_chain_ = decode;
  source->audio_chain_ = sink;

  pipe_ = std::make_shared<MediaPipe>();
  pipe_->AddMediaSrc(source);
  if (!pipe_->Prepare()) {
    ksv::writeOutputLine("Media pipeline failed to prepare()");
    // The stage that refused said why in the media library's log; the file log names it with the
    // job's settings those stages took, since a refused preset or tune is the usual cause.
    const std::string said = LLog::getInstance().lastError();
    qCritical().noquote() << QString(
                                 "Media pipeline failed to prepare(): the media library said \"%1\"; the "
                                 "encoder had preset \"%2\" and tune \"%3\" at %4 Mbit/s (hardware decoder "
                                 "%5, hardware encoder %6)")
                                 .arg(printable(QString::fromStdString(said), kQuotedLimit),
                                      printable(out.preset, kQuotedLimit), printable(out.tune, kQuotedLimit),
                                      QString::number(out.bitrate), out.useHardwareDecoder ? "on" : "off",
                                      out.useHardwareEncoder ? "on" : "off");
    return kPrepareFailed;
  }
  return 0;
}

int VideoExporter::start() { return startExporter(); }

int VideoExporter::startExporter() {
  startTime_ = QDateTime::currentMSecsSinceEpoch();
  RunOutcome outcome;
  pipe_->on_canceled_ = [&outcome] {
    LLOG(LOG_INFO) << "pipe run canceled...";
    outcome.report(RunOutcome::kCanceled);
  };
  pipe_->on_end_ = [&outcome] {
    LLOG(LOG_INFO) << "pipe run over...";
    outcome.report(RunOutcome::kEnded);
  };
  std::weak_ptr<MediaPipe> weak = pipe_;
  pipe_->on_error_ = [&outcome, weak](int) {
    LLOG(LOG_INFO) << "pipe run error...";
    // The pipe has closed its sources already; the cancel only ends what may still run.
    if (auto pipe = weak.lock()) pipe->Cancel();
    outcome.report(RunOutcome::kFailed);
  };
  // An interruption by the caller cancels the run, which then ends through the cancel's path.
  Interruption::setCancel([weak] {
    if (auto pipe = weak.lock()) pipe->Cancel();
  });
  pipe_->Run();
  const RunOutcome::Outcome result = outcome.wait();
  Interruption::setCancel(nullptr);
  LLOG(LOG_INFO) << "Time costs: " << (QDateTime::currentMSecsSinceEpoch() - startTime_) / 1000.0;
  pipe_->Release();
  // The callbacks refer to this frame's outcome; nothing may call them after it is gone.
  pipe_->on_canceled_ = nullptr;
  pipe_->on_end_ = nullptr;
  pipe_->on_error_ = nullptr;
  if (result != RunOutcome::kEnded) return kRunFailed;
  // A cut past the last frame, or sample tables that point at no frame, end the run like any other
  // without a picture; sound alone is no video.
  if (sink_->video_packets() == 0) {
    qCritical() << "No video frame lies inside the cut." << job_.input.path;
    return kRunFailed;
  }
  return output_->commit() ? 0 : kRunFailed;
}

void VideoExporter::cancelExporter() {
  if (pipe_) pipe_->Cancel();
  QCoreApplication::exit(-1);
}

void VideoExporter::onExportingError(MDXMessage::Error code) {
  MDXMessage::outputError(code);
  QCoreApplication::exit(999);
}

}  // namespace ksv
