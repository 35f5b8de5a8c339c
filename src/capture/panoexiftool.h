// EXIF and GPano XMP tagging of a written panorama photo, over exiv2.
#pragma once

#include <QString>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

// Opens one image file, edits a copy of its EXIF data and its XMP data, and writes both back into
// the same file. Opening and writing raise Exiv2::AnyError (a file exiv2 cannot read or write);
// the caller decides what a failure means for the job.
class PanoExifTool {
 public:
  explicit PanoExifTool(const QString& path);
  ~PanoExifTool();
  PanoExifTool(const PanoExifTool&) = delete;
  PanoExifTool& operator=(const PanoExifTool&) = delete;

  // Replaces the file's XMP, in memory, by exactly the panorama-viewer property set.
  void addGPanoXmpData();
  // Sets one EXIF tag in the edited copy; exiv2 converts the text to the tag's type.
  void setExif(const QString& key, const QString& value);
  // The tag's value as the file had it when opened; empty when absent or not a valid key.
  QString findExif(const QString& key);
  // Rewrites the file with the edited EXIF copy and the XMP set by addGPanoXmpData().
  void writeMetaData();

 private:
  // exiv2 0.27 still hands images out as std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Exiv2::Image::AutoPtr image_;
#pragma GCC diagnostic pop
  Exiv2::ExifData exifData_;
};
