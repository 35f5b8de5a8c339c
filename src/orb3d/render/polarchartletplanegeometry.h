// The flat equirectangular grid on which a logo patch is placed around the nadir.
#pragma once

#include <QMatrix4x4>
#include <QVector2D>
#include <QVector3D>

#include "abstractgeometry.h"

namespace orb3d {

class PolarChartletPlaneGeometry : public AbstractGeometry {
 public:
  PolarChartletPlaneGeometry(int panoHeight, int chartletWidth, int chartletHeight, int columns, int rows);
  void initGeometry() override;
  void initUV() override;

  void setPanoramaTransform(const QMatrix4x4& transform);
  void setPolar(const QVector3D& polar);
  void setUp(float a, float b);
  void updateTransform();

 private:
  int panoHeight_;
  int chartletWidth_;
  int chartletHeight_;
  QVector2D up_{0, 0};
  QVector3D polar_{0, 0, 0};
  QMatrix4x4 transform_;
};

}  // namespace orb3d
