// The stitching scene's output plane: a flat equirectangular grid whose vertices carry, for both
// lenses, where each saw the vertex's direction (lens 0 in orb_texcoord, lens 1 in orb_blenduv).
// A new panorama transform recomputes only these coordinates, never the grid.
// Render thread only (the thread whose OpenGL context is current).
#pragma once

#include <QMatrix4x4>
#include <memory>
#include <vector>

#include "abstractgeometry.h"
#include "fisheyelens.h"

class QOpenGLBuffer;

namespace orb3d {

class DualFisheyePlaneGeometry : public AbstractGeometry {
 public:
  DualFisheyePlaneGeometry(const DualFisheyeModel& model, float height, unsigned columns, unsigned rows);
  ~DualFisheyePlaneGeometry() override;

  void createBuffers(QOpenGLShaderProgram* program, int& location) override;
  void bindAttributeBuffers(QOpenGLShaderProgram* program) override;
  void disableAttributeBuffers(QOpenGLShaderProgram* program) override;
  void initGeometry() override;
  void initUV() override;
  void updateUVs() override;

  void setPanoramaTransform(const QMatrix4x4& transform);
  void setFisheyeModel(const DualFisheyeModel& model);
  void createUV(std::vector<float>& out, const FisheyeLens& lens, const QMatrix4x4& extra);

  std::vector<float> blendUVs() const { return blendUVs_; }
  QMatrix4x4 panoramaTransform() const { return panoramaTransform_; }
  unsigned blendBufferId() const;

 private:
  float planeWidth_;
  float planeHeight_;
  DualFisheyeModel model_;
  std::unique_ptr<QOpenGLBuffer> blendBuffer_;
  std::vector<float> blendUVs_;
  QMatrix4x4 panoramaTransform_;
};

}  // namespace orb3d
