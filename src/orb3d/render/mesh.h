// One indexed triangle draw of a geometry with a material, through a camera.
#pragma once

class QOpenGLFunctions;

namespace orb3d {

class AbstractGeometry;
class Camera;
class Material;

class Mesh {
 public:
  Mesh(Material* material, AbstractGeometry* geometry);
  virtual ~Mesh();

  // Creates the geometry's buffers for the material's program; false without a current context.
  virtual bool create();
  virtual void render(Camera* camera, QOpenGLFunctions* functions);

  Material* material() const { return material_; }
  AbstractGeometry* geometry() const { return geometry_; }
  int nextAttributeLocation() const { return nextLocation_; }

 private:
  Material* material_;
  AbstractGeometry* geometry_;
  int nextLocation_ = 0;
};

}  // namespace orb3d
