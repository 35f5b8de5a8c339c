// Stitches a dual-fisheye frame (both lenses side by side) onto a sphere of the given radius
// around the camera, seen from inside through a perspective camera. A source wider
// or higher than 4096 pixels is held in two textures.
// Threads: the renderer's thread only (see Scene).
#pragma once

#include <QString>
#include <memory>

#include "fisheyelens.h"
#include "panoramatransformable.h"
#include "scene.h"

namespace orb3d {

class FisheyeSphereGeometry;
class Material;
class Mesh;

class FisheyeSphereScene : public Scene, public PanoramaTransformable {
 public:
  FisheyeSphereScene(int srcWidth, int srcHeight, const QString& offset, float radius);
  ~FisheyeSphereScene() override;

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
  FisheyeSphereGeometry* geometry() const { return geometry_.get(); }

 private:
  float radius_;
  std::unique_ptr<Material> material_;
  std::unique_ptr<Mesh> mesh_;
  std::unique_ptr<FisheyeSphereGeometry> geometry_;
  DualFisheyeModel model_;
  QString offset_;
  bool dualTexture_;
};

}  // namespace orb3d
