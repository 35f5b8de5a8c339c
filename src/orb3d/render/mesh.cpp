/*
 * Draws one geometry with one material. create() builds the geometry's buffers for the material's
 * program once a context is current, and render() draws from them. render() binds texture,
 * uniforms, program and buffers, issues a single indexed triangle draw and then unbinds in reverse
 * order. Mesh owns neither the material nor the geometry, so both must outlive it.
 */
#include "mesh.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>

#include "abstractgeometry.h"
#include "abstracttextureproxy.h"
#include "camera.h"
#include "material.h"

namespace orb3d {

Mesh::Mesh(Material* material, AbstractGeometry* geometry) : material_(material), geometry_(geometry) {}

Mesh::~Mesh() = default;

bool Mesh::create() {
  if (!QOpenGLContext::currentContext()) return false;
  geometry_->createBuffers(material_->program(), nextLocation_);
  return true;
}

void Mesh::render(Camera* camera, QOpenGLFunctions* functions) {
  // Without buffers the draw would read indices from client memory at address 0.
  if (!camera || !functions || !geometry_->hasBuffers()) return;
  AbstractTextureProxy* texture = material_->texture();
  if (texture) texture->bind();
  material_->applyShaderUniformValue();
  QOpenGLShaderProgram* program = material_->program();
  program->bind();
  // The product acts right to left on column vectors, so a vertex is placed by the model matrix
  // first, then by the view, then by the projection.
  program->setUniformValue("modelviewprojectionMat",
                           camera->projectionMatrix() * camera->viewMatrix() * geometry_->modelMatrix());
  geometry_->bindAttributeBuffers(program);
  geometry_->bindIndexBuffer();
  // Indices are read as 32-bit unsigned values from the bound index buffer, starting at offset 0
  // (the null pointer).
  functions->glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(geometry_->indexCount()), GL_UNSIGNED_INT,
                            nullptr);
  geometry_->disableAttributeBuffers(program);
  program->release();
  if (texture) texture->release();
}

}  // namespace orb3d
