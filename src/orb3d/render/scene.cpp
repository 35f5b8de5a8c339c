#include "scene.h"

namespace orb3d {

Scene::Scene(int srcWidth, int srcHeight) : srcWidth_(srcWidth), srcHeight_(srcHeight) {}

Scene::~Scene() = default;

void Scene::setTexture(AbstractTextureProxy* texture) { texture_ = texture; }

AbstractTextureProxy* Scene::texture() const { return texture_; }

}  // namespace orb3d
