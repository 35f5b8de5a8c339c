/*
 * Keeps a list of render targets and connects each one to its renderer's end-of-render signal. As
 * a result, each registered target marks its background dirty when a frame ends and clears on its
 * next bind.
 */
#include "rendertargetmanager.h"

#include "renderer.h"
#include "rendertarget.h"

namespace orb3d {

RenderTargetManager* RenderTargetManager::get(Renderer* renderer) {
  // Nothing is cached: each call allocates a new manager with no QObject parent.
  return new RenderTargetManager(renderer);
}

RenderTargetManager::RenderTargetManager(Renderer* renderer) : renderer_(renderer) {}

RenderTargetManager::~RenderTargetManager() = default;

void RenderTargetManager::registerRenderTarget(RenderTarget* target) {
  if (!target) return;
  connect(renderer_, &Renderer::onRenderEnd, target, &RenderTarget::invalidateBackground);
  targets_.append(target);
}

void RenderTargetManager::unregisterRenderTarget(RenderTarget* target) {
  if (!target) return;
  targets_.removeAll(target);
  disconnect(renderer_, &Renderer::onRenderEnd, target, &RenderTarget::invalidateBackground);
}

}  // namespace orb3d
