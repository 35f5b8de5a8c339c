// What the two scenes stitching a dual-fisheye frame share (DualFisheyeStitchScene on a plane,
// FisheyeSphereScene on a sphere): the lens model read from the offset, a source texture split in
// two above 4096 pixels, one material, mesh and dual-lens shape built aside at creation and kept
// only when all were made, and the output's transform handed to the shape and the shaders.
// Internal to the render engine. Threads: the renderer's thread only (see Scene).
#pragma once

#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include "fisheyelens.h"
#include "panoramatransformable.h"
#include "scene.h"

namespace orb3d {

class Material;
class Mesh;

namespace detail {

class DualLensGeometry;

class FisheyeStitchSceneBase : public Scene, public PanoramaTransformable {
 public:
  ~FisheyeStitchSceneBase() override;

  using Scene::setData;
  void render(Camera* camera, QOpenGLFunctions* functions) override;
  bool setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data,
               int bytesPerLine) override;
  // The lens coordinates follow the texture's new size.
  void resetSourceSize(int width, int height) override;
  void setUpsidedown(bool upsidedown) override;
  void setDepurple(bool depurple) override;
  void createTexture() override;
  void updateTransform(const QMatrix4x4& transform) override;

  bool dualTexture() const { return dualTexture_; }
  const DualFisheyeModel& fisheyeModel() const { return model_; }
  Material* material() const { return material_.get(); }

 protected:
  FisheyeStitchSceneBase(int srcWidth, int srcHeight, const QString& offset);

  // What one scene's creation differs in. The texts are each scene's own.
  struct Shape {
    const char* vertexShader;
    const char* fragmentShader;
    const char* dualTextureFragmentShader;
    const char* materialMessage;
    const char* meshLogLine;
    const char* meshMessage;
    std::vector<std::pair<const char*, float>> uniforms;
  };
  // Throws orb3d::shader_error when the offset or the source size cannot be used or the shaders
  // or the mesh cannot be built; nothing of a failed creation is kept.
  void createShape(const Shape& shape, std::unique_ptr<DualLensGeometry> geometry);
  DualLensGeometry* lensGeometry() const { return geometry_.get(); }

 private:
  std::unique_ptr<Material> material_;
  std::unique_ptr<Mesh> mesh_;
  std::unique_ptr<DualLensGeometry> geometry_;
  DualFisheyeModel model_;
  bool dualTexture_;
};

}  // namespace detail
}  // namespace orb3d
