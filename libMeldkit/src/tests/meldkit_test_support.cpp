/*
 * Shared helpers for the library's tests: temporary folders removed on destruction, whole-file
 * reads, and the library log path under XDG_DATA_HOME with the text added after a recorded size.
 * Shell commands run with quoted arguments and standard error merged into the output. A wrapper
 * can be prepared for the CPU or OpenCL path. A smooth panorama is drawn from direction vectors,
 * passed to the scene generator, and its truth image is later sampled with the inverse mapping.
 * BlendFrame owns input and output buffers filled with known bytes and points its params at them.
 */
#include "meldkit_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <stdexcept>

#include "BlenderWrapper.h"

namespace meldkit_test {

namespace {
constexpr double kPi = 3.14159265358979323846;

// Wraps the text in single quotes and turns each embedded quote into '\'' (close the quote, add an
// escaped quote, reopen), so "it's" becomes 'it'\''s' and the shell sees one word.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
}  // namespace

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "meldkit-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, which is why the string's writable data is passed.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A missing or unreadable file yields an empty string, since nothing is copied from the stream.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string libraryLogPath() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // With XDG_DATA_HOME unset, the path begins at the root, "/kestrova/...".
  return std::string(dataHome ? dataHome : "") + "/kestrova/Meldkit/blender.log";
}

size_t logSize() { return readFile(libraryLogPath()).size(); }

std::string logSince(size_t mark) {
  const std::string all = readFile(libraryLogPath());
  // A mark at or beyond the current size, as after the log has been moved aside, gives an empty
  // string.
  return mark < all.size() ? all.substr(mark) : std::string();
}

// Joins the quoted arguments with spaces and appends 2>&1. It drains the pipe in 4 KiB reads even
// when out is null, then turns the pclose status into the exit code, or -1 after a signal.
int run(const std::vector<std::string>& argv, std::string* out) {
  std::string command;
  for (const std::string& a : argv) command += quote(a) + " ";
  command += "2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
    if (out) out->append(buffer, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

testing::AssertionResult prepareWrapper(CBlenderWrapper& w, bool openCL, int colourMode) {
  // The OpenCL path needs capabilityAssessment to report 1 before the blender is made, and
  // initializeDevice after it. The CPU path only makes the blender, and its result is not checked
  // here.
  if (openCL && w.capabilityAssessment() != 1) return testing::AssertionFailure() << "no OpenCL platform";
  w.getSingleInstance(static_cast<CBlenderWrapper::COLOR_MODE>(colourMode));
  if (openCL && !w.initializeDevice())
    return testing::AssertionFailure() << "the OpenCL device did not initialise";
  return testing::AssertionSuccess();
}

cv::Vec3d panoramaDirection(double x, double y, int width, int height) {
  // Uses width and height, not width-1 and height-1: x = width/4 gives longitude 1.5 pi, which is
  // (0, -sin polar, cos polar).
  const double lon = 2 * kPi - x * 2 * kPi / width, polar = y * kPi / height;
  return {std::sin(polar) * std::cos(lon), std::sin(polar) * std::sin(lon), std::cos(polar)};
}

cv::Vec3d smoothColour(const cv::Vec3d& d) {
  // Each channel stays within 128 plus or minus 70, because |d0*d2| is at most 0.5, so the values
  // fit in a byte for a unit vector.
  return {128 + 60 * d[0], 128 + 60 * d[1] + 20 * d[0] * d[2], 128 + 60 * d[2]};
}

cv::Mat smoothScenePicture(int width, int height) {
  cv::Mat pic(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Dividing by width-1 puts column 0 at azimuth 2 pi and the last column at 0, the same
      // direction, so the picture wraps without a seam. The last row is the pole at polar pi.
      const double az = 2 * kPi - x * 2 * kPi / (width - 1), polar = y * kPi / (height - 1);
      const cv::Vec3d d(std::sin(polar) * std::cos(az), std::sin(polar) * std::sin(az), std::cos(polar));
      const cv::Vec3d c = smoothColour(d);
      pic.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]),
                                          cv::saturate_cast<uchar>(c[2]));
    }
  return pic;
}

GeneratedScene generateSmoothScene(const TempFolder& dir, const std::string& offset, int truthWidth,
                                   int truthHeight) {
  const std::string scene = dir.file("scene.png"), fisheye = dir.file("fisheye.png"),
                    truth = dir.file("truth.png");
  if (!cv::imwrite(scene, smoothScenePicture(1024, 512))) throw std::runtime_error("cannot write the scene");
  std::string out;
  const int status =
      run({MELDKIT_GENERATOR, "--offset", offset, "--out", fisheye, "--pano", scene, "--truth", truth,
           "--truth-size", std::to_string(truthWidth) + "x" + std::to_string(truthHeight)},
          &out);
  // A non-zero exit throws with the generator's combined output, and the images are read back as
  // 3-channel colour.
  if (status != 0) throw std::runtime_error("dualfisheye-gen failed: " + out);
  return {cv::imread(fisheye, cv::IMREAD_COLOR), cv::imread(truth, cv::IMREAD_COLOR)};
}

// Inverts smoothScenePicture's mapping and interpolates bilinearly. For w = 1024 and azimuth pi, x
// = 511.5, so x0 = 511 and fx = 0.5. x0 and y0 are capped at w-2 and h-2 so the +1 neighbours stay
// in range, and acos gets a clamped cosine against rounding.
cv::Vec3d truthColour(const cv::Mat& truth, const cv::Vec3d& dir) {
  const int w = truth.cols, h = truth.rows;
  double az = std::atan2(dir[1], dir[0]);
  if (az < 0) az += 2 * kPi;
  const double polar = std::acos(std::max(-1.0, std::min(1.0, dir[2] / cv::norm(dir))));
  const double x = (2 * kPi - az) * (w - 1) / (2 * kPi), y = polar * (h - 1) / kPi;
  const int x0 = std::min(static_cast<int>(x), w - 2), y0 = std::min(static_cast<int>(y), h - 2);
  const double fx = x - x0, fy = y - y0;
  cv::Vec3d c;
  for (int k = 0; k < 3; ++k)
    c[k] = truth.at<cv::Vec3b>(y0, x0)[k] * (1 - fx) * (1 - fy) +
           truth.at<cv::Vec3b>(y0, x0 + 1)[k] * fx * (1 - fy) +
           truth.at<cv::Vec3b>(y0 + 1, x0)[k] * (1 - fx) * fy +
           truth.at<cv::Vec3b>(y0 + 1, x0 + 1)[k] * fx * fy;
  return c;
}

BlendFrame::BlendFrame(unsigned inW, unsigned inH, size_t inputBytes, unsigned outW, unsigned outH,
                       size_t outputBytes, const char* offset)
    : input(inputBytes, 120), output(outputBytes, kUntouchedByte) {
  params.inWidth = inW;
  params.inHeight = inH;
  params.outWidth = outW;
  params.outHeight = outH;
  // params points into the vectors' storage, so resizing either vector afterwards would leave
  // params pointing at freed memory.
  params.input = input.data();
  params.output = output.data();
  params.offset = offset;
}

// True if any byte from first to the end differs from the fill byte. A first at or past the end
// gives false.
bool BlendFrame::writtenFrom(size_t first) const {
  for (size_t i = first; i < output.size(); ++i)
    if (output[i] != kUntouchedByte) return true;
  return false;
}

}  // namespace meldkit_test
