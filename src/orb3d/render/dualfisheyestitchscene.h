// Stitches a dual-fisheye frame (both lenses side by side) onto an equirectangular plane of
// 2 x planeHeight by planeHeight model units, seen through an orthographic camera. A source wider
// or higher than 4096 pixels is held in two textures.
// Threads: the renderer's thread only (see Scene).
#pragma once

#include <QString>
#include <memory>

#include "fisheyelens.h"
#include "panoramatransformable.h"
#include "scene.h"

namespace orb3d {

class DualFisheyePlaneGeometry;
class Material;
class Mesh;

class DualFisheyeStitchScene : public Scene, public PanoramaTransformable {
 public:
  DualFisheyeStitchScene(int srcWidth, int srcHeight, const QString& offset, float planeHeight);
  ~DualFisheyeStitchScene() override;

  using Scene::setData;
  void render(Camera* camera, QOpenGLFunctions* functions) override;
  // Throws orb3d::shader_error when the offset or the source size cannot be used or the shaders
  // or the mesh cannot be built; nothing of a failed creation is drawn.
  void create() override;
  void setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data,
               int bytesPerLine) override;
  void setUpsidedown(bool upsidedown) override;
  void setDepurple(bool depurple) override;
  void createTexture() override;
  void updateTransform(const QMatrix4x4& transform) override;

  bool dualTexture() const { return dualTexture_; }
  const DualFisheyeModel& fisheyeModel() const { return model_; }
  Material* material() const { return material_.get(); }
  DualFisheyePlaneGeometry* geometry() const { return geometry_.get(); }

 private:
  float planeHeight_;
  std::unique_ptr<Material> material_;
  std::unique_ptr<Mesh> mesh_;
  std::unique_ptr<DualFisheyePlaneGeometry> geometry_;
  DualFisheyeModel model_;
  QString offset_;
  bool dualTexture_;
};

}  // namespace orb3d
