// Runs meridex photo jobs on dual-fisheye pictures rendered by the test-scene generator; shared by
// the photo-job tests and the benchmark.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "media_clips.h"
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

// meridex on the job file with its application data folder (file log, dumps) in dataDir; without
// a display, under a virtual one. A shell command, for callers that must wrap it.
inline std::string meridexCommand(const std::string& jobFile, const std::string& dataDir) {
  std::string command = "XDG_DATA_HOME='" + dataDir + "' ";
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) command += "xvfb-run -a ";
  return command + "'" + buildDir() + "/src/capture/meridex' '-config=" + jobFile + "'";
}

// Runs meridexCommand; `shellPrefix` runs first in the same shell (limits, traps).
inline RunResult runMeridex(const std::string& jobFile, const std::string& dataDir,
                            const std::string& shellPrefix = "") {
  RunResult result;
  result.status = runCommand(shellPrefix + " " + meridexCommand(jobFile, dataDir), &result.output);
  return result;
}

// Whether meridex reported a failure on a line of its own.
inline bool hasErrorLine(const std::string& output) {
  for (const std::string& line : splitLines(output)) {
    if (line.rfind("error;", 0) == 0) return true;
  }
  return false;
}

struct FullDiskRun {
  static constexpr int kNoSmallDisk = 99;  // status when the small file system could not be made
  int status = -1;
  std::string output;  // meridex's standard output and error, then the listing
  bool listed = false;
  std::string listing;  // `ls -A` of the output folder as the run left it
};

// Runs meridex on the job file with outFolder a small file system of its own (64 KiB), and lists
// the folder before that file system goes away. A mount namespace of its own (and a user
// namespace, so that no privilege is needed).
inline FullDiskRun runOnFullDisk(const std::string& jobFile, const std::string& dataDir,
                                 const std::string& outFolder) {
  const std::string inner = "mount -t tmpfs -o size=64k tmpfs '" + outFolder + "' || exit " +
                            std::to_string(FullDiskRun::kNoSmallDisk) + "; " +
                            meridexCommand(jobFile, dataDir) + "; s=\\$?; echo listing:; ls -A '" +
                            outFolder + "'; exit \\$s";
  FullDiskRun run;
  run.status = runCommand("unshare -rm sh -c \"" + inner + "\"", &run.output);
  const size_t listing = run.output.find("listing:\n");
  run.listed = listing != std::string::npos;
  if (run.listed) run.listing = run.output.substr(listing + 9);
  return run;
}

struct TerminatedRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Starts `command` (one simple command: environment settings, the program and its arguments) in
// `folder` in the background, waits until its standard output shows `shown`, `delay` seconds more
// (a shell number), sends it SIGTERM and waits for its end.
inline TerminatedRun runThenTerminate(const std::string& folder, const std::string& command,
                                      const std::string& shown, const std::string& delay) {
  const std::string out = folder + "/terminated-run.out", err = folder + "/terminated-run.err";
  const std::string script = "cd '" + folder + "' || exit 3; " + command + " > '" + out + "' 2> '" + err +
                             "' & pid=$!; for i in $(seq 400); do grep -q '" + shown + "' '" + out +
                             "' && break; sleep 0.05; done; sleep " + delay +
                             "; kill -TERM $pid; wait $pid; echo $?";
  TerminatedRun run;
  std::string status;
  if (runCommand(script, &status) == 0) run.status = std::atoi(status.c_str());
  run.out = readFile(out);
  run.err = readFile(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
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
