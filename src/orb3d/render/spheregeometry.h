// A latitude-longitude sphere seen from inside, textured with an equirectangular image. Y is the
// polar axis; row 0 is the pole at +Y.
#pragma once

#include "abstractgeometry.h"

namespace orb3d {

class SphereGeometry : public AbstractGeometry {
 public:
  SphereGeometry(float radius, unsigned columns, unsigned rows);
  void initGeometry() override;
  void initUV() override;
  void calculateModelMatrix() override;

 protected:
  float radius_;
};

}  // namespace orb3d
