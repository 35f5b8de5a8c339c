/*
 * Runs a composite's sub-renderables as a chain each frame: the scene's texture feeds the first
 * pass, each pass's target texture feeds the next, and the last becomes the scene's texture before
 * the composite draws itself.
 */
#include "compositerenderable.h"

#include <QDebug>

#include "framebuffertexture.h"
#include "rendertarget.h"
#include "scene.h"

namespace orb3d {

CompositeRenderable::CompositeRenderable(RenderTarget* target) : Renderable(target) {}

void CompositeRenderable::appendSubRenderable(Renderable* renderable) {
  // Null and already listed passes are ignored, so no pass runs twice in one frame.
  if (!renderable || subRenderables_.contains(renderable)) return;
  renderable->initOpenGL();
  renderable->setRenderer(renderer_);
  subRenderables_.append(renderable);
}

void CompositeRenderable::removeSubRenderable(Renderable* renderable) {
  if (!subRenderables_.contains(renderable)) return;
  renderable->setRenderer(nullptr);
  subRenderables_.removeAll(renderable);
}

void CompositeRenderable::render() {
  // The chain starts from the scene's texture; with no scene there is no chain to feed.
  if (!scene_) {
    Renderable::render();
    return;
  }
  AbstractTextureProxy* texture = scene_->texture();
  for (int i = 0; i < subRenderables_.size(); ++i) {
    Renderable* pass = subRenderables_[i];
    // A skipped pass leaves the texture unchanged, so the next pass gets what this one would have
    // received.
    if (!pass->renderTarget()) {
      qCritical() << "skip rendering renderable,which has no rendertarget";
      continue;
    }
    pass->setTexture(texture);
    pass->render();
    texture = pass->renderTarget()->targetTexture();
  }
  scene_->setTexture(texture);
  Renderable::render();
}

}  // namespace orb3d
