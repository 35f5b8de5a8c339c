// A renderable with a chain of render passes: each pass draws into its own target, whose texture
// feeds the next pass and finally the composite's own scene.
#pragma once

#include <QVector>

#include "renderable.h"

namespace orb3d {

class CompositeRenderable : public Renderable {
 public:
  explicit CompositeRenderable(RenderTarget* target = nullptr);

  void appendSubRenderable(Renderable* renderable);
  void removeSubRenderable(Renderable* renderable);
  const QVector<Renderable*>& subRenderables() const { return subRenderables_; }

  void render() override;

 protected:
  QVector<Renderable*> subRenderables_;
};

}  // namespace orb3d
