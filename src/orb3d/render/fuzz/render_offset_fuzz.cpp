// The renderer's reading of an offset text (job files carry it): read, and when it counts as
// valid, the lens lookups of a small stitching mesh are computed from it.
#include <QString>
#include <cstddef>
#include <cstdint>

#include "dualfisheyeplanegeometry.h"
#include "fisheyelens.h"
#include "singlefisheyeplanegeometry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const orb3d::DualFisheyeModel model(text);
  if (!model.valid) return 0;
  orb3d::DualFisheyePlaneGeometry plane(model, 64, 8, 4);
  plane.initGeometry();
  plane.initUV();
  orb3d::SingleFisheyePlaneGeometry single(model.lens1, 64, 64, 200, 8, 4);
  single.initUV();
  return 0;
}
