// What the entry point hands a run to: the offset mode, the photo job and the video job, and the
// check that the job's output can be written.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "capturemodel.h"
#include "mdxmessage.h"

// The offset-mode options as read from the command line; a has* flag tells whether the option
// was given at all.
struct OffsetRequest {
  std::string path;
  std::string format;
  double time = 0;
  int fps = 0;
  int type = 0;
  int version = 0;
  bool hasTime = false;
  bool hasFps = false;
  bool hasFormat = false;
  bool hasWaterproof = false;
};

// Computes and prints the lens calibration string of one photo, DNG or video frame.
int runOffsetMode(const OffsetRequest& request);
// How an interrupted offset mode ends (Interruption::setEnding): as one that found no offset, with
// "new offset: " and nothing after it, and status 1.
int endInterruptedOffsetMode();
// Runs a photo job on the calling thread; the result becomes the exit status.
int runPhotoJob(const CaptureModel& model);
// Runs a video job to its end; the result becomes the exit status.
int runVideoJob(const CaptureModel& model);

// True when a new file can be created beside `outputPath`. The check creates a file of its own
// with a fresh name and removes it again, so an existing output is never touched.
bool isOutputWritable(const QString& outputPath);

// Why the job's output cannot be used, before any work: a path that is empty, names the input file
// (the finished output would replace the picture it was made from), is a name or a path longer than
// the file system takes, a symbolic link or an existing folder, device, FIFO or socket, or a video
// job whose output format is not MP4. Empty when it can be used.
QString outputPathRefusal(const CaptureModel& model);

// Runs a job; an orb3d::shader_error leaving it prints the "shader runtime error: " line and
// gives kShaderFailure. Other exceptions pass through.
int runCatchingShaderError(const std::function<int()>& job);

// Runs a mode of the program; any exception leaving it is logged at critical level and reported
// with an "error;" line, and gives kUnexpectedException.
int runCatchingUnexpected(const std::function<int()>& mode);
