// Ties the render targets of one renderer to its frames: at the end of every frame each
// registered target is marked for clearing.
#pragma once

#include <QObject>
#include <QVector>

namespace orb3d {

class Renderer;
class RenderTarget;

class RenderTargetManager : public QObject {
  Q_OBJECT
 public:
  // A new manager for the renderer on every call; the renderer keeps the one it asked for.
  static RenderTargetManager* get(Renderer* renderer);

  explicit RenderTargetManager(Renderer* renderer);
  ~RenderTargetManager() override;

  void registerRenderTarget(RenderTarget* target);
  void unregisterRenderTarget(RenderTarget* target);
  const QVector<RenderTarget*>& targets() const { return targets_; }

 private:
  Renderer* renderer_;
  QVector<RenderTarget*> targets_;
};

}  // namespace orb3d
