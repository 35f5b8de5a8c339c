#include "jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <atomic>
#include <cerrno>
#include <iostream>

void printErrorLine(int code, const QString& text) {
  const QString line = "error;" + QString::number(code) + ";" + text;
  std::cout << line.toUtf8().constData() << std::endl;
}

int runOffsetMode(const OffsetRequest& request) {
  printErrorLine(kJobUnavailable, "offset computation is not available in this build");
  return kJobUnavailable;
}

int runPhotoJob(const CaptureModel& model) {
  printErrorLine(kJobUnavailable, "photo job is not available in this build");
  return kJobUnavailable;
}

int runVideoJob(const CaptureModel& model) {
  printErrorLine(kJobUnavailable, "video job is not available in this build");
  return kJobUnavailable;
}

bool isOutputWritable(const QString& outputPath) {
  static std::atomic<unsigned> counter{0};
  const QByteArray base = QFile::encodeName(outputPath);
  // O_EXCL makes the probe fail rather than open someone else's file; a name taken by chance is
  // retried under the next number.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QByteArray probe = base + "." + QByteArray::number(static_cast<qint64>(getpid())) + "." +
                             QByteArray::number(counter++) + ".tst";
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.constData());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}
