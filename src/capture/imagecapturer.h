// The still-photo job: stitches one dual-fisheye photo into an equirectangular panorama and tags it.
#pragma once

#include "OffsetUtils.h"
#include "SeamlessBlender.h"
#include "capturemodel.h"

class OutputFile;

class ImageCapturer {
 public:
  explicit ImageCapturer(const CaptureModel& model);
  ImageCapturer(const ImageCapturer&) = delete;
  ImageCapturer& operator=(const ImageCapturer&) = delete;

  void setCaptureModel(const CaptureModel& model);
  CaptureModel captureModel() const;

  // Runs the job once: 0 when a road ran to its end, or one of the statuses of jobs.h with its
  // "error;" line (empty offset, undecodable or damaged input, refused offset or sizes, panorama
  // not written, a road or calibration step this build lacks). The output path holds either the
  // file that was there before or the finished panorama, never a partial one.
  int capture();

  int calibrateOffset();
  int opticalFlowRenderer();
  int updateRenderer();
  int RawDngRenderer();
  // Tags the written panorama for panorama viewers (EXIF maker and model, GPano XMP).
  void writeMetaData();

 private:
  CaptureModel captureModel_;
  bool dirty_ = true;
  // Moves the finished file into place: 0, or kWriteFailed with the 1006 line.
  int commitOutput(OutputFile& output);
  // Where every road (the raw DNG one too) writes during capture(): a temporary file beside the
  // output, moved into place once the road and the tags are done.
  QString writePath_;
  ksv::SeamlessBlender blender_;
  ksv::OffsetUtils offsetUtils_;
};
