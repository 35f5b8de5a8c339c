/*
 * Writes raw DNG fixtures through the Python writer and turns a raw mosaic back into an 8-bit
 * picture. writeTestDng dumps the mosaic's samples to a side file next to `path`, builds the
 * writer's command line from the options, runs it and removes the side file. developRawPanorama
 * demosaics, then scales each channel down to 8 bits.
 */
#include "dng_fixture.h"

#include <cstdio>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "temp_dir.h"

namespace ksv::test {

const int kTestDngBlackLevel[4] = {64, 66, 65, 63};

std::string fixturePython() { return "/usr/bin/python3"; }

cv::Mat developRawPanorama(const cv::Mat& mosaic) {
  cv::Mat bgr16, bgr;
  cv::cvtColor(mosaic, bgr16, cv::COLOR_BayerBG2BGR);
  cv::Mat ch[3];
  cv::split(bgr16, ch);
  // Blue and red are divided by 16 and green by 32, so a red of 1600 and a green of 3200 both come
  // out as 100.
  ch[0].convertTo(ch[0], CV_8U, 1.0 / 16);
  ch[1].convertTo(ch[1], CV_8U, 1.0 / 32);
  ch[2].convertTo(ch[2], CV_8U, 1.0 / 16);
  cv::merge(ch, 3, bgr);
  return bgr;
}

bool writeTestDng(const cv::Mat& mosaic, const std::string& path, const TestDngOptions& options,
                  std::string* log) {
  // Anything but a non-empty single-channel 16-bit mosaic is refused before any file is written.
  if (mosaic.type() != CV_16UC1 || mosaic.empty()) return false;
  const std::string samples = path + ".u16";
  {
    std::ofstream out(samples, std::ios::binary);
    for (int r = 0; r < mosaic.rows; ++r) {
      const unsigned short* row = mosaic.ptr<unsigned short>(r);
      std::vector<unsigned char> bytes(static_cast<size_t>(mosaic.cols) * 2);
      for (int c = 0; c < mosaic.cols; ++c) {
        // Low byte first, whatever the host's order: 0x1234 is written as 0x34, then 0x12.
        bytes[2 * c] = static_cast<unsigned char>(row[c] & 0xFF);
        bytes[2 * c + 1] = static_cast<unsigned char>(row[c] >> 8);
      }
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    if (!out) return false;
  }
  std::string command = fixturePython() + " '" + sourceDir() + "/tools/testsupport/make_test_dng.py' '" +
                        samples + "' " + std::to_string(mosaic.cols) + " " + std::to_string(mosaic.rows) +
                        " '" + path + "' --crop-origin " + std::to_string(options.cropOrigin.x) + "," +
                        std::to_string(options.cropOrigin.y) + " --pattern " + options.pattern +
                        " --planes " + std::to_string(options.planes);
  if (options.masked) command += " --masked";
  if (options.bigEndian) command += " --big-endian";
  if (options.linearize) command += " --linearize";
  // A tile is passed only when both sides are non-zero: 16 x 0 stores strips.
  if (options.tile.area() > 0)
    command += " --tile " + std::to_string(options.tile.width) + "," + std::to_string(options.tile.height);
  if (options.rowsPerStrip > 0) command += " --rows-per-strip " + std::to_string(options.rowsPerStrip);
  // Any count but four leaves the tag out.
  if (options.activeArea.size() == 4)
    command += " --active-area " + std::to_string(options.activeArea[0]) + "," +
               std::to_string(options.activeArea[1]) + "," + std::to_string(options.activeArea[2]) + "," +
               std::to_string(options.activeArea[3]);
  if (options.blackLevel) command += " --black-level " + std::to_string(*options.blackLevel);
  if (options.flatLinearization) command += " --flat-linearization";
  if (options.compressionTag) command += " --compression-tag " + std::to_string(options.compressionTag);
  const int status = runCommand(command, log);
  // Removed whether or not the writer succeeded; only exit status 0 counts as success.
  std::remove(samples.c_str());
  return status == 0;
}

}  // namespace ksv::test
