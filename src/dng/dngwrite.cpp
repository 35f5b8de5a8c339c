// Writing a stitched mosaic as a DNG: libtiff writes the raw image and the input's camera and
// colour tags, and exiv2 carries the input's EXIF and XMP over.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <memory>
#include <vector>

#include "dngfile.h"
#include "dngtiff.h"
#include "localfile.h"

namespace ksv::dng {

namespace {

bool fail(std::string* error, const std::string& text) {
  if (error && error->empty()) *error = text;
  return false;
}

// Tags carried over from the input: the camera, its colour and level description and the
// photographer's data. Nothing that describes the input's geometry (sizes, active and masked
// areas, crops, black-level deltas, opcode lists, transparency, raw digests) is among them, nor a
// linearisation table: the decoder has already applied it to the samples that were stitched.
const uint32_t kCopiedTags[] = {
    TIFFTAG_MAKE,
    TIFFTAG_MODEL,
    TIFFTAG_DATETIME,
    TIFFTAG_ARTIST,
    TIFFTAG_COPYRIGHT,
    TIFFTAG_UNIQUECAMERAMODEL,
    TIFFTAG_LOCALIZEDCAMERAMODEL,
    TIFFTAG_CAMERASERIALNUMBER,
    TIFFTAG_LENSINFO,
    TIFFTAG_WHITELEVEL,
    TIFFTAG_DEFAULTSCALE,
    TIFFTAG_BESTQUALITYSCALE,
    TIFFTAG_COLORMATRIX1,
    TIFFTAG_COLORMATRIX2,
    TIFFTAG_CAMERACALIBRATION1,
    TIFFTAG_CAMERACALIBRATION2,
    TIFFTAG_REDUCTIONMATRIX1,
    TIFFTAG_REDUCTIONMATRIX2,
    TIFFTAG_ANALOGBALANCE,
    TIFFTAG_ASSHOTNEUTRAL,
    TIFFTAG_ASSHOTWHITEXY,
    TIFFTAG_BASELINEEXPOSURE,
    TIFFTAG_BASELINENOISE,
    TIFFTAG_BASELINESHARPNESS,
    TIFFTAG_BAYERGREENSPLIT,
    TIFFTAG_LINEARRESPONSELIMIT,
    TIFFTAG_CHROMABLURRADIUS,
    TIFFTAG_ANTIALIASSTRENGTH,
    TIFFTAG_SHADOWSCALE,
    TIFFTAG_MAKERNOTESAFETY,
    TIFFTAG_CALIBRATIONILLUMINANT1,
    TIFFTAG_CALIBRATIONILLUMINANT2,
    detail::kForwardMatrix1,
    detail::kForwardMatrix2,
    detail::kNoiseProfile,
    detail::kBaselineExposureOffset,
    detail::kDefaultBlackRender,
    detail::kProfileName,
    detail::kProfileEmbedPolicy,
    detail::kCameraCalibrationSignature,
    detail::kProfileCalibrationSignature,
};

// Copies one tag as libtiff represents it (its own field definition says how the value is passed).
// False when the input does not have it.
bool copyTag(TIFF* in, TIFF* out, uint32_t tag) {
  const TIFFField* field = TIFFFindField(in, tag, TIFF_ANY);
  if (!field || !TIFFFindField(out, tag, TIFF_ANY)) return false;
  const int count = TIFFFieldReadCount(field);
  const TIFFDataType type = TIFFFieldDataType(field);
  const int size = TIFFFieldSetGetSize(field);
  if (TIFFFieldPassCount(field)) {
    void* data = nullptr;
    if (count == TIFF_VARIABLE2) {
      uint32_t n = 0;
      if (!TIFFGetField(in, tag, &n, &data) || !data || n == 0) return false;
      return TIFFSetField(out, tag, n, data) != 0;
    }
    uint16_t n = 0;
    if (!TIFFGetField(in, tag, &n, &data) || !data || n == 0) return false;
    return TIFFSetField(out, tag, static_cast<int>(n), data) != 0;
  }
  if (type == TIFF_ASCII) {
    char* text = nullptr;
    if (!TIFFGetField(in, tag, &text) || !text) return false;
    return TIFFSetField(out, tag, text) != 0;
  }
  if (count == 1) {
    switch (size) {
      case 1: {
        uint8_t v = 0;
        return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, static_cast<int>(v));
      }
      case 2: {
        uint16_t v = 0;
        return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, static_cast<int>(v));
      }
      case 4:
        if (type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT) {
          float v = 0;
          return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, static_cast<double>(v));
        } else {
          uint32_t v = 0;
          return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, v);
        }
      case 8:
        if (type == TIFF_DOUBLE || type == TIFF_RATIONAL || type == TIFF_SRATIONAL) {
          double v = 0;
          return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, v);
        } else {
          uint64_t v = 0;
          return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, v);
        }
      default:
        return false;
    }
  }
  void* data = nullptr;  // a fixed-size array
  return TIFFGetField(in, tag, &data) && data && TIFFSetField(out, tag, data);
}

// The black levels, re-based from the input's active area to the new image's first site: the
// stitched mosaic is RGGB from its first site, as the input was from its stored first site.
void writeBlackLevels(TIFF* raw, TIFF* out, const detail::RawImageFacts& facts) {
  uint16_t* dims = nullptr;
  uint16_t rows = 1, cols = 1;
  if (TIFFGetField(raw, TIFFTAG_BLACKLEVELREPEATDIM, &dims) && dims) {
    rows = dims[0];
    cols = dims[1];
  }
  uint16_t n = 0;
  float* levels = nullptr;
  if (!TIFFGetField(raw, TIFFTAG_BLACKLEVEL, &n, &levels) || !levels || n == 0) return;
  if (rows < 1 || cols < 1 || rows > 2 || cols > 2 || n != rows * cols) {
    // A pattern the stitched geometry cannot keep: the mean level for every site.
    double sum = 0;
    for (uint16_t i = 0; i < n; ++i) sum += levels[i];
    const float mean = static_cast<float>(sum / n);
    TIFFSetField(out, TIFFTAG_BLACKLEVEL, 1, &mean);
    return;
  }
  std::vector<float> shifted(n);
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j) {
      const uint32_t oi = (i + rows * 2 - facts.activeTop % rows) % rows;
      const uint32_t oj = (j + cols * 2 - facts.activeLeft % cols) % cols;
      shifted[i * cols + j] = levels[oi * cols + oj];
    }
  const uint16_t newDims[2] = {rows, cols};
  TIFFSetField(out, TIFFTAG_BLACKLEVELREPEATDIM, newDims);
  TIFFSetField(out, TIFFTAG_BLACKLEVEL, static_cast<int>(n), shifted.data());
}

// The input's tags are read through two handles, one on its first IFD and one on its raw image;
// its image data is never read. *opened tells whether the file at path was created or emptied.
bool writeRaw(const std::string& inputPath, const cv::Mat& mosaic, const std::string& path, bool* opened,
              std::string* error) {
  detail::registerDngTags();
  detail::TiffMessages inputMessages;
  auto inputOptions = detail::openOptions(&inputMessages);
  detail::TiffPtr main(TIFFOpenExt(inputPath.c_str(), "r", inputOptions.get()));
  detail::TiffPtr raw(TIFFOpenExt(inputPath.c_str(), "r", inputOptions.get()));
  detail::RawImageFacts facts;
  std::string why;
  if (!main || !raw) return fail(error, "the input is not a DNG");
  if (!detail::findRawImage(raw.get(), &facts, &why) || !detail::rawImageUsable(facts, &why) ||
      !detail::selectRawImage(raw.get(), facts) || !TIFFSetDirectory(main.get(), 0))
    return fail(error, "the input DNG cannot be used: " + why);

  detail::TiffMessages messages;
  auto options = detail::openOptions(&messages);
  detail::TiffPtr out(TIFFOpenExt(path.c_str(), "wl", options.get()));
  if (!out)
    return fail(error,
                "cannot create " + path + (messages.firstError.empty() ? "" : ": " + messages.firstError));
  *opened = true;
  TIFF* tif = out.get();
  const uint32_t width = static_cast<uint32_t>(mosaic.cols), height = static_cast<uint32_t>(mosaic.rows);
  const uint32_t rowsPerStrip = std::max<uint32_t>(1, (256u * 1024u) / (width * 2u));
  static const uint8_t kVersion[4] = {1, 4, 0, 0};
  static const uint8_t kBackward[4] = {1, 1, 0, 0};
  static const uint16_t kPatternDim[2] = {2, 2};
  static const uint8_t kPattern[4] = {0, 1, 1, 2};
  static const uint8_t kPlaneColours[3] = {0, 1, 2};
  const float cropOrigin[2] = {0.0f, 0.0f};
  const float cropSize[2] = {static_cast<float>(width), static_cast<float>(height)};
  bool ok =
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0) && TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) &&
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA) &&
      TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
      TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) &&
      TIFFSetField(tif, TIFFTAG_SOFTWARE, "Meridex") && TIFFSetField(tif, TIFFTAG_DNGVERSION, kVersion) &&
      TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, kBackward) &&
      TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, kPatternDim) &&
      TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, kPattern) &&
      TIFFSetField(tif, TIFFTAG_CFAPLANECOLOR, 3, kPlaneColours) && TIFFSetField(tif, TIFFTAG_CFALAYOUT, 1) &&
      TIFFSetField(tif, TIFFTAG_DEFAULTCROPORIGIN, cropOrigin) &&
      TIFFSetField(tif, TIFFTAG_DEFAULTCROPSIZE, cropSize);
  if (!ok) return fail(error, "cannot describe the DNG: " + messages.firstError);
  // The raw image's own values win over the first IFD's when a file keeps them in both.
  for (uint32_t tag : kCopiedTags) {
    if (!copyTag(raw.get(), tif, tag)) copyTag(main.get(), tif, tag);
  }
  writeBlackLevels(raw.get(), tif, facts);

  for (uint32_t r = 0; r < height && ok; r += rowsPerStrip) {
    const uint32_t n = std::min(rowsPerStrip, height - r);
    cv::Mat strip = mosaic.rowRange(static_cast<int>(r), static_cast<int>(r + n));
    if (!strip.isContinuous()) strip = strip.clone();
    const tmsize_t bytes = static_cast<tmsize_t>(n) * width * 2;
    ok = TIFFWriteEncodedStrip(tif, r / rowsPerStrip, strip.data, bytes) == bytes;
  }
  if (!ok) return fail(error, "cannot write the raw image: " + messages.firstError);
  if (!TIFFWriteDirectory(tif)) return fail(error, "cannot write the DNG's tags: " + messages.firstError);
  TIFF* done = out.release();
  TIFFClose(done);
  if (!messages.firstError.empty()) return fail(error, "cannot write the DNG: " + messages.firstError);
  return true;
}

// The photographer's data (exposure, lens, time, place) and the XMP packet of the input.
bool copyExifAndXmp(const std::string& input, const std::string& output, std::string* error) {
  try {
    auto source = Exiv2::ImageFactory::open(input);
    source->readMetadata();
    Exiv2::ExifData carried;
    for (const auto& datum : source->exifData()) {
      const std::string group = datum.groupName();
      if (group == "Photo" || group == "GPSInfo") carried.add(datum);
    }
    if (carried.empty() && source->xmpData().empty()) return true;
    auto target = Exiv2::ImageFactory::open(output);
    target->readMetadata();
    Exiv2::ExifData exif = target->exifData();
    for (const auto& datum : carried) exif[datum.key()] = datum.value();
    target->setExifData(exif);
    if (!source->xmpData().empty()) target->setXmpData(source->xmpData());
    target->writeMetadata();
    return true;
  } catch (const Exiv2::AnyError& e) {
    return fail(error, std::string("cannot carry the EXIF and XMP data over: ") + e.what());
  }
}

}  // namespace

bool writeMosaic(const std::string& inputPath, const cv::Mat& mosaic, const std::string& outputPath,
                 std::string* error) {
  if (error) error->clear();
  if (mosaic.empty() || mosaic.type() != CV_16UC1 || mosaic.dims != 2)
    return fail(error, "the mosaic to write is not a one-channel 16-bit picture");
  if ((mosaic.cols & 1) || (mosaic.rows & 1))
    return fail(error, "the mosaic to write has an odd size " + std::to_string(mosaic.cols) + " x " +
                           std::to_string(mosaic.rows));
  if (static_cast<long long>(mosaic.cols) * mosaic.rows > kMaxMosaicSamples)
    return fail(error, "the mosaic to write is too large");
  // The input is opened by name by libtiff and exiv2 below; neither may be handed a FIFO or device.
  const std::string refusal = inputFileRefusal(inputPath);
  if (!refusal.empty()) return fail(error, "cannot open " + inputPath + ": " + refusal);

  // Written where it is asked to be: the caller's temporary file, the one its interruption clean-up
  // knows about. A second one made here would be left behind by a process ended mid-write.
  bool opened = false;
  const bool written =
      writeRaw(inputPath, mosaic, outputPath, &opened, error) && copyExifAndXmp(inputPath, outputPath, error);
  if (!written) {
    // Only what this call began is removed: a file it could not open stays as it was.
    if (opened) std::remove(outputPath.c_str());
    return fail(error, "cannot write the DNG at " + outputPath);
  }
  return true;
}

}  // namespace ksv::dng
