// Camera clips for the video job's tests and benchmark: dual-fisheye frames rendered by the
// test-scene generator, encoded with the ffmpeg tool together with AAC audio, optionally followed by
// a motion trailer from the gyro trailer tool; and the job files that run them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "media_clips.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace ksv::test {

struct ClipSpec {
  int width = 640;
  int height = 320;
  int fps = 30;
  double seconds = 2;
  int gop = 15;
  // Frame k of the clip; empty: the procedural scene seen by the camera at rest.
  std::function<cv::Mat(int k)> frame;
  // An ffmpeg audio source, or empty for none. It stops a little before the video, so that every
  // audio packet lies inside a cut that ends with the video.
  std::string audio = "sine=frequency=440";
  double audioSeconds = -1;  // default: seconds - 0.1
  std::string extraArgs;
};

// Writes the clip's frames through a raw pipe into ffmpeg; empty on success, else why not.
inline std::string makeCameraClip(const ClipSpec& spec, const std::string& path) {
  const int frames = static_cast<int>(spec.seconds * spec.fps + 0.5);
  cv::Mat still;
  if (!spec.frame) {
    still = renderDualFisheye(Scene::procedural(), cameraForSize(spec.width, spec.height));
  }
  std::string command = "ffmpeg -hide_banner -nostdin -v error -y -f rawvideo -pix_fmt bgr24 -s " +
                        std::to_string(spec.width) + "x" + std::to_string(spec.height) + " -r " +
                        std::to_string(spec.fps) + " -i - ";
  if (!spec.audio.empty()) {
    command += "-f lavfi -i '" + spec.audio + ":duration=" +
               std::to_string(spec.audioSeconds >= 0 ? spec.audioSeconds : spec.seconds - 0.1) +
               ":sample_rate=48000' -c:a aac -b:a 96k ";
  }
  command += "-c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p -g " + std::to_string(spec.gop) + " " +
             spec.extraArgs + " '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "w");
  if (!pipe) return "cannot start ffmpeg";
  bool ok = true;
  for (int k = 0; k < frames && ok; ++k) {
    const cv::Mat f = spec.frame ? spec.frame(k) : still;
    CV_Assert(f.type() == CV_8UC3 && f.cols == spec.width && f.rows == spec.height && f.isContinuous());
    ok = std::fwrite(f.data, 1, f.total() * 3, pipe) == f.total() * 3;
  }
  const int rc = pclose(pipe);
  if (!ok || rc != 0) return "ffmpeg failed: " + command;
  return std::string();
}

// Appends a motion trailer (version 3) of a constant rate in rad/s, in the filter's aligned axes.
inline std::string appendTrailer(const std::string& path, const std::string& rate, double seconds) {
  std::string out;
  const int rc = runCommand("'" + buildDir() + "/tools/gyro-trailer' '" + path + "' --rate " + rate +
                                " --seconds " + std::to_string(seconds) + " --hz 200 --first-ms 0",
                            &out);
  return rc == 0 ? std::string() : "gyro-trailer failed: " + out;
}

// A camera of the given normal-mode frame size in its 120 fps mode: the sensor reads half the
// rows, and the circles' centres sit width / 48 + 0.5 rows below the top of that band (so the
// circles are cut off by it). A job describes it by the normal mode's offset.
inline CameraModel camera120fps(int width, int height) {
  CameraModel camera = cameraForSize(width, height);
  camera.height = height / 2;
  const double top = static_cast<float>(width * 24) / 1152.0f + 0.5f;
  for (auto& lens : camera.lens) lens.cy += top - camera.height;
  return camera;
}

struct VideoJob {
  std::string input;
  std::string output;
  std::string format = "mp4";
  int outWidth = 640;
  int outHeight = 320;
  std::string offset;
  double cutFrom = 0;
  double cutTo = 0;
  bool applyStabilizer = false;
  bool useOpticalFlow = true;
  bool useWaterproof = false;
  bool useAutoCalibration = false;
  double calibrationTime = 0;  // written only with useAutoCalibration
  bool hardware = false;       // the platform's decoder and encoder (a software stand-in off macOS)
  std::string type = "plane";
  std::string subType = "ksvp";
  std::string playRate;  // empty: the job names none
  std::string preset = "ultrafast";
  double bitrate = 4;
  cv::Vec4d preRotation{1, 0, 0, 0};  // w, x, y, z
  // Inner XML of the job's key states, chartlets and transitions.
  std::string states;
  std::string chartlets;
  std::string transitions;
};

inline void writeVideoJobFile(const std::string& path, const VideoJob& job) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<job>\n  <basicInfo>\n"
      << "    <input path=\"" << job.input << "\" mediaType=\"video\" subType=\"" << job.subType
      << "\" cutFrom=\"" << job.cutFrom << "\" cutTo=\"" << job.cutTo << "\" useWaterproof=\""
      << int(job.useWaterproof) << "\"/>\n"
      << "    <output path=\"" << job.output << "\" format=\"" << job.format << "\" width=\"" << job.outWidth
      << "\" height=\"" << job.outHeight << "\" bitrate=\"" << job.bitrate << "\" preset=\"" << job.preset
      << "\" tune=\"zerolatency\""
      << (job.playRate.empty() ? std::string() : " playRate=\"" + job.playRate + "\"")
      << " applyStabilizer=\"" << int(job.applyStabilizer) << "\" useOpticalFlow=\""
      << int(job.useOpticalFlow) << "\" useHardwareDecoder=\"" << int(job.hardware)
      << "\" useHardwareEncoder=\"" << int(job.hardware) << "\" useAutoCalibration=\""
      << int(job.useAutoCalibration) << "\""
      << (job.useAutoCalibration ? " calibrationTime=\"" + std::to_string(job.calibrationTime) + "\""
                                 : std::string())
      << "/>\n"
      << "    <model type=\"" << job.type
      << "\" needStitch=\"1\" upsidedown=\"0\" stitchPreview=\"0\" offset=\"" << job.offset << "\">\n"
      << "      <preRotation w=\"" << job.preRotation[0] << "\" x=\"" << job.preRotation[1] << "\" y=\""
      << job.preRotation[2] << "\" z=\"" << job.preRotation[3] << "\"/>\n"
      << "    </model>\n  </basicInfo>\n"
      << "  <states>" << job.states << "</states>\n  <chartlets>" << job.chartlets
      << "</chartlets>\n  <transitions>" << job.transitions << "</transitions>\n</job>\n";
}

inline RunResult runVideoJob(const TempDir& dir, const VideoJob& job, const std::string& shellPrefix = "") {
  const std::string jobFile = dir.file("video-job.xml");
  writeVideoJobFile(jobFile, job);
  return runMeridex(jobFile, dir.file("data"), shellPrefix);
}

// Frame `index` of a video as 8-bit BGR, decoded by the ffmpeg tool; *error says why not when it
// cannot be decoded.
inline cv::Mat decodeVideoFrame(const TempDir& dir, const std::string& video, int index, std::string* error) {
  const std::string png = dir.file("frame" + std::to_string(index) + ".png");
  *error = makeClip(
      "-i '" + video + "' -vf \"select=eq(n\\," + std::to_string(index) + ")\" -vsync 0 -frames:v 1", png);
  return cv::imread(png, cv::IMREAD_COLOR);
}

// Horizontal shift in pixels of b against a, by phase correlation over the rows away from the poles.
inline double longitudeShift(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat ga, gb;
  cv::cvtColor(a, ga, cv::COLOR_BGR2GRAY);
  cv::cvtColor(b, gb, cv::COLOR_BGR2GRAY);
  const cv::Range rows(a.rows / 4, a.rows * 3 / 4);
  cv::Mat fa, fb;
  ga.rowRange(rows).convertTo(fa, CV_64F);
  gb.rowRange(rows).convertTo(fb, CV_64F);
  return cv::phaseCorrelate(fa, fb).x;
}

// A clip followed by a motion trailer (3 s of it) that says the camera turns about its vertical
// axis at `rate` rad/s; empty on success, else why not.
inline std::string makeYawingClip(const ClipSpec& spec, const std::string& path, double rate) {
  std::string error = makeCameraClip(spec, path);
  if (error.empty()) error = appendTrailer(path, "0,0," + std::to_string(rate), 3);
  return error;
}

// The clip of the stabilisation checks: the camera of the 640 x 320 output, where a turn of a
// hundred pixels is measured to a pixel.
inline ClipSpec stabilisationClip() {
  ClipSpec clip;
  clip.width = 640;
  clip.height = 320;
  clip.seconds = 2;
  return clip;
}

struct TurningCameraMotion {
  std::string error;  // empty when both jobs ran and were read back
  double unstabilised = 0;
  double stabilised = 0;
  // The larger distance of the stabilised frames 0 and 59 from the scene's own panorama.
  double stabilisedFromScene = 0;
};

// A camera turning about its vertical axis at 0.5 rad/s over a still scene, its trailer saying
// so, exported with and without stabilisation: how far (pixels, unsigned) the picture moves in
// longitude between frames 0 and 59 of each export, and how far the stabilised frames lie from
// the scene's heading (the camera starts facing it).
inline TurningCameraMotion turningCameraMotion(const TempDir& dir, bool useOpticalFlow) {
  constexpr double kRate = 0.5;  // rad/s
  constexpr double kPi = 3.14159265358979323846;
  TurningCameraMotion result;
  ClipSpec clip = stabilisationClip();
  // The scene as the turning camera sees it: the panorama moved by the turn so far. Its sign is
  // the one that a still camera under a turning trailer shows the stabiliser takes back.
  const cv::Mat pano = renderTruth(Scene::procedural(), 1024, 512);
  const CameraModel camera = cameraForSize(clip.width, clip.height);
  clip.frame = [&](int k) {
    const double dx = kRate * k / 30.0 / (2 * kPi) * (pano.cols - 1);
    cv::Mat moved;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, 0);
    cv::warpAffine(pano, moved, shift, pano.size(), cv::INTER_LINEAR, cv::BORDER_WRAP);
    return renderDualFisheye(Scene::panorama(moved), camera);
  };
  // The panorama of the scene the camera faces at the start, at the exports' size.
  const cv::Mat scene = renderTruth(Scene::panorama(pano), VideoJob().outWidth, VideoJob().outHeight);
  const std::string input = dir.file("in.mp4");
  result.error = makeYawingClip(clip, input, kRate);
  for (bool stabilize : {false, true}) {
    if (!result.error.empty()) break;
    VideoJob job;
    job.input = input;
    job.output = dir.file(stabilize ? "on.mp4" : "off.mp4");
    job.offset = camera.offset();
    job.cutTo = 10;
    job.applyStabilizer = stabilize;
    job.useOpticalFlow = useOpticalFlow;
    const RunResult run = runVideoJob(dir, job);
    if (run.status != 0) {
      result.error = "status " + std::to_string(run.status) + "\n" + run.output;
      break;
    }
    cv::Mat frames[2];
    for (int i : {0, 1}) {
      const int index = i == 0 ? 0 : 59;
      frames[i] = decodeVideoFrame(dir, job.output, index, &result.error);
      if (result.error.empty() && frames[i].empty())
        result.error = "cannot read frame " + std::to_string(index);
      if (!result.error.empty()) break;
    }
    if (!result.error.empty()) break;
    (stabilize ? result.stabilised : result.unstabilised) = std::abs(longitudeShift(frames[0], frames[1]));
    if (stabilize) {
      for (const cv::Mat& f : frames)
        result.stabilisedFromScene = std::max(result.stabilisedFromScene, std::abs(longitudeShift(scene, f)));
    }
  }
  return result;
}

// Every frame of a video as 8-bit BGR, decoded by the ffmpeg tool.
inline std::vector<cv::Mat> decodeAll(const std::string& path, int width, int height) {
  std::vector<cv::Mat> frames;
  const std::string command =
      "ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -vsync 0 -f rawvideo -pix_fmt bgr24 -";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return frames;
  for (;;) {
    cv::Mat f(height, width, CV_8UC3);
    if (std::fread(f.data, 1, f.total() * 3, pipe) != f.total() * 3) break;
    frames.push_back(f);
  }
  pclose(pipe);
  return frames;
}

// Output time in seconds of the first beep, as the ffmpeg tool plays the file: the end of the first
// silence of at least minSilence seconds; -1 when there is none.
inline double beepTime(const std::string& path, double minSilence) {
  std::string out;
  runCommand("ffmpeg -hide_banner -nostdin -i '" + path + "' -map 0:a -af silencedetect=n=-30dB:d=" +
                 std::to_string(minSilence) + " -f null - 2>&1 | grep -o 'silence_end: [0-9.]*'",
             &out);
  return out.empty() ? -1 : std::stod(out.substr(out.find(' ') + 1));
}

// Output time in seconds of the first flash (a scene change), as the ffmpeg tool plays the file.
inline double flashTime(const std::string& path) {
  std::string out;
  runCommand(
      "ffmpeg -hide_banner -nostdin -i '" + path +
          "' -map 0:v -vf 'select=gt(scene\\,0.3),showinfo' -f null - 2>&1 | grep -o 'pts_time:[0-9.]*'",
      &out);
  return out.empty() ? -1 : std::stod(out.substr(out.find(':') + 1));
}

// The first beep and the first flash of an output play together, within tolerance seconds.
inline void expectBeepWithFlash(const std::string& path, double minSilence, double tolerance) {
  const double beep = beepTime(path, minSilence);
  const double flash = flashTime(path);
  ASSERT_GE(beep, 0);
  ASSERT_GE(flash, 0);
  EXPECT_NEAR(beep, flash, tolerance) << "beep at " << beep << " s, flash at " << flash << " s";
}

}  // namespace ksv::test
