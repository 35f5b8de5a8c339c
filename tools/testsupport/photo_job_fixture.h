// Runs meridex photo jobs on dual-fisheye pictures rendered by the test-scene generator; shared by
// the photo-job tests and the benchmark.
#pragma once

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <string>

#include "scene_generator.h"
#include "temp_dir.h"

namespace ksv::test {

// The generator's camera calibration moved to a picture of the given size.
inline CameraModel cameraForSize(int width, int height) {
  CameraModel camera = parseOffset(kDefaultOffset);
  const double sx = double(width) / camera.width;
  const double sy = double(height) / camera.height;
  for (auto& lens : camera.lens) {
    lens.cx *= sx;
    lens.cy *= sy;
    lens.radius *= sx;
  }
  camera.width = width;
  camera.height = height;
  return camera;
}

struct PhotoJob {
  std::string input;
  std::string output;
  int outWidth = 2048;
  int outHeight = 1024;
  std::string offset;
  bool needStitch = true;
  bool useOpticalFlow = true;
  bool applyStabilizer = false;
  bool upsidedown = false;
  bool useWaterproof = false;
  bool useAutoCalibration = false;
  bool stitchPreview = false;
  cv::Vec4d preRotation{1, 0, 0, 0};  // w, x, y, z
  std::string type = "plane";
  std::string subType = "ksvp";  // "dng" for a raw DNG input
  int sphereRadius = 1000;
  // Inner XML of the job's key states, chartlets and transitions.
  std::string states;
  std::string chartlets;
  std::string transitions;
};

inline void writeJobFile(const std::string& path, const PhotoJob& job) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<job>\n  <basicInfo>\n"
      << "    <input path=\"" << job.input << "\" mediaType=\"image\" subType=\"" << job.subType
      << "\" useWaterproof=\"" << int(job.useWaterproof) << "\"/>\n"
      << "    <output path=\"" << job.output << "\" width=\"" << job.outWidth << "\" height=\""
      << job.outHeight << "\" applyStabilizer=\"" << int(job.applyStabilizer) << "\" useOpticalFlow=\""
      << int(job.useOpticalFlow)
      << "\" useHardwareDecoder=\"0\" useHardwareEncoder=\"0\" useAutoCalibration=\""
      << int(job.useAutoCalibration) << "\"/>\n"
      << "    <model type=\"" << job.type << "\" needStitch=\"" << int(job.needStitch) << "\" upsidedown=\""
      << int(job.upsidedown) << "\" stitchPreview=\"" << int(job.stitchPreview) << "\" offset=\""
      << job.offset << "\" sphereRadius=\"" << job.sphereRadius << "\">\n"
      << "      <preRotation w=\"" << job.preRotation[0] << "\" x=\"" << job.preRotation[1] << "\" y=\""
      << job.preRotation[2] << "\" z=\"" << job.preRotation[3] << "\"/>\n"
      << "    </model>\n  </basicInfo>\n"
      << "  <states>" << job.states << "</states>\n  <chartlets>" << job.chartlets
      << "</chartlets>\n  <transitions>" << job.transitions << "</transitions>\n</job>\n";
}

struct RunResult {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs meridex on the job file with its application data folder (file log, dumps) in dataDir;
// without a display, under a virtual one. `shellPrefix` runs first in the same shell (limits, traps).
inline RunResult runMeridex(const std::string& jobFile, const std::string& dataDir,
                            const std::string& shellPrefix = "") {
  std::string command = shellPrefix + " XDG_DATA_HOME='" + dataDir + "' ";
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) command += "xvfb-run -a ";
  command += "'" + buildDir() + "/src/capture/meridex' '-config=" + jobFile + "'";
  RunResult result;
  result.status = runCommand(command, &result.output);
  return result;
}

// Writes the job file into dir and runs it with dir's own application data folder.
inline RunResult runJob(const TempDir& dir, const PhotoJob& job, const std::string& shellPrefix = "") {
  const std::string jobFile = dir.file("job.xml");
  writeJobFile(jobFile, job);
  return runMeridex(jobFile, dir.file("data"), shellPrefix);
}

// Peak signal-to-noise ratio in dB over the rows farther than excludeDeg from both poles (rows
// laid out as in the generator's truth panorama).
inline double psnrAwayFromPoles(const cv::Mat& a, const cv::Mat& b, double excludeDeg) {
  const int skip = int(std::ceil(excludeDeg / 180.0 * (a.rows - 1)));
  const cv::Range keep(skip, a.rows - skip);
  return cv::PSNR(a.rowRange(keep), b.rowRange(keep));
}

}  // namespace ksv::test
