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
#include "regular_file.h"

namespace ksv::dng {

namespace {

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

bool loadFile(const std::string& path, std::vector<char>* bytes, std::string* error) {
  std::string why;
  if (!readRegularFile(path, *bytes, why, SIZE_MAX, static_cast<std::uint64_t>(kMaxFileBytes))) {
    return fail(error, why + " " + path);
  }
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
  return true;
}

// libtiff's look at the file, made once per read: the raw image found, usable by the raw road and
// with its data inside the file. The raw image's directory is left current.
bool inspect(const detail::MemoryTiff& tiff, std::size_t size, detail::RawImageFacts* facts,
             std::string* error) {
  if (!tiff.get()) return fail(error, "not a DNG" + (tiff.error().empty() ? "" : " (" + tiff.error() + ")"));
  std::string why;
  if (!detail::findRawImage(tiff.get(), facts, &why)) return fail(error, why);
  if (!detail::rawImageUsable(*facts, &why)) return fail(error, why);
  return stripsInsideFile(tiff.get(), *facts, size, error);
}

// A LibRaw decoder over bytes that stay alive as long as it does. LibRaw keeps its large buffers
// on the heap, so the object itself is kept there too.
class Decoder {
 public:
  Decoder() : raw_(std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE)) {
    // Bounded well above the largest mosaic accepted, so a hostile size fails inside LibRaw
    // instead of exhausting memory.
    raw_->imgdata.params.max_raw_memory_mb = 1024;
    // Damaged data is reported through the result codes; LibRaw's own messages go nowhere.
    raw_->set_dataerror_handler([](void*, const char*, int) {}, nullptr);
  }

  // Opens the raw image after libtiff has checked it, and makes sure that LibRaw found the same
  // one: the tags the writer copies must describe the samples that are stitched.
  bool open(const void* data, std::size_t size, std::string* error) {
    if (size == 0) return fail(error, "the file is empty");
    detail::RawImageFacts facts;
    {
      const detail::MemoryTiff tiff(data, size);
      if (!inspect(tiff, size, &facts, error)) return false;
    }
    return open(data, size, facts, error);
  }

  // The same for bytes whose raw image inspect() has already found and checked.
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
};

// Uncompressed 16-bit strips, the camera's own layout, are copied straight from the file: the
// general decoder walks them a sample at a time. Anything else (compressed, packed, tiled, or with
// a linearisation table to apply) goes through the decoder. tif's current directory is the raw
// image's, whose strips inspect() has checked.
bool plainStrips(TIFF* tif, const detail::RawImageFacts& facts) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  uint16_t tableLength = 0;
  uint16_t* table = nullptr;
  return compression == COMPRESSION_NONE && facts.bitsPerSample == 16 && !TIFFIsTiled(tif) &&
         !TIFFGetField(tif, TIFFTAG_LINEARIZATIONTABLE, &tableLength, &table);
}

bool readPlainStrips(TIFF* tif, const void* data, const detail::RawImageFacts& facts, cv::Mat* mosaic,
                     std::string* error) {
  uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::min(std::max<uint32_t>(rowsPerStrip, 1), facts.height);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
  const uint32_t strips = TIFFNumberOfStrips(tif);
  const uint64_t rowBytes = static_cast<uint64_t>(facts.width) * 2;
  cv::Mat out(static_cast<int>(facts.height), static_cast<int>(facts.width), CV_16UC1);
  const bool swap = TIFFIsByteSwapped(tif) != 0;
  for (uint32_t row = 0; row < facts.height; row += rowsPerStrip) {
    const uint32_t strip = row / rowsPerStrip;
    const uint32_t rows = std::min(rowsPerStrip, facts.height - row);
    if (strip >= strips || counts[strip] < rows * rowBytes)
      return fail(error, "the DNG is truncated: a strip of its raw image is short");
    const unsigned char* from = static_cast<const unsigned char*>(data) + offsets[strip];
    for (uint32_t r = 0; r < rows; ++r)
      std::memcpy(out.ptr(static_cast<int>(row + r)), from + r * rowBytes, rowBytes);
  }
  if (swap) {
    for (int r = 0; r < out.rows; ++r) {
      uint16_t* p = out.ptr<uint16_t>(r);
      for (int c = 0; c < out.cols; ++c) p[c] = static_cast<uint16_t>((p[c] >> 8) | (p[c] << 8));
    }
  }
  *mosaic = out;
  return true;
}

}  // namespace

bool readMosaic(const void* data, std::size_t size, cv::Mat* mosaic, std::string* error) {
  if (size == 0) return fail(error, "the file is empty");
  detail::RawImageFacts facts;
  {
    const detail::MemoryTiff tiff(data, size);
    if (!inspect(tiff, size, &facts, error)) return false;
    if (plainStrips(tiff.get(), facts)) return readPlainStrips(tiff.get(), data, facts, mosaic, error);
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
  std::vector<char> bytes;
  if (!loadFile(path, &bytes, error)) return false;
  return readMosaic(bytes.data(), bytes.size(), mosaic, error);
}

bool renderPicture(const void* data, std::size_t size, cv::Mat* bgr, std::string* error) {
  Decoder decoder;
  if (!decoder.open(data, size, error)) return false;
  LibRaw& raw = decoder.get();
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
  std::vector<char> bytes;
  if (!loadFile(path, &bytes, error)) return false;
  return renderPicture(bytes.data(), bytes.size(), bgr, error);
}

}  // namespace ksv::dng
