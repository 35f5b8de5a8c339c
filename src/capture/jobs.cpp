#include "jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QFile>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "Offset.h"
#include "OffsetUtils.h"
#include "VideoExporter.h"
#include "imagecapturer.h"
#include "inputpicture.h"
#include "interruption.h"
#include "outputfile.h"
#include "outputline.h"
#include "shader_error.h"

namespace {

constexpr int kNoOffset = 1;

// The offset line is the mode's outcome, decided once with an interruption: after it a signal
// changes nothing, and before it one ends the mode with the empty line instead. The line is the
// mode's only result: an offset that did not arrive whole (a caller that stopped reading, a full
// disk, a closed standard output) is no offset found.
int finishOffsetMode(const std::string& offset) {
  int writeError = 0;
  const bool written = ksv::Interruption::finishUnlessInterrupted([&] {
    if (ksv::writeOutputLine("new offset: " + offset)) return true;
    writeError = errno;
    return false;
  });
  if (!written && !offset.empty()) {
    qCritical().noquote() << "the offset could not be written to standard output:"
                          << QString::fromLocal8Bit(std::strerror(writeError));
  }
  return offset.empty() || !written ? kNoOffset : 0;
}

}  // namespace

int endInterruptedOffsetMode() {
  ksv::writeOutputLine("new offset: ");
  return kNoOffset;
}

int runOffsetMode(const OffsetRequest& request) {
  // The lens type and version become the two bytes of a type word; a value that does not fit its
  // byte names no lens, and shifting it into place would be undefined.
  if (request.type < 0 || request.type > ksv::Offset::kMaxLensType || request.version < 0 ||
      request.version > ksv::Offset::kMaxLensVersion) {
    qCritical() << "lens type" << request.type << "or version" << request.version
                << "is out of range 0 to 255";
    return finishOffsetMode(std::string());
  }
  ksv::OffsetUtils utils;
  std::string offset;
  if (request.hasTime) {
    // Only a given frame rate may ask for the 120 fps geometry to be converted back.
    offset = request.hasFps ? utils.computeVideoOffset(request.time, request.path, request.type,
                                                       request.version, request.fps, true)
                            : utils.computeVideoOffset(request.time, request.path, request.type,
                                                       request.version, 30, false);
  } else if (request.hasFormat && request.format == "dng") {
    offset = utils.computeDNGOffset(request.path, request.type, request.version);
  } else {
    // Read as the photo job reads its input: a damaged or oversized picture gives no offset rather
    // than one calibrated on the decoder's grey fill.
    std::string why;
    cv::Mat picture = ksv::readInputPicture(request.path, why);
    if (picture.empty()) {
      qCritical() << "cannot read the picture:" << QString::fromStdString(why);
    } else {
      // A picture within the limits can still need more memory for its calibration than the run
      // has (under a caller's address-space limit, say): no offset, like any picture it cannot use.
      try {
        offset = utils.computeImageOffset(picture, request.type, request.version, CaptureModel::ksvp);
      } catch (const std::bad_alloc& e) {
        qCritical() << "cannot calibrate the picture:" << e.what();
      } catch (const cv::Exception& e) {
        qCritical() << "cannot calibrate the picture:" << e.what();
      }
    }
  }
  if (request.hasWaterproof) offset = utils.offsetWithWaterproof(offset);
  const int status = finishOffsetMode(offset);
  // A caller must be able to tell "no offset found" from an offset.
  if (offset.empty()) qCritical() << "no offset was found in" << QString::fromLocal8Bit(request.path.c_str());
  return status;
}

int runPhotoJob(const CaptureModel& model) {
  ImageCapturer capturer(model);
  return capturer.capture();
}

int runVideoJob(const CaptureModel& model) {
  ksv::VideoExporter exporter(model);
  const int prepared = exporter.initExporter();
  if (prepared != 0) return prepared;
  const int result = exporter.start();
  // A stage that failed, a write that failed or a cancel: the output was given up.
  if (result != 0) MDXMessage::outputError(MDXMessage::encodeOrWriteFailed);
  return result;
}

bool isOutputWritable(const QString& outputPath) {
  static std::atomic<unsigned> counter{0};
  // The probe goes in the output's folder under a short name of its own: one made from the
  // output's name would not fit where the output's name only just does.
  const QByteArray path = QFile::encodeName(outputPath);
  const QByteArray folder = path.left(path.lastIndexOf('/') + 1);
  // O_EXCL makes the probe fail rather than open someone else's file; a name taken by chance is
  // retried under the next number.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QByteArray probe = folder + ".probe-" + QByteArray::number(static_cast<qint64>(getpid())) + "-" +
                             QByteArray::number(counter++) + ".tst";
    int error = 0;
    // Known to the interruption's clean-up from the moment it exists, like the output's temporary.
    const QString made = ksv::Interruption::createTemporary([&]() -> QString {
      const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        error = errno;
        return QString();
      }
      ::close(fd);
      return QFile::decodeName(probe);
    });
    if (!made.isEmpty()) {
      ksv::Interruption::removeTemporary(made);
      return true;
    }
    if (error != EEXIST) return false;
  }
  return false;
}

QString outputPathRefusal(const CaptureModel& model) {
  if (model.output.path.isEmpty()) return "the output path is empty";
  // The video road writes one MP4 file at the path; other formats write elsewhere (standard
  // output, segments, numbered pictures, other files named in the path) or nothing.
  if (model.input.mediaType != CaptureModel::image &&
      model.output.format.compare(QLatin1String("mp4"), Qt::CaseInsensitive) != 0)
    return "the video output format \"" + model.output.format + "\" is not mp4";
  if (sameExistingFile(model.output.path, model.input.path)) return "the output path names the input file";
  // Else the whole job would run before the rename found the name too long.
  const QString nameRefusal = outputNameRefusal(model.output.path);
  if (!nameRefusal.isEmpty()) return nameRefusal;
  // The finished file is renamed over the output path, which would replace a device node, a FIFO
  // or a socket by a picture; a folder would only fail once all the work is done.
  // Nor is a symbolic link written through or replaced: what the checks saw through it need not be
  // what the finished file would land on (a link to a device, a system file or a folder elsewhere).
  struct stat st;
  if (::lstat(QFile::encodeName(model.output.path).constData(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "the output path is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "the output path names something other than a regular file";
  }
  return QString();
}

int runCatchingShaderError(const std::function<int()>& job) {
  try {
    return job();
  } catch (const orb3d::shader_error& e) {
    // The compiler's message and the file name are outside text: they stay on the one line.
    ksv::writeOutputLine("shader runtime error: " + printable(std::string(e.what())) + " file name: " +
                         printable(e.get_file(), kQuotedLimit) + " line: " + std::to_string(e.get_line()));
    qCritical() << "shader runtime error:" << e.what();
    return kShaderFailure;
  }
}

int runCatchingUnexpected(const std::function<int()>& mode) {
  // Without this the caller would see a crash dump and a signal status instead of a job error.
  try {
    return mode();
  } catch (const std::exception& e) {
    qCritical() << "unexpected exception:" << e.what();
    printErrorLine(kUnexpectedException, QString("unexpected exception: ") + e.what());
  } catch (...) {
    qCritical() << "unexpected exception";
    printErrorLine(kUnexpectedException, "unexpected exception");
  }
  return kUnexpectedException;
}
