// What a renderable draws: the source texture of one frame mapped onto the output by the scene's
// meshes. Concrete scenes build their materials and meshes and draw them in render().
#pragma once

class QOpenGLFunctions;

namespace orb3d {

class AbstractTextureProxy;
class Camera;

class Scene {
 public:
  Scene(int srcWidth, int srcHeight);
  virtual ~Scene();

  virtual void render(Camera* camera, QOpenGLFunctions* functions) = 0;
  // The current texture; the former one is neither released nor freed.
  virtual void setTexture(AbstractTextureProxy* texture);
  virtual AbstractTextureProxy* texture() const;

  int sourceWidth() const { return srcWidth_; }
  int sourceHeight() const { return srcHeight_; }

 protected:
  AbstractTextureProxy* texture_ = nullptr;
  int srcWidth_;
  int srcHeight_;
};

}  // namespace orb3d
