// libtiff over DNG bytes: the tags that libtiff does not know, a read-only view of a file held in
// memory, and the facts about the raw image that decide whether the raw road can use it. Internal
// to the DNG layer.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ksv::dng::detail {

// DNG tags libtiff has no entry for; registered (once per process) before any file is opened.
enum ExtraTag : uint32_t {
  kForwardMatrix1 = 50964,
  kForwardMatrix2 = 50965,
  kNoiseProfile = 51041,
  kBaselineExposureOffset = 51109,
  kDefaultBlackRender = 51110,
  kProfileName = 50936,
  kProfileEmbedPolicy = 50941,
  kCameraCalibrationSignature = 50931,
  kProfileCalibrationSignature = 50932,
};
void registerDngTags();

// Collects libtiff's messages for one handle: the first error becomes the reason of a refusal,
// warnings (unknown maker tags and the like) are dropped.
struct TiffMessages {
  std::string firstError;
};

struct TiffCloser {
  void operator()(TIFF* tif) const {
    if (tif) TIFFClose(tif);
  }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// A bounded, read-only TIFF handle over bytes that outlive it.
class MemoryTiff {
 public:
  MemoryTiff(const void* data, std::size_t size);
  TIFF* get() const { return tif_.get(); }
  const std::string& error() const { return messages_.firstError; }

 private:
  struct Source {
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    uint64_t pos = 0;
  };
  static tmsize_t read(thandle_t h, void* buf, tmsize_t n);
  static tmsize_t write(thandle_t, void*, tmsize_t);
  static toff_t seek(thandle_t h, toff_t off, int whence);
  static int close(thandle_t);
  static toff_t size(thandle_t h);

  Source source_;
  TiffMessages messages_;
  TiffPtr tif_;
};

// Options of TIFFOpenExt / TIFFClientOpenExt that route libtiff's messages into *messages.
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
std::unique_ptr<TIFFOpenOptions, OptionsFree> openOptions(TiffMessages* messages);

// Where the raw image lies and what it holds. directory is 0 for the first IFD; otherwise the raw
// image is the sub-IFD at subIfdOffset.
struct RawImageFacts {
  bool inSubIfd = false;
  uint64_t subIfdOffset = 0;
  uint32_t width = 0, height = 0;
  uint16_t bitsPerSample = 0, samplesPerPixel = 0, sampleFormat = 1, photometric = 0;
  // ActiveArea (top, left, bottom, right); without the tag, the whole image.
  uint32_t activeTop = 0, activeLeft = 0, activeBottom = 0, activeRight = 0;
  std::vector<float> blackLevels;  // BlackLevel as stored; empty without the tag
  // LinearizationTable: its length (0 without one) and whether all its entries are the same.
  uint32_t linearizationEntries = 0;
  bool linearizationFlat = false;
  // Colour of the site at (row, column) of the stored image (0 red, 1 green, 2 blue), or -1 when
  // the pattern is not a 2 x 2 red/green/blue one.
  int colourAt(uint32_t row, uint32_t column) const;
  std::vector<uint8_t> cfaPattern;  // row-major over cfaRows x cfaCols
  uint16_t cfaRows = 0, cfaCols = 0;
  std::vector<uint8_t> planeColours;  // CFAPlaneColor; empty: red, green, blue
};

// Finds the raw image (the full-resolution main image, in the first IFD or one of its sub-IFDs)
// and reads its facts. False with *error when the file is not a DNG or has no raw image.
bool findRawImage(TIFF* tif, RawImageFacts* facts, std::string* error);
// Makes the raw image's directory the current one of tif.
bool selectRawImage(TIFF* tif, const RawImageFacts& facts);

// The raw road's demands on a raw image (one plane, 9 to 16 integer bits, RGGB at the first site,
// an active area inside the image, black levels that are numbers not below 0, a linearisation
// table that does not map every sample to one value).
bool rawImageUsable(const RawImageFacts& facts, std::string* error);

}  // namespace ksv::dng::detail
