#include "outputfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "interruption.h"

namespace {

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The folder part of a path as the job wrote it, with its last slash; empty for a bare name. Never
// made absolute: a relative folder that fits a path only as written would not fit then.
QByteArray folderPrefix(const QByteArray& path) { return path.left(path.lastIndexOf('/') + 1); }

long nameMaxIn(const QByteArray& prefix) {
  const long nameMax = ::pathconf(prefix.isEmpty() ? "." : prefix.constData(), _PC_NAME_MAX);
  return nameMax > 0 ? nameMax : NAME_MAX;
}

// The mkstemps pattern of the temporary file beside `target`, and the length of its suffix. The
// name is short whatever the target's: an output name the file system takes must not fail for want
// of room for a longer temporary one. The suffix stays while it fits, so that writers that pick
// their encoder by suffix pick the same one.
QByteArray temporaryPattern(const QString& target, int* suffixLength) {
  const QByteArray prefix = folderPrefix(QFile::encodeName(target));
  const QString suffix = QFileInfo(target).suffix();
  const QByteArray dotSuffix = suffix.isEmpty() ? QByteArray() : "." + QFile::encodeName(suffix);
  const QByteArray stem = ".partial-XXXXXX";
  const bool keepSuffix = stem.size() + dotSuffix.size() <= nameMaxIn(prefix);
  *suffixLength = keepSuffix ? dotSuffix.size() : 0;
  return prefix + stem + (keepSuffix ? dotSuffix : QByteArray());
}

// The finished file's mode, given only now: until then the writers, which open the file again by
// its name, must be able to write it, whatever the umask leaves. A replaced file keeps its
// permission bits, so a private panorama stays private, and never gains one: the set-user and
// set-group ids only where the new file has the old one's owner and group, since they would
// otherwise make it run as someone it never ran as. A new file gets what the umask leaves.
void giveFinalMode(int fd, const QByteArray& target, mode_t newFileMode) {
  struct stat old, made;
  if (::lstat(target.constData(), &old) != 0 || !S_ISREG(old.st_mode) || ::fstat(fd, &made) != 0) {
    // A file system without Unix modes (a FAT card) refuses; its files have no mode to give.
    ::fchmod(fd, newFileMode);
    return;
  }
  mode_t mode = old.st_mode & 07777;
  if (made.st_uid != old.st_uid || made.st_gid != old.st_gid) mode &= ~mode_t(S_ISUID | S_ISGID);
  if (::fchmod(fd, mode) != 0) qWarning() << "cannot give the finished file the mode of the one it replaces";
}

}  // namespace

OutputFile::OutputFile(const QString& target) : target_(target), newFileMode_(0666 & ~currentUmask()) {
  if (QFileInfo(target).fileName().isEmpty()) return;
  int suffixLength = 0;
  QByteArray pattern = temporaryPattern(target, &suffixLength);
  // Made while no interruption can be taken, and known to it from then on: a signal at any moment
  // leaves nothing beside the output.
  temporary_ = ksv::Interruption::createTemporary([&]() -> QString {
    const int fd = ::mkstemps(pattern.data(), suffixLength);
    if (fd < 0) return QString();
    // Private and writable by its owner while it is written, whatever the umask took from it.
    ::fchmod(fd, 0600);
    ::close(fd);
    return QFile::decodeName(pattern);
  });
  if (temporary_.isEmpty()) qCritical() << "cannot create a temporary file beside" << target;
}

OutputFile::~OutputFile() {
  if (isOpen() && !committed_) ksv::Interruption::removeTemporary(temporary_);
}

bool OutputFile::commit() {
  if (!isOpen() || committed_) return false;
  const QByteArray from = QFile::encodeName(temporary_);
  const QByteArray to = QFile::encodeName(target_);
  const int fd = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) giveFinalMode(fd, to, newFileMode_);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  // The job refused such a path before it started; one that became a device, folder or symbolic
  // link since is still not replaced (a link is not followed either: a job never replaces one).
  // The rename and the job's outcome are one decision: an interruption taken before it gives up
  // the file, and none taken after it turns the job into a failure with a file in place.
  const bool renamed = synced && ksv::Interruption::finishUnlessInterrupted(temporary_, [&] {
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

bool makeFoldersToWriteIn(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder);
  if (path.isEmpty()) return false;
  for (int end = path.indexOf('/', 1);; end = path.indexOf('/', end + 1)) {
    const QByteArray prefix = end < 0 ? path : path.left(end);
    struct stat st;
    if (!prefix.endsWith('/') && ::mkdir(prefix.constData(), 0777) == 0 &&
        ::stat(prefix.constData(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
      ::chmod(prefix.constData(), (st.st_mode & 07777) | S_IRWXU);
    if (end < 0) break;
  }
  struct stat st;
  return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString outputNameRefusal(const QString& target) {
  const QByteArray path = QFile::encodeName(target);
  const QByteArray prefix = folderPrefix(path);
  const long nameMax = nameMaxIn(prefix);
  const int nameBytes = path.size() - prefix.size();
  if (nameBytes > nameMax)
    return QString("the output name is %1 bytes long, more than the %2 its file system takes")
        .arg(nameBytes)
        .arg(nameMax);
  // The kernel takes a path of at most PATH_MAX bytes with its terminating zero.
  if (path.size() >= PATH_MAX)
    return QString("the output path is %1 bytes long, more than the %2 a path may hold")
        .arg(path.size())
        .arg(PATH_MAX - 1);
  int suffixLength = 0;
  const QByteArray temporary = temporaryPattern(target, &suffixLength);
  if (temporary.size() >= PATH_MAX)
    return QString(
               "the temporary file beside the output would need a path of %1 bytes, more than the %2 a path "
               "may hold")
        .arg(temporary.size())
        .arg(PATH_MAX - 1);
  struct stat st;
  if (::lstat(path.constData(), &st) != 0 && errno == ENAMETOOLONG)
    return QStringLiteral("the file system takes no name this long");
  return QString();
}

bool sameExistingFile(const QString& a, const QString& b) {
  struct stat sa, sb;
  if (::stat(QFile::encodeName(a).constData(), &sa) != 0) return false;
  if (::stat(QFile::encodeName(b).constData(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
