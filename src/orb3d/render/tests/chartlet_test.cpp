// The logo record: its picture loads from the source, and its signals fire only on a change.
#include "chartlet.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include "gltestsupport.h"

namespace {

TEST(Chartlet, LoadsItsSourceAndSignalsChanges) {
  orb3dtest::ensureGuiApplication();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString logo = dir.filePath("logo.png");
  QImage picture(6, 4, QImage::Format_RGB32);
  picture.fill(qRgb(10, 20, 30));
  ASSERT_TRUE(picture.save(logo));

  orb3d::Chartlet chartlet(logo);
  ASSERT_NE(chartlet.currentImage(), nullptr);
  EXPECT_EQ(chartlet.currentImage()->size(), QSize(6, 4));
  EXPECT_EQ(chartlet.currentImage()->pixel(0, 0), qRgb(10, 20, 30));

  int images = 0, properties = 0;
  QObject::connect(&chartlet, &orb3d::Chartlet::imageChanged, [&images] { ++images; });
  QObject::connect(&chartlet, &orb3d::Chartlet::propertyChanged, [&properties] { ++properties; });
  chartlet.setSource(logo);  // the same source: nothing to do
  chartlet.setScale(1.0f);
  chartlet.setPreRotation(QMatrix4x4());
  EXPECT_EQ(images, 0);
  EXPECT_EQ(properties, 0);
  chartlet.setScale(2.0f);
  QMatrix4x4 turned;
  turned.rotate(90, 0, 0, 1);
  chartlet.setPreRotation(turned);
  chartlet.setPreRotation(turned);
  EXPECT_EQ(properties, 2);
  EXPECT_EQ(chartlet.scale(), 2.0f);
  EXPECT_EQ(chartlet.preRotation(), turned);

  // A source that does not load leaves a null picture and says nothing.
  chartlet.setSource(dir.filePath("missing.png"));
  EXPECT_EQ(images, 0);
  ASSERT_NE(chartlet.currentImage(), nullptr);
  EXPECT_TRUE(chartlet.currentImage()->isNull());
  chartlet.setSource(logo);
  EXPECT_EQ(images, 1);
  chartlet.load();
  EXPECT_EQ(images, 2);

  orb3d::Chartlet empty{QString()};
  EXPECT_EQ(empty.currentImage(), nullptr);
}

}  // namespace
