// The frame halfway in time between two video frames, for slow-motion retiming: dense optical flow
// at reduced resolution, every pixel of the earlier frame moved half-way along its flow, and the
// holes that leaves filled from neighbouring pixels.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

// The working images and the flow engine of one caller. They keep their buffers between calls, so
// steady calls at one frame size allocate nothing; each retiming stage owns its own set, which is
// what lets two stages run in one process.
//
// Threads: one set is used by one thread at a time (the thread that calls the interpolation).
struct FrameInterpolationBuffers {
  // preset: cv::DISOpticalFlow::PRESET_FAST for frameInterpolation, PRESET_MEDIUM for
  // frameInterpolation2.
  explicit FrameInterpolationBuffers(int preset = cv::DISOpticalFlow::PRESET_FAST);

  cv::Mat scaleImg1, scaleImg2;
  cv::Mat gray1, gray2;
  cv::Mat scaleFlow;  // the fine form's last flow, its next pair's starting point
  cv::Mat srcFlow;
  cv::Mat tmp;
  cv::Ptr<cv::DISOpticalFlow> optFlow0;
};

// I0 and I1: the earlier and the later frame, 8-bit BGR of one size. scale in (0, 1] is the factor
// the flow is computed at (the retiming passes 0.5). out receives the midpoint frame, I0's size and
// type. Frames of different sizes or types, empty frames or a scale outside (0, 1] leave out empty.
// Prints one line with the flow's processor time on standard output.
void frameInterpolation(const cv::Mat& I0, const cv::Mat& I1, double scale, cv::Mat& out,
                        FrameInterpolationBuffers& buffers);

// The same with a finer flow (buffers made with PRESET_MEDIUM) and a target rounded after the
// half-pixel shift is added in double precision.
void frameInterpolation2(const cv::Mat& I0, const cv::Mat& I1, double scale, cv::Mat& out,
                         FrameInterpolationBuffers& buffers);
