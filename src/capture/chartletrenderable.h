// Logos and stickers ("chartlets") drawn over a job's panorama: a picture laid around the nadir of
// the equirectangular output, or that patch drawn into a picture of its own and mapped onto the
// sphere view. Animated pictures advance with the frame time.
//
// Threads: built and used only on the thread whose OpenGL context is current (the photo job's
// main thread, or the video export's stitching thread).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVector>
#include <memory>
#include <vector>

#include "capturemodel.h"
#include "chartletbudget.h"
#include "panoramarenderable.h"

class QMatrix4x4;
class QQuaternion;

namespace orb3d {
class RenderTarget;
}

// How the jobs drive a chartlet renderable per frame.
class Sticker {
 public:
  virtual ~Sticker() = default;
  // t: the frame time in seconds.
  virtual void update(float t) = 0;
  virtual CaptureModel::Chartlet chartlet() const = 0;
  // True once a frame of the picture was refused by its texture (a picture larger than the
  // driver's texture limit, a failed upload): what would be drawn is not the picture.
  virtual bool textureRefused() const = 0;
};

// All frames of a still or animated picture, decoded at load and kept in memory. A copy shares the
// decoded frames (they are never written) and counts its own frames from where the original was.
class ImageProvider {
 public:
  struct ImageFrame {
    QImage image;
    int delay = 0;  // milliseconds before the next frame
  };

  // A file larger than this, a frame of more pixels, or frames of more pixels in all are refused:
  // by the header's claims before anything is decoded, and by what each frame really decoded to
  // while reading (a frame larger than the header claims is refused too). So is a picture of more
  // frames than a whole job may hold (ksv::kMaxJobChartletFrames).
  static constexpr qint64 kMaxFileBytes = ksv::kMaxChartletFileBytes;
  static constexpr qint64 kMaxFramePixels = ksv::kMaxChartletFramePixels;
  static constexpr qint64 kMaxTotalPixels = ksv::kMaxChartletPixels;

  explicit ImageProvider(const QString& path);

  // Reads every frame of a regular file; frames that read as null are skipped. False, with the
  // reason in error(), when no frame came of it.
  bool load();
  // Frame number (calls so far modulo frame count): the frames repeat. At least one frame must
  // have been loaded.
  ImageFrame nextFrame();
  bool supportsAnimation() const { return animated_; }
  int frameCount() const { return frames_.size(); }
  // Pixels of all frames decoded, and of the first one.
  qint64 pixels() const { return pixels_; }
  qint64 firstFramePixels() const;
  const QString& error() const { return error_; }

 private:
  QString path_;
  QVector<ImageFrame> frames_;
  int nextIndex_ = 0;
  qint64 pixels_ = 0;
  bool animated_ = false;
  QString error_;
};

// The picture as a patch around the nadir of an equirectangular output of 2 x panoHeight by
// panoHeight, blended over what is below it.
class PlaneChartletRenderable : public PanoramaPlaneRenderable, public Sticker {
 public:
  // Needs a current context. Throws orb3d::shader_error when the patch's scene cannot be built. A
  // picture without a frame builds no scene: hasImage() is false and nothing is ever drawn.
  PlaneChartletRenderable(const CaptureModel::Chartlet& chartlet, int panoHeight);
  // The same, drawn from frames already loaded from the chartlet's source (and shared with them).
  PlaneChartletRenderable(const CaptureModel::Chartlet& chartlet, const ImageProvider& picture,
                          int panoHeight);
  ~PlaneChartletRenderable() override;

  void render() override;
  CaptureModel::Chartlet chartlet() const override;
  // Shows the next frame of an animated picture once t is past the current frame's delay since
  // the last switch.
  void update(float t) override;
  bool textureRefused() const override { return textureRefused_; }
  void setPreRotation(const QQuaternion& rotation);
  void setPreRotation(const QMatrix4x4& rotation);

  bool hasImage() const { return hasImage_; }
  // Why the picture gave no frame.
  QString imageError() const { return provider_.error(); }
  // The frame shown now.
  const QImage& image() const { return currentImage_; }

 private:
  void upload();

  CaptureModel::Chartlet chartlet_;
  ImageProvider provider_;
  QImage currentImage_;
  int currentDelay_ = 0;
  float lastSwitch_ = 0;
  bool hasImage_ = false;
  bool textureRefused_ = false;
  QSize imageSize_;
};

// The sphere view's chartlet: the plane patch drawn into a 2048 x 1024 picture of its own, which a
// sphere scene then shows through this renderable's camera.
class SphericalChartletRenderable : public PanoramaSphericalRenderable, public Sticker {
 public:
  // Needs a current context; throws orb3d::shader_error as the plane chartlet does.
  SphericalChartletRenderable(const CaptureModel::Chartlet& chartlet, float sphereRadius);
  SphericalChartletRenderable(const CaptureModel::Chartlet& chartlet, const ImageProvider& picture,
                              float sphereRadius);
  ~SphericalChartletRenderable() override;

  // Registers the intermediate picture with the renderer, so that it is cleared in every frame.
  void setRenderer(orb3d::Renderer* renderer) override;
  void update(float t) override;
  CaptureModel::Chartlet chartlet() const override;
  bool textureRefused() const override { return inner_->textureRefused(); }
  void setPreRotation(const QQuaternion& rotation);
  void setPreRotation(const QMatrix4x4& rotation);
  void setUpsidedown(bool upsidedown);

  bool hasImage() const { return inner_->hasImage(); }
  QString imageError() const { return inner_->imageError(); }
  PlaneChartletRenderable* innerChartlet() const { return inner_.get(); }
  orb3d::RenderTarget* innerTarget() const { return innerTarget_.get(); }

 private:
  std::unique_ptr<PlaneChartletRenderable> inner_;
  std::unique_ptr<orb3d::RenderTarget> innerTarget_;
};

// The job's chartlet renderables, in the job's order, for a plane (2 x output height by output
// height patches) or sphere output (none for the stereo models), each set up with the job's
// pre-rotation and upside-down flag; `stickers` gets their Sticker interfaces. Each picture is
// decoded once, and its frames are shared by the chartlets that draw it. A chartlet whose picture
// gives no frame, or that would take the job's chartlets over what they may hold in memory in all,
// is skipped with a warning in the log. Needs a current context; throws orb3d::shader_error when a
// chartlet's scene cannot be built.
std::vector<std::unique_ptr<orb3d::Renderable>> createChartletRenderables(const CaptureModel& job,
                                                                          QVector<Sticker*>& stickers);
