/*
 * Opens DNG bytes with libtiff and decides whether their raw image can be used. registerDngTags
 * installs a tag extender, chained to any earlier one, so the extra DNG fields are known before a
 * handle reads its directories. openOptions routes libtiff's first error into a TiffMessages and
 * caps single allocations. MemoryTiff feeds libtiff from a memory buffer through static callbacks
 * over its Source. findRawImage locates the raw image's directory and fills RawImageFacts via
 * readFacts; selectRawImage returns the handle to that directory later; rawImageUsable checks the
 * facts against the raw road's limits.
 */
#include "dngtiff.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ksv::dng::detail {

namespace {

// readcount, writecount, type, bit, oktochange, passcount, name.
const TIFFFieldInfo kExtraFields[] = {
    {kForwardMatrix1, -1, -1, TIFF_SRATIONAL, FIELD_CUSTOM, 1, 1, const_cast<char*>("ForwardMatrix1")},
    {kForwardMatrix2, -1, -1, TIFF_SRATIONAL, FIELD_CUSTOM, 1, 1, const_cast<char*>("ForwardMatrix2")},
    {kNoiseProfile, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("NoiseProfile")},
    {kBaselineExposureOffset, 1, 1, TIFF_SRATIONAL, FIELD_CUSTOM, 1, 0,
     const_cast<char*>("BaselineExposureOffset")},
    {kDefaultBlackRender, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char*>("DefaultBlackRender")},
    {kProfileName, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("ProfileName")},
    {kProfileEmbedPolicy, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char*>("ProfileEmbedPolicy")},
    {kCameraCalibrationSignature, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
     const_cast<char*>("CameraCalibrationSignature")},
    {kProfileCalibrationSignature, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
     const_cast<char*>("ProfileCalibrationSignature")},
};

// The extender that was installed before ours; extendTags calls it after merging, so other
// registrations still apply.
TIFFExtendProc parentExtender = nullptr;

// Called by libtiff for a handle's field setup; merges all nine entries of kExtraFields, then
// hands over to the previous extender.
void extendTags(TIFF* tif) {
  TIFFMergeFieldInfo(tif, kExtraFields, sizeof(kExtraFields) / sizeof(kExtraFields[0]));
  if (parentExtender) parentExtender(tif);
}

// Only the first error is kept, formatted into 512 bytes so longer messages are cut; a null user
// pointer makes every message be dropped.
int onError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* messages = static_cast<TiffMessages*>(user);
  if (messages && messages->firstError.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof(text), fmt, ap);
    messages->firstError = std::string(module ? module : "tiff") + ": " + text;
  }
  return 1;
}

// Warnings are discarded; only errors decide a refusal.
int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A DNG that names more sub-IFDs than this is not a camera file.
constexpr uint16_t kMaxSubIfds = 64;

}  // namespace

// call_once matters: a second TIFFSetTagExtender would return extendTags itself as the parent, and
// extendTags would then call itself without end.
void registerDngTags() {
  static std::once_flag once;
  std::call_once(once, [] { parentExtender = TIFFSetTagExtender(extendTags); });
}

// A failed allocation returns an empty pointer. The cap is 256 << 20 = 268,435,456 bytes for any
// single libtiff allocation.
std::unique_ptr<TIFFOpenOptions, OptionsFree> openOptions(TiffMessages* messages) {
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return options;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), onError, messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), onWarning, messages);
  // No single tag or strip of a DNG we accept needs more than the mosaic itself.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(256) << 20);
  return options;
}

// source_ and messages_ are declared before tif_, so the TIFF is closed before the state its
// callbacks point at is destroyed. When the open fails, get() is null and error() gives the
// reason.
MemoryTiff::MemoryTiff(const void* data, std::size_t size) {
  registerDngTags();
  source_.data = static_cast<const unsigned char*>(data);
  source_.size = size;
  auto options = openOptions(&messages_);
  // "m": never map; the bytes are already in memory and mapping would bypass the bounds of read().
  tif_.reset(TIFFClientOpenExt("dng", "rm", &source_, read, write, seek, close, MemoryTiff::size, nullptr,
                               nullptr, options.get()));
}

// Copies at most the bytes left. Example: size 100, pos 90, n 32 copies 10 and moves pos to 100;
// the next read returns 0.
tmsize_t MemoryTiff::read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Source*>(h);
  if (n <= 0 || s->pos >= s->size) return 0;
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, count);
  s->pos += count;
  return static_cast<tmsize_t>(count);
}

// The handle is opened "r", so writing always reports zero bytes.
tmsize_t MemoryTiff::write(thandle_t, void*, tmsize_t) { return 0; }

// SEEK_SET uses base 0. A position past the end is accepted; read then returns 0. A sum that wraps
// past 2^64 returns -1 and leaves pos unchanged.
toff_t MemoryTiff::seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  if (whence == SEEK_END) base = s->size;
  const uint64_t target = base + off;
  if (target < base) return static_cast<toff_t>(-1);  // wrapped
  s->pos = target;
  return target;
}

int MemoryTiff::close(thandle_t) { return 0; }

toff_t MemoryTiff::size(thandle_t h) { return static_cast<Source*>(h)->size; }

// Only a 2 x 2 pattern of four entries is mapped. Adding 2 before subtracting the active area's
// parity keeps the unsigned value from going negative. Example: activeTop 1, row 1 gives (1 + 2 -
// 1) & 1 = 0, the pattern's first row. A pattern index goes through planeColours when present, and
// any colour above 2 gives -1.
int RawImageFacts::colourAt(uint32_t row, uint32_t column) const {
  if (cfaRows != 2 || cfaCols != 2 || cfaPattern.size() != 4) return -1;
  // The pattern is given from the active area's first site.
  const uint32_t r = (row + 2 - (activeTop & 1)) & 1;
  const uint32_t c = (column + 2 - (activeLeft & 1)) & 1;
  const uint8_t index = cfaPattern[r * 2 + c];
  if (planeColours.empty()) return index <= 2 ? index : -1;
  if (index >= planeColours.size()) return -1;
  const uint8_t colour = planeColours[index];
  return colour <= 2 ? colour : -1;
}

namespace {

// Fails only when width or height is missing; every other tag falls back to a default or to an
// empty value. Without ActiveArea the area is the whole image. A one-entry linearisation table
// always counts as flat.
bool readFacts(TIFF* tif, RawImageFacts* f) {
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) return false;
  f->width = w;
  f->height = h;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &f->bitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &f->samplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &f->sampleFormat);
  f->photometric = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &f->photometric);
  uint16_t* dims = nullptr;
  f->cfaRows = f->cfaCols = 0;
  if (TIFFGetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, &dims) && dims) {
    f->cfaRows = dims[0];
    f->cfaCols = dims[1];
  }
  uint16_t count = 0;
  uint8_t* pattern = nullptr;
  f->cfaPattern.clear();
  if (TIFFGetField(tif, TIFFTAG_CFAPATTERN, &count, &pattern) && pattern)
    f->cfaPattern.assign(pattern, pattern + count);
  f->planeColours.clear();
  uint8_t* planes = nullptr;
  count = 0;
  if (TIFFGetField(tif, TIFFTAG_CFAPLANECOLOR, &count, &planes) && planes)
    f->planeColours.assign(planes, planes + count);
  uint32_t* area = nullptr;
  f->activeTop = f->activeLeft = 0;
  f->activeBottom = h;
  f->activeRight = w;
  if (TIFFGetField(tif, TIFFTAG_ACTIVEAREA, &area) && area) {
    f->activeTop = area[0];
    f->activeLeft = area[1];
    f->activeBottom = area[2];
    f->activeRight = area[3];
  }
  f->blackLevels.clear();
  float* levels = nullptr;
  count = 0;
  if (TIFFGetField(tif, TIFFTAG_BLACKLEVEL, &count, &levels) && levels)
    f->blackLevels.assign(levels, levels + count);
  uint16_t* table = nullptr;
  count = 0;
  f->linearizationEntries = 0;
  f->linearizationFlat = false;
  if (TIFFGetField(tif, TIFFTAG_LINEARIZATIONTABLE, &count, &table) && table && count > 0) {
    f->linearizationEntries = count;
    f->linearizationFlat = std::all_of(table, table + count, [&](uint16_t v) { return v == table[0]; });
  }
  return true;
}

// An absent tag reads as 0, so a directory without SubFileType counts as a full-resolution image.
uint32_t subFileType(TIFF* tif) {
  uint32_t type = 0;
  TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &type);
  return type;
}

}  // namespace

// facts is reset first, so a failure never leaves the previous file's values.
bool findRawImage(TIFF* tif, RawImageFacts* facts, std::string* error) {
  *facts = RawImageFacts();
  if (!TIFFSetDirectory(tif, 0)) {
    *error = "not a TIFF-based DNG";
    return false;
  }
  uint8_t* version = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_DNGVERSION, &version) || !version) {
    *error = "not a DNG (no DNGVersion tag)";
    return false;
  }
  // When the first IFD is itself the main image, its sub-IFDs are not searched.
  if (subFileType(tif) == 0) {
    if (!readFacts(tif, facts)) {
      *error = "the raw image has no size";
      return false;
    }
    return true;
  }
  uint16_t n = 0;
  uint64_t* offsets = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_SUBIFD, &n, &offsets) || !offsets || n == 0) {
    *error = "the DNG holds no raw image";
    return false;
  }
  // The offsets are copied before TIFFSetSubDirectory changes the current directory, and at most
  // kMaxSubIfds of them are tried.
  const std::vector<uint64_t> subIfds(offsets, offsets + std::min(n, kMaxSubIfds));
  for (uint64_t off : subIfds) {
    // A sub-IFD that cannot be read, or that is a reduced image, is skipped. A main image without
    // a size ends the search, and facts may then hold part of its values.
    if (!TIFFSetSubDirectory(tif, off)) continue;
    if (subFileType(tif) != 0) continue;
    if (!readFacts(tif, facts)) break;
    facts->inSubIfd = true;
    facts->subIfdOffset = off;
    return true;
  }
  *error = "the DNG holds no readable raw image";
  return false;
}

// Must follow a successful findRawImage on a handle over the same file, since it relies on the
// offset found there.
bool selectRawImage(TIFF* tif, const RawImageFacts& facts) {
  return facts.inSubIfd ? TIFFSetSubDirectory(tif, facts.subIfdOffset) != 0 : TIFFSetDirectory(tif, 0) != 0;
}

// The checks run in a fixed order, and only the first failure is reported.
bool rawImageUsable(const RawImageFacts& f, std::string* error) {
  if (f.photometric != PHOTOMETRIC_CFA || f.samplesPerPixel != 1) {
    *error = "the raw image is not a one-plane colour filter array mosaic (samples per pixel " +
             std::to_string(f.samplesPerPixel) + ", photometric " + std::to_string(f.photometric) + ")";
    return false;
  }
  if (f.sampleFormat != SAMPLEFORMAT_UINT || f.bitsPerSample < 9 || f.bitsPerSample > 16) {
    *error = "the raw image does not hold 16-bit samples (" + std::to_string(f.bitsPerSample) +
             " bits, sample format " + std::to_string(f.sampleFormat) + ")";
    return false;
  }
  // The limit is 1 << 27 = 134,217,728 samples: 12000 x 11000 passes, while 12000 x 12000 is
  // refused. The product is taken in long long so it cannot overflow.
  if (f.width == 0 || f.height == 0 ||
      static_cast<long long>(f.width) * static_cast<long long>(f.height) > (1LL << 27)) {
    *error = "the raw image size " + std::to_string(f.width) + " x " + std::to_string(f.height) +
             " is out of range";
    return false;
  }
  // LibRaw takes an active area outside the image as the whole image; the samples and levels
  // then describe another picture than the one the file claims.
  if (f.activeTop >= f.activeBottom || f.activeLeft >= f.activeRight || f.activeBottom > f.height ||
      f.activeRight > f.width) {
    *error = "the raw image's active area (" + std::to_string(f.activeTop) + ", " +
             std::to_string(f.activeLeft) + ", " + std::to_string(f.activeBottom) + ", " +
             std::to_string(f.activeRight) + ") does not lie inside its " + std::to_string(f.width) + " x " +
             std::to_string(f.height) + " image";
    return false;
  }
  // Written as a negated test so that NaN, which fails every comparison, is refused too.
  for (float level : f.blackLevels) {
    if (!(level >= 0.0f && std::isfinite(level))) {
      *error = "the raw image's black level " + std::to_string(level) + " is not a number of 0 or more";
      return false;
    }
  }
  // A table that maps every sample to one value leaves a flat picture: the file is damaged.
  if (f.linearizationFlat) {
    *error = "the raw image's linearisation table of " + std::to_string(f.linearizationEntries) +
             " entries maps every sample to one value";
    return false;
  }
  // colourAt already shifts by the active area's parity, so this checks the RGGB order from the
  // active area's first site.
  const bool rggb =
      f.colourAt(0, 0) == 0 && f.colourAt(0, 1) == 1 && f.colourAt(1, 0) == 1 && f.colourAt(1, 1) == 2;
  if (!rggb) {
    *error = "the raw image's colour pattern is not RGGB";
    return false;
  }
  return true;
}

}  // namespace ksv::dng::detail
