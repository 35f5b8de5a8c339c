/*
 * Fills two per-vertex coordinate arrays for a dual-lens shape: lens 0's into the base
 * texcoordArray, lens 1's after a half turn about Z into blendUVs_, whose own buffer joins the
 * base buffers on create, bind, disable and upload. Changing the panorama transform, lens model or
 * texture size only marks the coordinates stale.
 */
#include "duallensgeometry.h"

#include <QOpenGLBuffer>

#include "fisheyeuv.h"

namespace orb3d {
namespace detail {

DualLensGeometry::DualLensGeometry(const DualFisheyeModel& model, unsigned columns, unsigned rows,
                                   bool clampToCircle)
    : AbstractGeometry(columns, rows), model_(model), clampToCircle_(clampToCircle) {}

DualLensGeometry::~DualLensGeometry() = default;

void DualLensGeometry::createBuffers(QOpenGLShaderProgram* program, int& location) {
  AbstractGeometry::createBuffers(program, location);
  createBlendBuffer(blendBuffer_, program, location);
}

void DualLensGeometry::bindAttributeBuffers(QOpenGLShaderProgram* program) {
  AbstractGeometry::bindAttributeBuffers(program);
  bindBlendBuffer(blendBuffer_.get(), program);
}

void DualLensGeometry::disableAttributeBuffers(QOpenGLShaderProgram* program) {
  AbstractGeometry::disableAttributeBuffers(program);
  disableBlendBuffer(program);
}

// 0 until createBuffers has made the buffer.
unsigned DualLensGeometry::blendBufferId() const { return blendBuffer_ ? blendBuffer_->bufferId() : 0; }

void DualLensGeometry::initUV() {
  createUV(texcoordArray, model_.lens0, QMatrix4x4());
  QMatrix4x4 halfTurn;
  halfTurn.rotate(180.0f, 0, 0, 1);
  createUV(blendUVs_, model_.lens1, halfTurn);
}

void DualLensGeometry::updateUVs() {
  AbstractGeometry::updateUVs();
  uploadBlendBuffer(blendBuffer_.get(), blendUVs_);
}

void DualLensGeometry::setPanoramaTransform(const QMatrix4x4& transform) {
  panoramaTransform_ = transform;
  invalidateUV();
}

void DualLensGeometry::setFisheyeModel(const DualFisheyeModel& model) {
  model_ = model;
  invalidateUV();
}

void DualLensGeometry::setTextureSize(int width, int height) {
  // An unchanged size returns early, so the coordinates are not recomputed.
  if (grid_.width == width && grid_.height == height) return;
  grid_ = {width, height};
  invalidateUV();
}

void DualLensGeometry::createUV(std::vector<float>& out, const FisheyeLens& lens, const QMatrix4x4& extra) {
  beforeCreateUV();
  const QMatrix4x4 toLens = lensRotation(lens);
  const bool flip = ksvutil::needFlipHorizontal(model_.version);
  out.clear();
  // Zero columns or rows leave an empty array, after beforeCreateUV has still run.
  if (columns_ == 0 || rows_ == 0) return;
  // Both loops are inclusive: 50 rows by 100 columns give 51 x 101 = 5151 coordinate entries.
  for (unsigned i = 0; i <= rows_; ++i) {
    for (unsigned j = 0; j <= columns_; ++j) {
      // The panorama transform applies first, then the extra turn, then the lens's own rotation.
      const QVector3D d = toLens * (extra * (panoramaTransform_ * vertexDirection(i, j)));
      appendLensUV(out, lens, d, clampToCircle_, flip, grid_);
    }
  }
}

}  // namespace detail
}  // namespace orb3d
