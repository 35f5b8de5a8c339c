// The still-photo job: stitches one dual-fisheye photo into an equirectangular panorama and tags it,
// or renders it on the GPU as a plane, a sphere view or a stereo pair.
// Threads: built, run and destroyed on one thread (the main thread), which holds the renderer's
// OpenGL context from the first GPU render on.
#pragma once

#include <QVector>
#include <memory>
#include <vector>

#include "OffsetUtils.h"
#include "SeamlessBlender.h"
#include "capturemodel.h"

class OutputFile;
class QOffscreenSurface;
class Sticker;

namespace orb3d {
class OffscreenRenderer;
class Renderable;
}  // namespace orb3d

class ImageCapturer {
 public:
  explicit ImageCapturer(const CaptureModel& model);
  // Releases the render objects with their OpenGL context current.
  ~ImageCapturer();
  ImageCapturer(const ImageCapturer&) = delete;
  ImageCapturer& operator=(const ImageCapturer&) = delete;

  void setCaptureModel(const CaptureModel& model);
  CaptureModel captureModel() const;

  // Runs the job once: 0 when a road ran to its end, or one of the statuses of mdxmessage.h with its
  // "error;" line (empty offset, undecodable or damaged input, refused offset or sizes, panorama
  // not written, a GPU render without context, framebuffer or read-back). An orb3d::shader_error
  // from a scene that cannot be built leaves it for the entry point. The output path holds either the
  // file that was there before or the finished panorama, never a partial one.
  int capture();

  int calibrateOffset();
  int opticalFlowRenderer();
  // Builds the GPU road's renderer (on first use), scene graph and chartlets and uploads the input:
  // 0, or a status with its "error;" line. Throws orb3d::shader_error when a scene cannot be built.
  int updateRenderer();
  // Draws the scene graph, reads it back and saves it at the temporary path: 0 or a status with
  // its "error;" line, never a black or partial picture.
  int gpuRenderer();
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
  // A writer's message with the temporary file's name put back to the output's: the name a
  // person knows and looks for.
  QString namingTheOutput(const std::string& message) const;
  ksv::SeamlessBlender blender_;
  ksv::OffsetUtils offsetUtils_;
  // The GPU road's objects, made on the calling thread at the first render and used only there.
  // The roads without rendering need no OpenGL, so none is asked for until then.
  std::unique_ptr<QOffscreenSurface> surface_;
  std::unique_ptr<orb3d::OffscreenRenderer> renderer_;
  std::unique_ptr<orb3d::Renderable> panorama_;
  std::vector<std::unique_ptr<orb3d::Renderable>> chartletRenderables_;
  QVector<Sticker*> stickers_;
  void releaseRenderables();
};
