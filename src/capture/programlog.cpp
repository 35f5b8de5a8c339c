#include "programlog.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTextStream>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "mdxmessage.h"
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

// The time-stamped files a switch leaves behind, beyond the newest kKeptLogFiles, are removed:
// a caller that runs many jobs would otherwise fill the folder for good.
constexpr int kKeptLogFiles = 10;

void pruneOldLogFiles() {
  const QRegularExpression stamped("^\\d{12}_" + QRegularExpression::escape(mLogFilename) + "$");
  QStringList old;
  for (const QString& name : QDir(mLogDirpath).entryList({"*_" + mLogFilename}, QDir::Files, QDir::Name)) {
    if (stamped.match(name).hasMatch()) old.append(name);
  }
  // yyMMddhhmmss sorts by time; the newest are last.
  for (int i = 0; i + kKeptLogFiles < old.size(); ++i)
    QFile::remove(mLogDirpath + QDir::separator() + old[i]);
}

void switchFileWhenFull() {
  if (mLogFile->size() <= kLogSizeLimit) return;
  const QString name = mLogDirpath + QDir::separator() +
                       QDateTime::currentDateTime().toString("yyMMddhhmmss") + "_" + mLogFilename;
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

// The home directory of the account in the password database; empty when it has none there or
// its entry names no absolute folder.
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
    return QDir::cleanPath(QFile::decodeName(found->pw_dir));
  }
}

}  // namespace

QString dataHomeFor(const QByteArray& xdgDataHome, const QByteArray& home, uid_t uid) {
  // A relative folder would be made wherever the program runs, beside a job's output.
  if (xdgDataHome.startsWith('/')) return QFile::decodeName(xdgDataHome);
  // Without HOME the root folder would stand for the home, and a run as root would make its
  // folders at the top of the file system.
  const QString homeFolder =
      home.startsWith('/') ? QDir::cleanPath(QFile::decodeName(home)) : passwordDatabaseHome(uid);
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
  if (!QDir().mkpath(folder)) return;
  mLogDirpath = folder;
  // The folder comes from XDG_DATA_HOME or HOME: a line break in it would start a line of its own.
  ksv::writeOutputLine("Log directory: " + printable(folder).toUtf8().toStdString());

  mLogFile = new QFile(folder + QDir::separator() + fileName);
  if (!mLogFile->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return;
  mLogStream.setDevice(mLogFile);
  qInstallMessageHandler(messageHandler);
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // A line break inside a message would give the file an unstamped line; a file name or a
  // library's message may hold one.
  const QString cleaned = printable(message);
  noteCritical(type, cleaned);
  std::lock_guard<std::mutex> lock(mLogMutex);
  const QString time = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss");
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
