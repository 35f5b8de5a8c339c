/*
 * Builds a sphere of 100 by 50 segments textured with the scene's texture through one material
 * made from simple.vert and simple.frag. The material, geometry and mesh are made into local
 * owners and moved into the members only at the end. If any step throws, the members stay null and
 * render draws nothing.
 */
#include "spherescene.h"

#include <QDebug>

#include "material.h"
#include "mesh.h"
#include "spheregeometry.h"

namespace orb3d {

SphereScene::SphereScene(int srcWidth, int srcHeight, float radius)
    : SingleMeshScene(srcWidth, srcHeight), radius_(radius) {}

SphereScene::~SphereScene() = default;

void SphereScene::create() {
  // Checked before Scene::create(), so no texture is made for an unusable size.
  if (!sourceSizeUsable()) fail("creating material failed ", "creating material failed.", __FILE__, __LINE__);
  Scene::create();
  // Built aside and kept only when everything was made, so a failure leaves nothing to draw.
  std::unique_ptr<Material> material(
      new Material(vertexSource("simple.vert"), fragmentSource("simple.frag"), texture_));
  if (!material->create()) fail("creating material failed ", "creating material failed.", __FILE__, __LINE__);
  std::unique_ptr<SphereGeometry> geometry(new SphereGeometry(radius_, 100, 50));
  std::unique_ptr<Mesh> mesh(new Mesh(material.get(), geometry.get()));
  if (!mesh->create()) fail("creating mesh failed", "creating mesh failed.", __FILE__, __LINE__);

  material_ = std::move(material);
  geometry_ = std::move(geometry);
  mesh_ = std::move(mesh);
}

void SphereScene::setUpsidedown(bool upsidedown) {
  Scene::setUpsidedown(upsidedown);
  qDebug() << "upsidedown" << upsidedown;
  // Upside down means no X rotation; otherwise the sphere turns 180 degrees about X. Before
  // create() there is no geometry, so only the flag is stored.
  if (geometry_) geometry_->setRotationX(upsidedown ? 0 : 180);
}

}  // namespace orb3d
