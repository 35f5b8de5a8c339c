// What the two dual-lens shapes share: both lenses' texture coordinates per vertex (lens 0 in
// orb_texcoord, lens 1 in orb_blenduv, turned half a turn about Z), their extra buffer, and the
// panorama transform and lens model they are computed from. A shape gives only its grid and the
// direction each grid vertex stands for. Internal to the render engine.
// Render thread only (the thread whose OpenGL context is current).
#pragma once

#include <QMatrix4x4>
#include <QVector3D>
#include <memory>
#include <vector>

#include "abstractgeometry.h"
#include "fisheyelens.h"
#include "fisheyeuv.h"

class QOpenGLBuffer;

namespace orb3d {
namespace detail {

class DualLensGeometry : public AbstractGeometry {
 public:
  ~DualLensGeometry() override;

  void createBuffers(QOpenGLShaderProgram* program, int& location) override;
  void bindAttributeBuffers(QOpenGLShaderProgram* program) override;
  void disableAttributeBuffers(QOpenGLShaderProgram* program) override;
  void initUV() override;
  void updateUVs() override;

  void setPanoramaTransform(const QMatrix4x4& transform);
  void setFisheyeModel(const DualFisheyeModel& model);
  // The size of the source texture the coordinates sample; until set, the offset's frame.
  void setTextureSize(int width, int height);
  void createUV(std::vector<float>& out, const FisheyeLens& lens, const QMatrix4x4& extra);

  std::vector<float> blendUVs() const { return blendUVs_; }
  QMatrix4x4 panoramaTransform() const { return panoramaTransform_; }
  unsigned blendBufferId() const;

 protected:
  // With `clampToCircle` directions beyond a lens's field of view land on its circle's edge.
  DualLensGeometry(const DualFisheyeModel& model, unsigned columns, unsigned rows, bool clampToCircle);
  // The output direction the shape's fragment shader derives from grid vertex (row i, column j).
  virtual QVector3D vertexDirection(unsigned i, unsigned j) const = 0;
  // Called once at the start of every createUV.
  virtual void beforeCreateUV() {}

 private:
  DualFisheyeModel model_;
  QMatrix4x4 panoramaTransform_;
  TextureGrid grid_;
  bool clampToCircle_;
  std::unique_ptr<QOpenGLBuffer> blendBuffer_;
  std::vector<float> blendUVs_;
};

}  // namespace detail
}  // namespace orb3d
