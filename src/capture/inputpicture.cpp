#include "inputpicture.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

// jpeglib.h needs the standard types declared before it.
#include <jpeglib.h>

namespace ksv {
namespace {

bool isJpeg(const std::vector<unsigned char>& b) {
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

struct JpegErrors {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  info->err->format_message(info, errors->message);
  longjmp(errors->jump, 1);
}

// Warnings (a premature end, corrupt entropy data, a hit marker) are what libjpeg reports for a
// damaged file that it still turns into a picture; they are counted, not printed.
void onJpegMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  if (info->err->num_warnings++ == 0) info->err->format_message(info, errors->message);
}

// Runs every scan through the entropy decoder at the smallest output scale, which costs a
// fraction of a full decode and sees every byte of the compressed data.
bool jpegIsWhole(const std::vector<unsigned char>& bytes, int64_t maxPixels, std::string& why) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  // Made before the jump point: a longjmp must not skip a destructor.
  std::vector<JSAMPLE> row;
  info.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = onJpegError;
  errors.pub.emit_message = onJpegMessage;
  errors.message[0] = '\0';
  // Everything the decoder allocates lives in its pools, which jpeg_destroy_decompress frees.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    why = std::string("the JPEG decoder failed: ") + errors.message;
    return false;
  }
  jpeg_create_decompress(&info);
  // A progressive file keeps all its coefficients; this bounds them instead of the header's size.
  info.mem->max_memory_to_use = static_cast<long>(std::min<int64_t>(maxPixels * 6, 1L << 31));
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (static_cast<int64_t>(info.image_width) * info.image_height > maxPixels) {
    jpeg_destroy_decompress(&info);
    why = "the picture has more pixels than the job accepts";
    return false;
  }
  info.scale_num = 1;
  info.scale_denom = 8;
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  row.resize(static_cast<size_t>(info.output_width) * info.output_components);
  JSAMPROW rows[1] = {row.data()};
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
  jpeg_finish_decompress(&info);
  const bool whole = errors.pub.num_warnings == 0;
  if (!whole) why = std::string("the JPEG data is damaged: ") + errors.message;
  jpeg_destroy_decompress(&info);
  return whole;
}

}  // namespace

cv::Mat decodeInputPicture(const std::vector<unsigned char>& bytes, std::string& why, int64_t maxPixels) {
  why.clear();
  if (bytes.empty()) {
    why = "the file is empty";
    return cv::Mat();
  }
  if (isJpeg(bytes) && !jpegIsWhole(bytes, maxPixels, why)) return cv::Mat();
  cv::Mat picture;
  try {
    picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    why = std::string("the decoder failed: ") + e.what();
    return cv::Mat();
  }
  if (picture.empty()) {
    why = "no decoder reads it as a picture";
    return cv::Mat();
  }
  if (static_cast<int64_t>(picture.cols) * picture.rows > maxPixels) {
    why = "the picture has more pixels than the job accepts";
    return cv::Mat();
  }
  return picture;
}

cv::Mat readInputPicture(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "the file cannot be opened";
    return cv::Mat();
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  std::vector<unsigned char> bytes(size > 0 ? static_cast<size_t>(size) : 0);
  if (size < 0 ||
      !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    why = "the file cannot be read";
    return cv::Mat();
  }
  return decodeInputPicture(bytes, why);
}

}  // namespace ksv
