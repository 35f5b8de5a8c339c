// The rectangle that renderers and renderables draw into, in OpenGL window coordinates.
#pragma once

namespace orb3d {

struct Viewport {
  Viewport() = default;
  Viewport(float x, float y, float width, float height);
  // Copies are traced at debug level: frames are short and a stray copy in a hot path shows there.
  Viewport(const Viewport& other);
  Viewport& operator=(const Viewport& other);

  float x = 0;
  float y = 0;  // bottom edge
  float width = 0;
  float height = 0;
};

}  // namespace orb3d
