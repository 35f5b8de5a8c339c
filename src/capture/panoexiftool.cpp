/*
 * Wraps one exiv2 image. The constructor opens the file and reads its metadata once, keeping a
 * copy of its EXIF tags that setExif edits. findExif reads the tags as the file had them, and
 * writeMetaData pushes the edited copy, together with any XMP set by addGPanoXmpData, back into
 * the file. When opening yields no image, every method returns at once and the file is left as it
 * was.
 */
#include "panoexiftool.h"

#include <QDebug>

#include <string>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

PanoExifTool::PanoExifTool(const QString& path) {
  const std::string localPath = path.toLocal8Bit().toStdString();
  image_ = Exiv2::ImageFactory::open(localPath, true);
  if (image_.get() != nullptr) {
    // The copy is taken only after readMetadata, so it starts from the tags the file holds.
    image_->readMetadata();
    exifData_ = image_->exifData();
  }
}

PanoExifTool::~PanoExifTool() = default;

void PanoExifTool::addGPanoXmpData() {
  if (image_.get() == nullptr) return;
  // The cropped and full sizes are both the image's own, with left and top at zero: the picture is
  // declared as the whole, uncropped panorama.
  const std::string width = std::to_string(image_->pixelWidth());
  const std::string height = std::to_string(image_->pixelHeight());

  // A fresh set, so that no property of an earlier tool survives next to ours.
  Exiv2::XmpData xmp;
  xmp["Xmp.GPano.UsePanoramaViewer"] = "True";
  xmp["Xmp.GPano.CaptureSoftware"] = "Kestrova";
  xmp["Xmp.GPano.StitchingSoftware"] = "Kestrova Vantage";
  xmp["Xmp.GPano.ProjectionType"] = "equirectangular";
  xmp["Xmp.GPano.CroppedAreaImageWidthPixels"] = width;
  xmp["Xmp.GPano.CroppedAreaImageHeightPixels"] = height;
  xmp["Xmp.GPano.FullPanoWidthPixels"] = width;
  xmp["Xmp.GPano.FullPanoHeightPixels"] = height;
  xmp["Xmp.GPano.CroppedAreaLeftPixels"] = "0";
  xmp["Xmp.GPano.CroppedAreaTopPixels"] = "0";
  xmp["Xmp.GPano.InitialViewVerticalFOVDegrees"] = "95";
  image_->setXmpData(xmp);
}

void PanoExifTool::setExif(const QString& key, const QString& value) {
  if (image_.get() == nullptr) return;
  exifData_[key.toUtf8().toStdString()] = value.toUtf8().toStdString();
}

QString PanoExifTool::findExif(const QString& key) {
  if (image_.get() == nullptr) return QString();
  try {
    // The file's tags, not the edited copy: the question is what the camera wrote.
    Exiv2::ExifData fromFile = image_->exifData();
    const auto it = fromFile.findKey(Exiv2::ExifKey(key.toUtf8().toStdString()));
    if (it == fromFile.end()) return QString();
    return QString::fromUtf8(it->toString().c_str());
  } catch (const Exiv2::AnyError& e) {
    qCritical() << "failed to find exif key," << key << ";" << e.what();
    return QString();
  }
}

void PanoExifTool::writeMetaData() {
  if (image_.get() == nullptr) return;
  // The edited copy replaces the image's EXIF only here. Tags set with setExif before this call
  // reach the file in the same write as the XMP.
  image_->setExifData(exifData_);
  image_->writeMetadata();
}
