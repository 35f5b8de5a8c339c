/*
 * Draws one mesh and forwards texture and depurple changes to its material. Before a successful
 * create(), render draws nothing and the setters only record the value.
 */
#include "singlemeshscene.h"

#include "material.h"
#include "mesh.h"

namespace orb3d {
namespace detail {

SingleMeshScene::SingleMeshScene(int srcWidth, int srcHeight) : Scene(srcWidth, srcHeight) {}

SingleMeshScene::~SingleMeshScene() = default;

void SingleMeshScene::render(Camera* camera, QOpenGLFunctions* functions) {
  if (mesh_) mesh_->render(camera, functions);
}

void SingleMeshScene::setTexture(AbstractTextureProxy* texture) {
  Scene::setTexture(texture);
  if (material_) material_->setTexture(texture);
}

void SingleMeshScene::setDepurple(bool depurple) {
  Scene::setDepurple(depurple);
  // The flag reaches the shader as a float uniform, 1 or 0.
  if (material_) material_->setShaderUniformValue("uDepurple", depurple ? 1.0f : 0.0f);
}

}  // namespace detail
}  // namespace orb3d
