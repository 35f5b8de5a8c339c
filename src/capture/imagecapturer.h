// The still-photo job: stitches one dual-fisheye photo into an equirectangular panorama and tags it.
#pragma once

#include "SeamlessBlender.h"
#include "capturemodel.h"

class ImageCapturer {
 public:
  explicit ImageCapturer(const CaptureModel& model);
  ImageCapturer(const ImageCapturer&) = delete;
  ImageCapturer& operator=(const ImageCapturer&) = delete;

  void setCaptureModel(const CaptureModel& model);
  CaptureModel captureModel() const;

  // Runs the job once: 0 when a road ran to its end, 1 when stitching was asked without an
  // offset, 2 when the input picture cannot be decoded, 10 when the panorama cannot be written,
  // kJobUnavailable (with its "error;" line) for a road or calibration step this build lacks.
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
  ksv::SeamlessBlender blender_;
};
