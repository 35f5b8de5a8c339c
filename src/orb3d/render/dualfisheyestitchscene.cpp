/*
 * Builds the stitching scene's only geometry, a plane of 100 columns by 50 rows, and hands it to
 * the base's createShape together with the shader names, error texts and plane-size uniforms.
 */
#include "dualfisheyestitchscene.h"

#include "dualfisheyeplanegeometry.h"

namespace orb3d {

DualFisheyeStitchScene::DualFisheyeStitchScene(int srcWidth, int srcHeight, const QString& offset,
                                               float planeHeight)
    : FisheyeStitchSceneBase(srcWidth, srcHeight, offset), planeHeight_(planeHeight) {}

DualFisheyeStitchScene::~DualFisheyeStitchScene() = default;

void DualFisheyeStitchScene::create() {
  std::unique_ptr<DualFisheyePlaneGeometry> geometry(
      new DualFisheyePlaneGeometry(fisheyeModel(), planeHeight_, 100, 50));
  // Turned before the handover, so the mesh is built with this rotation.
  geometry->setRotationY(-90);
  createShape({"fisheyeplane.vert",
               "fisheyeplane.frag",
               "fisheyeplane_dualtexture.frag",
               "Creating material failed.",
               "create mesh failed",
               "Creating mesh failed",
               {{"uPlaneWidth", 2 * planeHeight_}, {"uPlaneHeight", planeHeight_}}},
              std::move(geometry));
  // Each create starts from an identity panorama transform.
  setPanoramaTransform(QMatrix4x4());
}

// The cast holds because create here only ever hands a DualFisheyePlaneGeometry to createShape.
DualFisheyePlaneGeometry* DualFisheyeStitchScene::geometry() const {
  return static_cast<DualFisheyePlaneGeometry*>(lensGeometry());
}

}  // namespace orb3d
