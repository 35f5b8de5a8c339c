#include "outputfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>

#include "interruption.h"

namespace {

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

OutputFile::OutputFile(const QString& target) : target_(target) {
  const QFileInfo info(target);
  if (info.fileName().isEmpty()) return;
  // The name is short whatever the target's: an output name the file system takes must not fail
  // for want of room for a longer temporary one. The suffix stays while it fits.
  const QByteArray folder = QFile::encodeName(info.absolutePath());
  const QByteArray suffix = info.suffix().isEmpty() ? QByteArray() : "." + QFile::encodeName(info.suffix());
  const QByteArray stem = "/.partial-XXXXXX";
  const long nameMax = ::pathconf(folder.constData(), _PC_NAME_MAX);
  const bool keepSuffix = stem.size() - 1 + suffix.size() <= (nameMax > 0 ? nameMax : 255);
  QByteArray pattern = folder + stem + (keepSuffix ? suffix : QByteArray());
  const int fd = ::mkstemps(pattern.data(), keepSuffix ? suffix.size() : 0);
  if (fd < 0) {
    qCritical() << "cannot create a temporary file beside" << target;
    return;
  }
  // mkstemps makes the file private; the finished output gets the permissions a new file would.
  ::fchmod(fd, 0666 & ~currentUmask());
  ::close(fd);
  temporary_ = QFile::decodeName(pattern);
  ksv::Interruption::addTemporary(temporary_);
}

OutputFile::~OutputFile() {
  if (isOpen() && !committed_) QFile::remove(temporary_);
  if (isOpen()) ksv::Interruption::removeTemporary(temporary_);
}

bool OutputFile::commit() {
  if (!isOpen() || committed_) return false;
  const QByteArray from = QFile::encodeName(temporary_);
  const QByteArray to = QFile::encodeName(target_);
  const int fd = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  // The job refused such a path before it started; one that became a device, folder or symbolic
  // link since is still not replaced (a link is not followed either: a job never replaces one).
  // The rename and the job's outcome are one decision: an interruption taken before it gives up
  // the file, and none taken after it turns the job into a failure with a file in place.
  const bool renamed = synced && ksv::Interruption::finishUnlessInterrupted([&] {
                         struct stat st;
                         const bool replaceable = ::lstat(to.constData(), &st) != 0 || S_ISREG(st.st_mode);
                         return replaceable && ::rename(from.constData(), to.constData()) == 0;
                       });
  if (!renamed) {
    qCritical() << "cannot move the finished file into place at" << target_;
    return false;
  }
  committed_ = true;
  return true;
}

bool sameExistingFile(const QString& a, const QString& b) {
  struct stat sa, sb;
  if (::stat(QFile::encodeName(a).constData(), &sa) != 0) return false;
  if (::stat(QFile::encodeName(b).constData(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
