// Unwarps each lens of a dual-fisheye frame onto its own plane: the two pictures side by side or
// top and bottom, each fading to transparent beyond its clip angle. No panorama transform: the
// stereo output does not follow the camera state.
// Threads: the renderer's thread only (see Scene).
#pragma once

#include <QString>
#include <memory>

#include "fisheyelens.h"
#include "scene.h"

namespace orb3d {

class Material;
class Mesh;
class SingleFisheyePlaneGeometry;

class DualFisheyeStereoScene : public Scene {
 public:
  // Every value other than SideBySide lays the pictures top and bottom.
  enum Orientation { TopBottom = 0, SideBySide = 1 };

  DualFisheyeStereoScene(int srcWidth, int srcHeight, const QString& offset, int outWidth, int outHeight,
                         Orientation orientation);
  ~DualFisheyeStereoScene() override;

  void render(Camera* camera, QOpenGLFunctions* functions) override;
  // Throws orb3d::shader_error when the offset or the source size cannot be used or the shaders
  // or the meshes cannot be built; nothing of a failed creation is drawn.
  void create() override;
  // The lens coordinates follow the texture's new size.
  void resetSourceSize(int width, int height) override;
  void setUpsidedown(bool upsidedown) override;
  void setDepurple(bool depurple) override;

  Material* material() const { return material_.get(); }
  SingleFisheyePlaneGeometry* firstPlane() const { return firstPlane_.get(); }
  SingleFisheyePlaneGeometry* secondPlane() const { return secondPlane_.get(); }

 private:
  int outWidth_;
  int outHeight_;
  std::unique_ptr<Material> material_;
  std::unique_ptr<Mesh> firstMesh_;
  std::unique_ptr<Mesh> secondMesh_;
  std::unique_ptr<SingleFisheyePlaneGeometry> firstPlane_;
  std::unique_ptr<SingleFisheyePlaneGeometry> secondPlane_;
  DualFisheyeModel model_;
  Orientation orientation_;
};

}  // namespace orb3d
