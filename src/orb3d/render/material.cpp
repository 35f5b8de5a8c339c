/*
 * Holds a shader program built from files or from source text, the texture it samples, and uniform
 * values. The uniforms are only recorded when set and are pushed to the program by
 * applyShaderUniformValue. create needs a current OpenGL context. The uniform setters may be
 * called before or after it, because nothing reaches the program until values are applied.
 */
#include "material.h"

#include <QOpenGLContext>
#include <QOpenGLShader>
#include <QOpenGLShaderProgram>
#include <string>

#include "abstracttextureproxy.h"
#include "dualtexture2d.h"
#include "outputline.h"

namespace orb3d {

// This form has no texture, so applyShaderUniformValue sets no sampler uniforms unless setTexture
// is called.
Material::Material(const QString& vertexShaderFile, const QString& fragmentShaderFile)
    : program_(new QOpenGLShaderProgram()),
      fromFiles_(true),
      vertexShader_(vertexShaderFile),
      fragmentShader_(fragmentShaderFile) {}

Material::Material(const QString& vertexShaderSource, QString fragmentShaderSource,
                   AbstractTextureProxy* texture)
    : texture_(texture),
      program_(new QOpenGLShaderProgram()),
      fromFiles_(false),
      vertexShader_(vertexShaderSource),
      fragmentShader_(fragmentShaderSource) {}

Material::~Material() = default;

void Material::setTexture(AbstractTextureProxy* texture) { texture_ = texture; }

bool Material::create() {
  // Without a current context nothing is compiled and false is returned.
  if (!QOpenGLContext::currentContext()) return false;
  // The shaders are children of the program, so they go with it.
  QOpenGLShader* vertex = new QOpenGLShader(QOpenGLShader::Vertex, program_.get());
  QOpenGLShader* fragment = new QOpenGLShader(QOpenGLShader::Fragment, program_.get());
  if (fromFiles_) {
    // The compile results are not checked, so create's result is that of link alone.
    vertex->compileSourceFile(vertexShader_);
    fragment->compileSourceFile(fragmentShader_);
  } else {
    vertex->compileSourceCode(vertexShader_);
    fragment->compileSourceCode(fragmentShader_);
  }
  program_->addShader(vertex);
  program_->addShader(fragment);
  return program_->link();
}

// Values are recorded per name, and setting the same name again replaces the earlier value.
void Material::setShaderUniformValue(const char* name, float value) { floats_[name] = value; }

void Material::setShaderUniformValue(const char* name, QMatrix4x4 value) { matrices_[name] = value; }

void Material::setShaderUniformValue(const char* name, const QVector3D& value) { vectors_[name] = value; }

bool Material::uniformNameExists(const char* name) {
  // This is true for a name recorded as any of the three kinds; it does not check whether the
  // shader declares it.
  return floats_.count(name) || matrices_.count(name) || vectors_.count(name);
}

void Material::applyShaderUniformValue() {
  program_->bind();
  if (texture_) {
    // The sampler takes the unit the texture reported at its last bind, so the texture must be
    // bound before this call.
    const int unit = texture_->boundUnit();
    program_->setUniformValue("orb_texture", unit);
    ksv::writeOutputLine("orb_texture:" + std::to_string(unit));
    if (auto* dual = dynamic_cast<DualTexture2D*>(texture_)) {
      // A two-part texture also sends its second half's unit to orb_texture2.
      const int second = dual->secondHalf()->boundUnit();
      program_->setUniformValue("orb_texture2", second);
      ksv::writeOutputLine("dual texture" + std::to_string(unit) + ";" + std::to_string(second));
    }
  }
  // Every recorded value is sent again on each call, each kind in its map's key order.
  for (const auto& entry : floats_) program_->setUniformValue(entry.first.c_str(), entry.second);
  for (const auto& entry : matrices_) program_->setUniformValue(entry.first.c_str(), entry.second);
  for (const auto& entry : vectors_) program_->setUniformValue(entry.first.c_str(), entry.second);
}

}  // namespace orb3d
