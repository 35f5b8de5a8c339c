// What a renderable draws: the source texture of one frame mapped onto the output by the scene's
// meshes. Concrete scenes build their materials and meshes in create() and draw them in render().
//
// Threads: every operation runs on the thread whose OpenGL context is current (the renderer's
// thread: the photo job's main thread or the video export's stitching thread). Flag setters touch
// no OpenGL but are called there as well.
#pragma once

#include <QOpenGLTexture>
#include <QString>
#include <memory>

class QOpenGLFunctions;

namespace orb3d {

class AbstractTextureProxy;
class Camera;

class Scene {
 public:
  Scene(int srcWidth, int srcHeight);
  virtual ~Scene();

  virtual void render(Camera* camera, QOpenGLFunctions* functions) = 0;
  // Makes the source texture (with a current context). Concrete scenes go on to build their
  // materials and meshes and throw orb3d::shader_error when one cannot be built; a scene whose
  // creation failed draws nothing.
  virtual void create();
  // Uploads one frame of the source size whose rows follow one another without padding. False,
  // with a log line, when the frame is refused: no texture (a failed creation), a texture the driver
  // would not hold (larger than its limit), arguments that do not describe the frame. Such a scene
  // would draw an incomplete texture, black, so the caller must not use what it draws.
  virtual bool setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data);
  // The same with rows `bytesPerLine` bytes apart (a video frame's padded lines).
  virtual bool setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data,
                       int bytesPerLine);
  virtual void resetSourceSize(int width, int height);
  virtual void setUpsidedown(bool upsidedown);
  virtual bool upsidedown() const;
  // The current texture; the former one is neither released nor freed. setData keeps filling the
  // source texture made by create().
  virtual void setTexture(AbstractTextureProxy* texture);
  virtual void setDepurple(bool depurple);
  virtual AbstractTextureProxy* texture() const;
  virtual void createTexture();
  bool depurple() const { return depurple_; }

  int sourceWidth() const { return srcWidth_; }
  int sourceHeight() const { return srcHeight_; }
  AbstractTextureProxy* sourceTexture() const { return sourceTexture_; }

 protected:
  // False, with a critical log line, when the source size is not positive: such a scene is
  // refused at creation.
  bool sourceSizeUsable() const;
  // Bytes of one row of the source size without padding; 0 for a format/type pair not known.
  int tightRowBytes(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type) const;
  // The vertex shader's text and the fragment shader's text with the depurple filter appended.
  static QString vertexSource(const char* file);
  static QString fragmentSource(const char* file);
  // Writes the critical log line and throws orb3d::shader_error(message, file, line).
  [[noreturn]] static void fail(const char* logLine, const char* message, const char* file,
                                unsigned long line);

  AbstractTextureProxy* texture_ = nullptr;
  AbstractTextureProxy* sourceTexture_ = nullptr;
  std::unique_ptr<AbstractTextureProxy> ownedTexture_;
  int srcWidth_;
  int srcHeight_;
  bool upsidedown_ = false;
  bool depurple_ = false;
};

}  // namespace orb3d

namespace ksvutil {

// The text of a file (a path starting with ":" names a Qt resource), one character per byte, up
// to the first zero byte; empty when the file cannot be opened.
QString getFileContents(const QString& path);

}  // namespace ksvutil
