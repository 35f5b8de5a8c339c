#include "programlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTextStream>
#include <QVector>
#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mdxmessage.h"
#include "outputfile.h"
#include "outputline.h"

namespace {

constexpr qint64 kLogSizeLimit = 2 * 1024 * 1024;

QString mLogDirpath;
QString mLogFilename;
QFile* mLogFile = nullptr;
QTextStream mLogStream;
// The stitching thread of a video job logs while the main thread may log too; the stream and the
// file switch are not safe for two writers.
std::mutex mLogMutex;

const char* tagOf(QtMsgType type) {
  switch (type) {
    case QtWarningMsg:
      return "\t[WARN] ";
    case QtCriticalMsg:
      return "\t[CRITICAL] ";
    case QtFatalMsg:
      return "\t[FATAL] ";
    case QtInfoMsg:
      return "\t[INFO] ";
    default:
      return nullptr;
  }
}

// The log's time stamps and the time-stamped files' names. Qt 5 writes a date in the digits of
// the locale the environment names (Arabic-Indic ones under ar_SA), whatever setlocale says; the C
// locale's are the same for every user, and the pruning below can order them.
QString timeText(const QString& format) {
  return QLocale::c().toString(QDateTime::currentDateTime(), format);
}

// The time-stamped files a switch leaves behind, beyond the newest kKeptLogFiles, are removed:
// a caller that runs many jobs would otherwise fill the folder for good.
constexpr int kKeptLogFiles = 10;
constexpr int kStampLength = 12;  // yyMMddhhmmss

// The stamp of a switched file's name "<stamp>_<log name>" in ASCII digits; empty for any other
// name. Earlier versions wrote the stamp in the digits of the user's locale, and those files must
// be pruned as well: any script's decimal digits count, by their values. The names are read as
// UTF-8, the one character set that holds those digits, so a run in the C locale finds them too.
QString stampOf(const QByteArray& name, const QByteArray& suffix) {
  if (!name.endsWith(suffix)) return QString();
  const QVector<uint> stamp = QString::fromUtf8(name.left(name.size() - suffix.size())).toUcs4();
  if (stamp.size() != kStampLength) return QString();
  QString digits;
  for (const uint c : stamp) {
    const int value = QChar::digitValue(c);
    if (!QChar::isDigit(c) || value < 0 || value > 9) return QString();
    digits += QChar('0' + value);
  }
  return digits;
}

void pruneOldLogFiles() {
  const QByteArray folder = QFile::encodeName(mLogDirpath);
  const QByteArray suffix = "_" + QFile::encodeName(mLogFilename);
  DIR* dir = ::opendir(folder.constData());
  if (!dir) return;
  std::vector<std::pair<QString, QByteArray>> stamped;  // stamp, name
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArray name(entry->d_name);
    const QString stamp = stampOf(name, suffix);
    struct stat info;
    if (stamp.isEmpty() || ::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode))
      continue;
    stamped.emplace_back(stamp, name);
  }
  // yyMMddhhmmss sorts by time; the newest are last.
  std::sort(stamped.begin(), stamped.end());
  for (std::size_t i = 0; i + kKeptLogFiles < stamped.size(); ++i)
    ::unlinkat(::dirfd(dir), stamped[i].second.constData(), 0);
  ::closedir(dir);
}

void switchFileWhenFull() {
  if (mLogFile->size() <= kLogSizeLimit) return;
  const QString name = mLogDirpath + QDir::separator() + timeText("yyMMddhhmmss") + "_" + mLogFilename;
  auto* next = new QFile(name);
  if (!next->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
    delete next;  // keep writing to the full file; the next message tries again
    return;
  }
  mLogStream.setDevice(next);
  mLogFile->flush();
  mLogFile->close();
  delete mLogFile;
  mLogFile = next;
  pruneOldLogFiles();
}

// The failure reasons; their own lock, since a failure text may come from any thread while the
// log's writer holds its lock.
std::mutex mReasonMutex;
QString mFirstCritical;
QString mFirstErrorText;
QString mInterruption;

void noteCritical(QtMsgType type, const QString& cleaned) {
  if (type != QtCriticalMsg && type != QtFatalMsg) return;
  std::lock_guard<std::mutex> lock(mReasonMutex);
  if (mFirstCritical.isEmpty()) mFirstCritical = cleaned;
}

void reasonKeepingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QString cleaned = printable(message);
  noteCritical(type, cleaned);
  // The line Qt's own handler prints here, through the line writer: Qt's goes through the C
  // stream, which drops what a standard error that does not block refuses.
  const QString formatted = qFormatLogMessage(type, context, cleaned);
  if (!formatted.isNull()) ksv::writeLine(stderr, formatted.toLocal8Bit().toStdString());
  if (type == QtFatalMsg) abort();
}

// Appends text to a fixed buffer without allocating; returns the new end.
char* append(char* out, const char* end, const char* text) {
  while (*text && out < end) *out++ = *text++;
  return out;
}

// The folder an absolute path from the environment or the password database names, as the file
// functions will name it; empty when they would name another folder, or one unfit for the
// program's data: a name that does not come back byte for byte from its decoding (a Latin-1 name
// decoded as UTF-8 comes back with U+FFFD: a sibling folder), or the root folder (the data would
// be at the top of the file system).
QString keptFolder(const QByteArray& path) {
  const QString folder = QFile::decodeName(path);
  if (QFile::encodeName(folder) != path) return QString();
  if (QDir::cleanPath(folder) == QLatin1String("/")) return QString();
  return folder;
}

// The home directory of the account in the password database; empty when it has none there or
// its entry names no absolute folder, or none fit (keptFolder).
QString passwordDatabaseHome(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 1024;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return QString();
    return keptFolder(found->pw_dir);
  }
}

// The log file is opened again by every later run, which a umask that takes the owner's write
// permission would refuse: one made here keeps its owner's read and write access. One that is
// there already (a file, a FIFO, a link) is left as it is.
void makeLogFileTheOwnersOwn(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
    ::fchmod(fd, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
  ::close(fd);
}

}  // namespace

QString dataHomeFor(const QByteArray& xdgDataHome, const QByteArray& home, uid_t uid) {
  // A relative folder would be made wherever the program runs, beside a job's output. An absolute
  // one that is not fit counts as none: the data is then kept nowhere rather than in a folder the
  // user did not name.
  if (xdgDataHome.startsWith('/')) return keptFolder(xdgDataHome);
  // Without HOME the root folder would stand for the home, and a run as root would make its
  // folders at the top of the file system.
  const QString homeFolder = home.startsWith('/') ? keptFolder(home) : passwordDatabaseHome(uid);
  if (homeFolder.isEmpty()) return QString();
  return QDir::cleanPath(homeFolder + "/.local/share");
}

QString applicationDataFolder() {
  QString folder = dataHomeFor(qgetenv("XDG_DATA_HOME"), qgetenv("HOME"), ::getuid());
  if (folder.isEmpty()) return folder;
  for (const QString& name : {QCoreApplication::organizationName(), QCoreApplication::applicationName()}) {
    if (!name.isEmpty()) folder += '/' + name;
  }
  return folder;
}

void initLog(const QString& dirName, const QString& fileName) {
  mLogFilename = fileName;
  const QString data = applicationDataFolder();
  if (data.isEmpty()) return;
  const QString folder = data + QDir::separator() + dirName;
  if (!makeFoldersToWriteIn(folder)) return;
  mLogDirpath = folder;
  // The folder comes from XDG_DATA_HOME or HOME: a line break in it would start a line of its own.
  ksv::writeOutputLine("Log directory: " + printable(folder).toUtf8().toStdString());

  makeLogFileTheOwnersOwn(folder + QDir::separator() + fileName);
  mLogFile = new QFile(folder + QDir::separator() + fileName);
  if (!mLogFile->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return;
  mLogStream.setDevice(mLogFile);
  {
    // A file that an earlier run filled takes no more lines: else each run would add its first
    // ones, and it would never stop growing.
    std::lock_guard<std::mutex> lock(mLogMutex);
    switchFileWhenFull();
  }
  qInstallMessageHandler(messageHandler);
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // A line break inside a message would give the file an unstamped line; a file name or a
  // library's message may hold one.
  const QString cleaned = printable(message);
  noteCritical(type, cleaned);
  std::lock_guard<std::mutex> lock(mLogMutex);
  const QString time = timeText("yyyy-MM-dd hh:mm:ss");
  if (const char* tag = tagOf(type)) {
    mLogStream << time << tag << cleaned << " "
               << "\n";
  }
  if (type == QtFatalMsg) {
    mLogStream.flush();
    abort();
  }
  mLogStream.flush();
  switchFileWhenFull();
}

void keepFailureReasons() { qInstallMessageHandler(reasonKeepingHandler); }

void noteFailureText(const QString& text) {
  std::lock_guard<std::mutex> lock(mReasonMutex);
  if (mFirstErrorText.isEmpty()) mFirstErrorText = text;
}

void noteInterruption(int signal) {
  std::lock_guard<std::mutex> lock(mReasonMutex);
  if (mInterruption.isEmpty()) mInterruption = QString("interrupted by signal %1").arg(signal);
}

QString failureReason() {
  std::lock_guard<std::mutex> lock(mReasonMutex);
  if (!mInterruption.isEmpty()) return mInterruption;
  return mFirstCritical.isEmpty() ? mFirstErrorText : mFirstCritical;
}

int reportExitStatus(int status) {
  if (status == 0) return status;
  QString reason = failureReason();
  if (reason.isEmpty()) reason = "no reason was logged";
  std::cout << std::flush;
  // One write for the whole line: standard error is unbuffered, and a line written piece by piece
  // can be split by another thread's output where a caller reads both streams together.
  ksv::writeLine(stderr,
                 "meridex: exit status " + std::to_string(status) + ": " + reason.toUtf8().toStdString());
  return status;
}

bool minidumpCB(const char* dumpDir, const char* minidumpId, void* context, bool succeeded) {
  if (!succeeded) return false;
  char line[4096];
  const char* end = line + sizeof(line) - 1;
  char* out = append(line, end, "Mini Dump file: ");
  out = append(out, end, minidumpId);
  out = append(out, end, ".dump Path: ");
  // The folder comes from the environment; cleaned when the handler was set up (context), since
  // nothing may be allocated here.
  out = append(out, end, context ? static_cast<const char*>(context) : "(the crash folder)");
  *out++ = '\n';
  // Plain byte writes (waiting in poll while a descriptor that does not block is full): the C++
  // streams may hold a lock or a half-written buffer at the crash.
  ksv::writeAll(STDOUT_FILENO, line, static_cast<std::size_t>(out - line));
  return true;
}
