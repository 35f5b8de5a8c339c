// The fisheye sphere scene's sphere, seen from inside, with both lenses' coordinates per vertex as
// on the stitching plane; directions beyond a lens's field of view land on its circle's edge.
// Render thread only (the thread whose OpenGL context is current).
#pragma once

#include <QMatrix4x4>
#include <memory>
#include <vector>

#include "abstractgeometry.h"
#include "fisheyelens.h"

class QOpenGLBuffer;

namespace orb3d {

class FisheyeSphereGeometry : public AbstractGeometry {
 public:
  FisheyeSphereGeometry(const DualFisheyeModel& model, float radius, unsigned columns, unsigned rows);
  ~FisheyeSphereGeometry() override;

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
  float radius_;
  DualFisheyeModel model_;
  std::unique_ptr<QOpenGLBuffer> blendBuffer_;
  std::vector<float> blendUVs_;
  QMatrix4x4 panoramaTransform_;
};

}  // namespace orb3d
