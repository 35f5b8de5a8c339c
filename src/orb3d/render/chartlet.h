// A logo image with a scale and a pre-rotation, reloaded when its source changes.
#pragma once

#include <QImage>
#include <QMatrix4x4>
#include <QObject>
#include <QString>

namespace orb3d {

class Chartlet : public QObject {
  Q_OBJECT
 public:
  explicit Chartlet(const QString& source);
  ~Chartlet() override;

  void load();
  void setSource(const QString& source);
  void setScale(float scale);
  void setPreRotation(const QMatrix4x4& rotation);

  float scale() const { return scale_; }
  QMatrix4x4 preRotation() const { return preRotation_; }
  QString source() const { return source_; }
  QImage* currentImage() const { return image_; }

 signals:
  void imageChanged();
  void propertyChanged();

 private:
  float scale_ = 1.0f;
  QString source_;
  QImage* image_ = nullptr;
  QMatrix4x4 preRotation_;
};

}  // namespace orb3d
