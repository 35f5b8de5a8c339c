// What the re-projecting scenes of an equirectangular frame share (PlaneScene, SphereScene): one
// material over one mesh, drawn as it is, following the scene's texture and depurple flag.
// Internal to the render engine. Threads: the renderer's thread only (see Scene).
#pragma once

#include <memory>

#include "scene.h"

namespace orb3d {

class Material;
class Mesh;

namespace detail {

class SingleMeshScene : public Scene {
 public:
  ~SingleMeshScene() override;

  void render(Camera* camera, QOpenGLFunctions* functions) override;
  void setTexture(AbstractTextureProxy* texture) override;
  void setDepurple(bool depurple) override;

  Material* material() const { return material_.get(); }

 protected:
  SingleMeshScene(int srcWidth, int srcHeight);

  // Set by create() only once both were made, so a failed creation draws nothing.
  std::unique_ptr<Material> material_;
  std::unique_ptr<Mesh> mesh_;
};

}  // namespace detail
}  // namespace orb3d
