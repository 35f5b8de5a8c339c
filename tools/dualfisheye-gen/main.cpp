// dualfisheye-gen: writes the dual-fisheye photo that a camera with the given offset would take of a
// panorama or of the procedural test scene, and optionally the ground-truth panorama and the raw
// Bayer mosaic of the same photo.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>

#include "scene_generator.h"

namespace {

const char* const kUsage =
    "usage: dualfisheye-gen --offset OFFSET --out OUT.png [--pano PANO.png | --scene procedural]\n"
    "                       [--truth TRUTH.png --truth-size WxH] [--raw OUT.tiff]\n";

// A mistake on the command line: reported with the usage text, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Accepts only digits, an 'x', then digits: "1920x960" gives 1920 and 960. "x5", "5x", "5x-2" and
// "1x3", whose width is under 2, are refused.
bool parseSize(const std::string& text, int* w, int* h) {
  const auto x = text.find('x');
  if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
  const std::string a = text.substr(0, x), b = text.substr(x + 1);
  for (const std::string* s : {&a, &b})
    for (char c : *s)
      if (c < '0' || c > '9') return false;
  // Six digits at most keep atoi well inside int range.
  if (a.size() > 6 || b.size() > 6) return false;
  *w = std::atoi(a.c_str());
  *h = std::atoi(b.c_str());
  return *w >= 2 && *h >= 2;
}

// OpenCV reports a failed write either by throwing or by returning false; both become a
// runtime_error, which main reports with exit status 1.
void write(const std::string& path, const cv::Mat& picture, const char* what) {
  bool ok = false;
  try {
    ok = cv::imwrite(path, picture);
  } catch (const cv::Exception& e) {
    throw std::runtime_error(std::string("cannot write the ") + what + " to " + path + ": " + e.what());
  }
  if (!ok) throw std::runtime_error(std::string("cannot write the ") + what + " to " + path);
}

// Help is looked for in a first pass, so --help anywhere wins even on an otherwise invalid command
// line. After that, every argument must be a known option followed by exactly one value. All
// checks, including the offset parse, come before any rendering, so a mistake costs no work.
int run(int argc, char** argv) {
  static const char* const kOptions[] = {"--offset", "--out", "--pano", "--scene", "--truth", "--truth-size", "--raw"};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    bool known = false;
    for (const char* o : kOptions) known = known || name == o;
    if (!known) throw UsageError("unknown argument \"" + name + "\"");
    // No value begins with '-' (a path that does is written ./-name): one that does is an option,
    // and a file would be named after it.
    if (i + 1 >= argc || argv[i + 1][0] == '-') throw UsageError(name + " needs a value");
    // A repeated option is refused rather than letting the last value silently win.
    if (opt.count(name)) throw UsageError(name + " is given twice");
    opt[name] = argv[++i];
  }
  if (!opt.count("--offset")) throw UsageError("--offset is required");
  if (!opt.count("--out")) throw UsageError("--out is required");
  if (opt.count("--pano") && opt.count("--scene")) throw UsageError("--pano and --scene exclude each other");
  if (opt.count("--scene") && opt["--scene"] != "procedural")
    throw UsageError("unknown scene \"" + opt["--scene"] + "\" (the only scene is \"procedural\")");
  // Comparing the two counts refuses either option given without the other.
  if (opt.count("--truth") != opt.count("--truth-size"))
    throw UsageError("--truth and --truth-size go together");
  int truthW = 0, truthH = 0;
  if (opt.count("--truth-size") && !parseSize(opt["--truth-size"], &truthW, &truthH))
    throw UsageError("--truth-size must be WIDTHxHEIGHT with both at least 2, not \"" + opt["--truth-size"] + "\"");

  ksv::test::CameraModel camera;
  try {
    // parseOffset's invalid_argument is turned into a UsageError, so a bad offset prints the usage
    // and exits with status 2.
    camera = ksv::test::parseOffset(opt["--offset"]);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  // The raw mosaic stacks the two halves of the frame, which needs an even width.
  if (opt.count("--raw") && camera.width % 2 != 0)
    throw UsageError("--raw needs an even frame width in the offset");

  // The procedural scene is used unless --pano names a panorama.
  ksv::test::Scene scene = ksv::test::Scene::procedural();
  if (opt.count("--pano")) {
    const cv::Mat pano = cv::imread(opt["--pano"], cv::IMREAD_COLOR);
    if (pano.empty()) throw std::runtime_error("cannot read the panorama " + opt["--pano"]);
    if (pano.cols < 2 || pano.rows < 2) throw std::runtime_error("the panorama " + opt["--pano"] + " is too small");
    scene = ksv::test::Scene::panorama(pano);
  }

  // The float photo is kept, so the raw mosaic is made from unrounded values. The 8-bit copy,
  // rounded and saturated by convertTo, is what --out receives.
  const cv::Mat photo = ksv::test::renderDualFisheyeFloat(scene, camera);
  cv::Mat photo8;
  photo.convertTo(photo8, CV_8UC3);
  write(opt["--out"], photo8, "dual-fisheye picture");
  if (opt.count("--raw"))
    write(opt["--raw"], ksv::test::mosaicRGGB(ksv::test::stackLenses(photo)), "raw mosaic");
  if (opt.count("--truth")) write(opt["--truth"], ksv::test::renderTruth(scene, truthW, truthH), "truth panorama");
  return 0;
}

}  // namespace

// Exits with status 0 on success, 2 with the usage text for a command-line mistake, and 1 for any
// other failure.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "dualfisheye-gen: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dualfisheye-gen: %s\n", e.what());
    return 1;
  }
}
