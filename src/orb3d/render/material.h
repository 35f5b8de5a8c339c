// One GLSL program, the texture it samples and its uniform values. The values live on the CPU and
// are sent again at every draw, so they may be set at any time, with or without a context.
#pragma once

#include <QMatrix4x4>
#include <QString>
#include <QVector3D>
#include <map>
#include <memory>
#include <string>

class QOpenGLShaderProgram;

namespace orb3d {

class AbstractTextureProxy;

class Material {
 public:
  Material(const QString& vertexShaderFile, const QString& fragmentShaderFile);
  Material(const QString& vertexShaderSource, QString fragmentShaderSource, AbstractTextureProxy* texture);
  virtual ~Material();

  virtual void setTexture(AbstractTextureProxy* texture);
  // Compiles and links; false without a current context or when a shader does not build.
  virtual bool create();
  virtual void setShaderUniformValue(const char* name, float value);
  virtual void setShaderUniformValue(const char* name, QMatrix4x4 value);
  virtual void setShaderUniformValue(const char* name, const QVector3D& value);
  virtual void applyShaderUniformValue();
  bool uniformNameExists(const char* name);

  AbstractTextureProxy* texture() const { return texture_; }
  QOpenGLShaderProgram* program() const { return program_.get(); }
  const std::map<std::string, float>& floatUniforms() const { return floats_; }

 private:
  AbstractTextureProxy* texture_ = nullptr;
  std::unique_ptr<QOpenGLShaderProgram> program_;
  bool fromFiles_;
  QString vertexShader_;
  QString fragmentShader_;
  std::map<std::string, float> floats_;
  std::map<std::string, QMatrix4x4> matrices_;
  std::map<std::string, QVector3D> vectors_;
};

}  // namespace orb3d
