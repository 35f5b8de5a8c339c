// A flat grid showing a whole texture, u across the columns and v down the rows.
#pragma once

#include "abstractgeometry.h"

namespace orb3d {

class PlaneGeometry : public AbstractGeometry {
 public:
  PlaneGeometry(int planeWidth, int planeHeight, unsigned columns, unsigned rows);
  void initGeometry() override;
  void initUV() override;

 private:
  int planeWidth_;
  int planeHeight_;
};

}  // namespace orb3d
