// Reading and developing a DNG: libtiff finds the raw image and checks that the raw road can use
// it, LibRaw decodes it (every compression a DNG may use) and develops it.
#include <libraw/libraw.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "dngfile.h"
#include "dngtiff.h"
#include "localfile.h"

namespace ksv::dng {

namespace {

// DNG's lossless JPEG compression (libtiff calls the tag value COMPRESSION_JPEG).
constexpr uint16_t kLosslessJpeg = 7;
constexpr uint32_t kMaxTileSide = 1u << 16;

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

bool loadFile(const std::string& path, std::vector<unsigned char>* bytes, std::string* error) {
  std::string why;
  if (!readInputFile(path, static_cast<std::size_t>(kMaxFileBytes), bytes, &why))
    return fail(error, "cannot open " + path + ": " + why);
  return true;
}

// LibRaw reads a strip that ends past the end of the file as zeros or stops with a bare I/O error;
// a truncated DNG is refused before it is decoded, with a reason that says so.
bool stripsInsideFile(TIFF* tif, const detail::RawImageFacts& facts, std::size_t size, std::string* error) {
  if (!detail::selectRawImage(tif, facts)) return fail(error, "the raw image cannot be read");
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  const ttag_t offsetTag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
  const ttag_t countTag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
  if (blocks == 0 || !TIFFGetField(tif, offsetTag, &offsets) || !TIFFGetField(tif, countTag, &counts) ||
      !offsets || !counts)
    return fail(error, "the raw image has no data");
  for (uint32_t i = 0; i < blocks; ++i) {
    if (offsets[i] > size || counts[i] > size - offsets[i])
      return fail(error, "the DNG is truncated or damaged: its raw data runs past the end of the file");
  }
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_NONE && !tiled) {
    // Uncompressed strips must hold every sample they claim.
    uint64_t total = 0;
    for (uint32_t i = 0; i < blocks; ++i) total += counts[i];
    const uint64_t need = (static_cast<uint64_t>(facts.width) * facts.height * facts.bitsPerSample + 7) / 8;
    if (total < need)
      return fail(error, "the DNG is truncated: its raw image holds fewer samples than its size");
  }
  if (compression == COMPRESSION_NONE && tiled && facts.bitsPerSample != 16) {
    // Our own reader takes whole 16-bit samples only, and the decoder misplaces tiled samples.
    return fail(error, "the raw image's uncompressed tiles hold " + std::to_string(facts.bitsPerSample) +
                           "-bit samples, which are not read");
  }
  return true;
}

// The geometry of the raw image's blocks: strips are blocks as wide as the image.
struct Blocks {
  bool tiled = false;
  uint32_t width = 0, rows = 0;  // of one block
  uint32_t across = 1;           // blocks per block row
  uint32_t count = 0;
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
};

bool blocksOf(TIFF* tif, const detail::RawImageFacts& facts, Blocks* b) {
  b->tiled = TIFFIsTiled(tif) != 0;
  if (b->tiled) {
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &b->width) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &b->rows))
      return false;
    // Tiles are a few hundred samples a side; a bound keeps every size below in 64 bits.
    if (b->width == 0 || b->rows == 0 || b->width > kMaxTileSide || b->rows > kMaxTileSide) return false;
    b->across = static_cast<uint32_t>((static_cast<uint64_t>(facts.width) + b->width - 1) / b->width);
    b->count = TIFFNumberOfTiles(tif);
    return TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &b->offsets) &&
           TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &b->counts) && b->offsets && b->counts;
  }
  uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  b->width = facts.width;
  b->rows = std::min(std::max<uint32_t>(rowsPerStrip, 1), facts.height);
  b->count = TIFFNumberOfStrips(tif);
  return TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &b->offsets) &&
         TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &b->counts) && b->offsets && b->counts;
}

// Lossless JPEG blocks (compression 7): the decoder stops silently at a block that does not start
// a JPEG stream, or fills from one that holds fewer samples than the block, and leaves the rest
// black. Each block's frame header must be there and cover the part of the block in the image.
bool losslessBlocksWhole(TIFF* tif, const unsigned char* data, std::size_t size,
                         const detail::RawImageFacts& facts, std::string* error) {
  Blocks b;
  if (!blocksOf(tif, facts, &b)) return fail(error, "the raw image has no data");
  for (uint32_t i = 0; i < b.count; ++i) {
    // stripsInsideFile() has checked that every block lies inside the file.
    const unsigned char* p = data + b.offsets[i];
    const uint64_t n = b.counts[i];
    const uint64_t top = static_cast<uint64_t>(i / b.across) * b.rows;
    const uint64_t left = static_cast<uint64_t>(i % b.across) * b.width;
    if (top >= facts.height || left >= facts.width) continue;
    const uint64_t need = std::min<uint64_t>(b.width, facts.width - left) *
                          std::min<uint64_t>(b.rows, facts.height - top);
    uint64_t samples = 0;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xD8) {
      // Markers up to the frame header (SOF3): FF, the marker, a two-byte length.
      for (uint64_t at = 2; at + 4 <= n && p[at] == 0xFF;) {
        const unsigned marker = p[at + 1];
        const uint64_t length = static_cast<uint64_t>(p[at + 2]) << 8 | p[at + 3];
        if (marker == 0xC3) {
          if (length >= 8 && at + 2 + 8 <= n) {
            const uint64_t rows = static_cast<uint64_t>(p[at + 5]) << 8 | p[at + 6];
            const uint64_t columns = static_cast<uint64_t>(p[at + 7]) << 8 | p[at + 8];
            samples = rows * columns * p[at + 9];
          }
          break;
        }
        if (length < 2) break;
        at += 2 + length;
      }
    }
    if (samples < need)
      return fail(error, "the DNG is damaged: block " + std::to_string(i) +
                             " of its raw image is not a lossless JPEG stream that holds its samples");
  }
  return true;
}

// libtiff's look at the file, made once per read: the raw image found, usable by the raw road and
// with its data inside the file. The raw image's directory is left current.
bool inspect(const detail::MemoryTiff& tiff, const void* data, std::size_t size,
             detail::RawImageFacts* facts, std::string* error) {
  if (!tiff.get()) return fail(error, "not a DNG" + (tiff.error().empty() ? "" : " (" + tiff.error() + ")"));
  std::string why;
  if (!detail::findRawImage(tiff.get(), facts, &why)) return fail(error, why);
  if (!detail::rawImageUsable(*facts, &why)) return fail(error, why);
  if (!stripsInsideFile(tiff.get(), *facts, size, error)) return false;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
  if (compression == kLosslessJpeg)
    return losslessBlocksWhole(tiff.get(), static_cast<const unsigned char*>(data), size, *facts, error);
  return true;
}

// A LibRaw decoder over bytes that stay alive as long as it does. LibRaw keeps its large buffers
// on the heap, so the object itself is kept there too.
class Decoder {
 public:
  Decoder() : raw_(std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE)) {
    // Bounded well above the largest mosaic accepted, so a hostile size fails inside LibRaw
    // instead of exhausting memory.
    raw_->imgdata.params.max_raw_memory_mb = 1024;
    // LibRaw carries on after damaged data with whatever it decoded; the handler is its only
    // report of it, and any report fails the read.
    raw_->set_dataerror_handler(
        [](void* self, const char*, int) { static_cast<Decoder*>(self)->dataErrors_++; }, this);
  }

  // After unpack or development: false with a reason when the decoder met damaged data.
  bool dataIntact(std::string* error) const {
    if (dataErrors_ == 0) return true;
    return fail(error, "the DNG is damaged: the decoder met " + std::to_string(dataErrors_) +
                           " errors in its raw data");
  }

  // Opens the raw image after libtiff has found and checked it (inspect()), and makes sure that
  // LibRaw found the same one: the tags the writer copies must describe the samples that are
  // stitched.
  bool open(const void* data, std::size_t size, const detail::RawImageFacts& facts, std::string* error) {
    width_ = facts.width;
    height_ = facts.height;
    // LibRaw's buffer API takes a mutable pointer but only reads through it.
    const int rc = raw_->open_buffer(const_cast<void*>(data), size);
    if (rc != LIBRAW_SUCCESS)
      return fail(error, std::string("cannot decode the DNG: ") + libraw_strerror(rc));
    const auto& s = raw_->imgdata.sizes;
    if (raw_->imgdata.idata.dng_version == 0) return fail(error, "not a DNG");
    if (s.raw_width != width_ || s.raw_height != height_ || raw_->imgdata.idata.filters == 0)
      return fail(error, "the decoder found another raw image than the DNG's main one");
    const int unpacked = raw_->unpack();
    if (unpacked != LIBRAW_SUCCESS)
      return fail(error, std::string("cannot decode the raw image: ") + libraw_strerror(unpacked));
    if (!dataIntact(error)) return false;
    const auto& rd = raw_->imgdata.rawdata;
    if (!rd.raw_image || rd.sizes.raw_width != width_ || rd.sizes.raw_height != height_ ||
        rd.sizes.raw_pitch < width_ * sizeof(unsigned short))
      return fail(error, "the raw image is not a one-plane mosaic");
    return true;
  }

  LibRaw& get() { return *raw_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  std::unique_ptr<LibRaw> raw_;
  uint32_t width_ = 0, height_ = 0;
  int dataErrors_ = 0;
};

// Uncompressed 16-bit samples, in strips (the camera's own layout) or tiles, are copied straight
// from the file: the general decoder walks them a sample at a time, and places tiled samples
// wrongly. Anything else (compressed or packed) goes through the decoder. tif's current directory
// is the raw image's, whose blocks inspect() has checked to lie inside the file.
bool ownSamples(TIFF* tif, const detail::RawImageFacts& facts) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  return compression == COMPRESSION_NONE && facts.bitsPerSample == 16;
}

bool readOwnSamples(TIFF* tif, const void* data, const detail::RawImageFacts& facts, cv::Mat* mosaic,
                    std::string* error) {
  Blocks b;
  if (!blocksOf(tif, facts, &b)) return fail(error, "the raw image has no data");
  // A block is stored whole: a tile keeps its full width even where it passes the image's edge.
  const uint64_t blockRowBytes = static_cast<uint64_t>(b.width) * 2;
  cv::Mat out(static_cast<int>(facts.height), static_cast<int>(facts.width), CV_16UC1);
  for (uint32_t top = 0; top < facts.height; top += b.rows) {
    const uint32_t rows = std::min(b.rows, facts.height - top);
    for (uint32_t left = 0; left < facts.width; left += b.width) {
      const uint32_t columns = std::min(b.width, facts.width - left);
      const uint64_t index = static_cast<uint64_t>(top / b.rows) * b.across + left / b.width;
      // The last strip holds only the rows left in the image; a tile is always whole.
      const uint64_t need = (b.tiled ? b.rows : rows) * blockRowBytes;
      if (index >= b.count || b.counts[index] < need)
        return fail(error, std::string("the DNG is truncated: a ") + (b.tiled ? "tile" : "strip") +
                               " of its raw image is short");
      const unsigned char* from = static_cast<const unsigned char*>(data) + b.offsets[index];
      for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(out.ptr<uint16_t>(static_cast<int>(top + r)) + left, from + r * blockRowBytes,
                    static_cast<size_t>(columns) * 2);
    }
  }
  if (TIFFIsByteSwapped(tif)) {
    for (int r = 0; r < out.rows; ++r) {
      uint16_t* p = out.ptr<uint16_t>(r);
      for (int c = 0; c < out.cols; ++c) p[c] = static_cast<uint16_t>((p[c] >> 8) | (p[c] << 8));
    }
  }
  // Values past the table's end take its last entry, as the decoder does.
  uint16_t tableLength = 0;
  uint16_t* table = nullptr;
  if (TIFFGetField(tif, TIFFTAG_LINEARIZATIONTABLE, &tableLength, &table) && table && tableLength > 0) {
    for (int r = 0; r < out.rows; ++r) {
      uint16_t* p = out.ptr<uint16_t>(r);
      for (int c = 0; c < out.cols; ++c) p[c] = table[std::min<uint32_t>(p[c], tableLength - 1u)];
    }
  }
  *mosaic = out;
  return true;
}

// libtiff's look at the bytes, and the samples when our own reader takes them (own stays empty
// otherwise).
bool inspectAndRead(const void* data, std::size_t size, detail::RawImageFacts* facts, cv::Mat* own,
                    std::string* error) {
  if (size == 0) return fail(error, "the file is empty");
  const detail::MemoryTiff tiff(data, size);
  if (!inspect(tiff, data, size, facts, error)) return false;
  if (ownSamples(tiff.get(), *facts)) return readOwnSamples(tiff.get(), data, *facts, own, error);
  return true;
}

}  // namespace

bool readMosaic(const void* data, std::size_t size, cv::Mat* mosaic, std::string* error) {
  detail::RawImageFacts facts;
  cv::Mat own;
  if (!inspectAndRead(data, size, &facts, &own, error)) return false;
  if (!own.empty()) {
    *mosaic = own;
    return true;
  }
  Decoder decoder;
  if (!decoder.open(data, size, facts, error)) return false;
  const auto& rd = decoder.get().imgdata.rawdata;
  cv::Mat out(static_cast<int>(decoder.height()), static_cast<int>(decoder.width()), CV_16UC1);
  const cv::Mat stored(out.rows, out.cols, CV_16UC1, rd.raw_image, rd.sizes.raw_pitch);
  stored.copyTo(out);
  *mosaic = out;
  return true;
}

bool readMosaic(const std::string& path, cv::Mat* mosaic, std::string* error) {
  std::vector<unsigned char> bytes;
  if (!loadFile(path, &bytes, error)) return false;
  return readMosaic(bytes.data(), bytes.size(), mosaic, error);
}

bool renderPicture(const void* data, std::size_t size, cv::Mat* bgr, std::string* error) {
  detail::RawImageFacts facts;
  cv::Mat own;
  if (!inspectAndRead(data, size, &facts, &own, error)) return false;
  Decoder decoder;
  if (!decoder.open(data, size, facts, error)) return false;
  LibRaw& raw = decoder.get();
  if (!own.empty()) {
    // The development starts from the samples our reader took, not from the decoder's reading.
    auto& rd = raw.imgdata.rawdata;
    cv::Mat stored(own.rows, own.cols, CV_16UC1, rd.raw_image, rd.sizes.raw_pitch);
    own.copyTo(stored);
  }
  auto& p = raw.imgdata.params;
  p.use_camera_wb = 1;
  p.use_auto_wb = 0;
  p.output_color = 1;  // sRGB
  p.output_bps = 8;
  p.no_auto_bright = 1;
  p.half_size = 0;
  p.user_flip = 0;  // the stored orientation: pixel positions must match the mosaic's
  p.user_qual = 0;  // bilinear: the calibration needs positions, not fine detail
  const int rc = raw.dcraw_process();
  if (rc != LIBRAW_SUCCESS) return fail(error, std::string("cannot develop the DNG: ") + libraw_strerror(rc));
  if (!decoder.dataIntact(error)) return false;
  int made = LIBRAW_SUCCESS;
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> image(
      raw.dcraw_make_mem_image(&made), [](libraw_processed_image_t* i) { LibRaw::dcraw_clear_mem(i); });
  if (!image || made != LIBRAW_SUCCESS || image->type != LIBRAW_IMAGE_BITMAP || image->colors != 3 ||
      image->bits != 8)
    return fail(error, "cannot develop the DNG to an 8-bit colour picture");
  const uint64_t need = static_cast<uint64_t>(image->width) * image->height * 3;
  if (image->data_size < need) return fail(error, "the developed picture is incomplete");

  // The development covers the active area only; it is placed where that area lies in the mosaic,
  // so the picture's pixel positions are the mosaic's.
  const auto& s = raw.imgdata.sizes;
  cv::Mat out(static_cast<int>(decoder.height()), static_cast<int>(decoder.width()), CV_8UC3,
              cv::Scalar::all(0));
  const cv::Mat rgb(image->height, image->width, CV_8UC3, image->data);
  const int left = std::min<int>(s.left_margin, out.cols), top = std::min<int>(s.top_margin, out.rows);
  const int w = std::min(rgb.cols, out.cols - left), h = std::min(rgb.rows, out.rows - top);
  if (w > 0 && h > 0) {
    cv::Mat target = out(cv::Rect(left, top, w, h));
    cv::cvtColor(rgb(cv::Rect(0, 0, w, h)), target, cv::COLOR_RGB2BGR);
  }
  *bgr = out;
  return true;
}

bool renderPicture(const std::string& path, cv::Mat* bgr, std::string* error) {
  std::vector<unsigned char> bytes;
  if (!loadFile(path, &bytes, error)) return false;
  return renderPicture(bytes.data(), bytes.size(), bgr, error);
}

}  // namespace ksv::dng
