// Lays a picture (a logo or sticker) as a disc around the nadir of an equirectangular output of
// 2 x panoHeight by panoHeight; outside the disc it is transparent. The owner blends it over the
// panorama with (source alpha, one minus source alpha).
// Threads: the renderer's thread only (see Scene).
#pragma once

#include <QMatrix4x4>
#include <QVector3D>
#include <memory>

#include "panoramatransformable.h"
#include "scene.h"

namespace orb3d {

class Material;
class Mesh;
class PolarChartletPlaneGeometry;

class PolarChartletScene : public Scene, public PanoramaTransformable {
 public:
  // `angle`: degrees from the nadir to the picture's corners.
  PolarChartletScene(int panoHeight, int chartletWidth, int chartletHeight, float angle, int srcWidth,
                     int srcHeight);
  ~PolarChartletScene() override;

  void render(Camera* camera, QOpenGLFunctions* functions) override;
  // Throws orb3d::shader_error when the picture size is not usable or the shaders or the mesh
  // cannot be built; nothing of a failed creation is drawn.
  void create() override;
  void setUpsidedown(bool upsidedown) override;
  void updateTransform(const QMatrix4x4& transform) override;

  void setPolar(const QVector3D& polar);
  QVector3D polar() const { return polar_; }
  // Replaces the chartlet's rotation on the sphere; after create().
  void setChartletTransform(const QMatrix4x4& transform);
  QMatrix4x4 chartletTransform() const { return chartletTransform_; }
  Material* material() const { return material_.get(); }

 private:
  int panoHeight_;
  int chartletWidth_;
  int chartletHeight_;
  float angle_;
  QVector3D polar_{0, 0, 0};
  std::unique_ptr<Material> material_;
  std::unique_ptr<Mesh> mesh_;
  std::unique_ptr<PolarChartletPlaneGeometry> geometry_;
  QMatrix4x4 chartletTransform_;
};

}  // namespace orb3d
