// What scenes, materials and render passes bind: one or two OpenGL textures behind one interface.
#pragma once

namespace orb3d {

class AbstractTextureProxy {
 public:
  virtual ~AbstractTextureProxy() = default;
  virtual void bind() = 0;
  virtual void release() = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual void setSize(int width, int height, int depth) = 0;
  virtual void destroy() = 0;
  // Texture unit of the last bind, 0 for GL_TEXTURE0.
  virtual int boundUnit() const = 0;
};

}  // namespace orb3d
