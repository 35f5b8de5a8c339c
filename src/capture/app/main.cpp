// Meridex: runs one job per process, described either by an input file (offset mode) or by an
// XML job file (job mode), and reports through standard output and the exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QGuiApplication>
#include <QString>
#include <QSurfaceFormat>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <string>

#include "PictureMemory.h"
#include "build_stamp.h"
#include "capturemodel.h"
#include "commandline.h"
#include "exception_handler.h"
#include "ffmpeg_util.h"
#include "interruption.h"
#include "jobs.h"
#include "linestreams.h"
#include "mdxmessage.h"
#include "outputline.h"
#include "programlog.h"

#ifdef MERIDEX_HAVE_SHADER_RESOURCES
int qInitResources_shader();
#endif

namespace {

const char* const verid = "Product: Meridex Commit: " MERIDEX_COMMIT_ID;
const char* const vernum = "Version: 2.12.0";

// A word the program does not know changes nothing, but the person who wrote it learns that it
// did not do what was meant.
void logIgnoredArguments(const CommandLine& line) {
  for (const std::string& arg : line.ignored) {
    qWarning().noquote() << "ignored command-line argument, not an option of meridex:"
                         << "\"" + QString::fromStdString(printable(arg, kQuotedLimit)) + "\"";
  }
}

int runJobMode(const CommandLine& line) {
  const std::string& config = line.config;
  QSurfaceFormat format;
  format.setDepthBufferSize(24);
  format.setSamples(16);
  QSurfaceFormat::setDefaultFormat(format);

  initLog("log", "meridex.log");
  qInfo() << verid;
  qInfo() << vernum;
  logIgnoredArguments(line);

  CaptureModel model;
  const int code = model.parseXMLFile(config);
  if (code != 0) {
    qCritical() << "Failed to parse xml, code: " << code;
    MDXMessage::outputError(MDXMessage::parseXmlFailed);
    return code;
  }

  const QString refusal = outputPathRefusal(model);
  if (!refusal.isEmpty() || !isOutputWritable(model.output.path)) {
    if (!refusal.isEmpty()) qCritical() << refusal;
    qCritical() << "dst not writable: " << model.output.path;
    MDXMessage::outputError(MDXMessage::outputNotWritable);
    return 8;
  }

  return runCatchingShaderError([&model] {
    if (model.input.mediaType == CaptureModel::image) return runPhotoJob(model);
    return runVideoJob(model);
  });
}

// Only off-screen surfaces are ever made, and the offset mode and the optical-flow roads make
// none, so no run needs the screen of the platform the environment names, and some platforms end
// the process when they cannot start (eglfs without a DRM device, minimalegl without EGL), before
// any fallback is tried. Qt's off-screen platform starts everywhere and touches no screen; the GPU
// roads get their OpenGL through it, from the X display DISPLAY names, and a road that gets none
// says so with its own status.
void chooseQtPlatform() { qputenv("QT_QPA_PLATFORM", "offscreen"); }

// Qt's GUI application object asks for the runtime folder while it sets up its platform (to tell
// whether the program runs in a sandbox). Where XDG_RUNTIME_DIR names none that Qt takes (unset, as
// under cron, a service, sudo or env -i; or not a folder of this user's with mode 0700), Qt makes
// "<temporary folder>/runtime-<user>" (beside the output with TMPDIR=., at the top of the file
// system with TMPDIR relative as root), leaves it there and says so on standard error. The program
// uses no runtime folder: for that moment Qt is shown an empty private one, made in the temporary
// folder and removed as soon as the object stands. It is known to the interruption's clean-up
// meanwhile, so a signal then leaves nothing either.
class RuntimeFolderForQt {
 public:
  RuntimeFolderForQt() : hadVariable_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {
    previous_ = qgetenv("XDG_RUNTIME_DIR");
    if (takenByQt(previous_)) return;
    const QByteArray temporary = qgetenv("TMPDIR");
    for (const QByteArray& parent : {temporary, QByteArray("/tmp")}) {
      if (!parent.startsWith('/')) continue;
      QByteArray pattern = parent + "/meridex-runtime-XXXXXX";
      folder_ = ksv::Interruption::createTemporary([&]() -> QString {
        if (!::mkdtemp(pattern.data())) return QString();
        // Qt takes only a folder of mode 0700; the umask may have taken from it.
        ::chmod(pattern.constData(), 0700);
        return QFile::decodeName(pattern);
      });
      if (!folder_.isEmpty()) break;
    }
    if (!folder_.isEmpty()) qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder_));
  }
  ~RuntimeFolderForQt() { release(); }
  RuntimeFolderForQt(const RuntimeFolderForQt&) = delete;
  RuntimeFolderForQt& operator=(const RuntimeFolderForQt&) = delete;

  // Gives the environment back as it was and removes the folder.
  void release() {
    if (folder_.isEmpty()) return;
    if (hadVariable_) {
      qputenv("XDG_RUNTIME_DIR", previous_);
    } else {
      qunsetenv("XDG_RUNTIME_DIR");
    }
    ksv::Interruption::removeTemporary(folder_);
    folder_.clear();
  }

 private:
  // Qt's own test: a folder owned by this user, of mode 0700 (Qt makes a missing one itself).
  static bool takenByQt(const QByteArray& folder) {
    struct stat st;
    return !folder.isEmpty() && ::stat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
  }

  bool hadVariable_;
  QByteArray previous_;
  QString folder_;
};

// The crash dumps go to the application data folder, beside the log folder. Where no such folder is
// known there is none: a dump in the working folder would land beside the job's output, so the
// crash handler then writes no dump, and still removes the job's temporary files.
std::string dumpFolder() {
  const QString folder = applicationDataFolder();
  if (folder.isEmpty()) return std::string();
  return (folder + QDir::separator()).toUtf8().toStdString();
}

// A standard stream the caller closed keeps its number, taken by a descriptor that refuses what
// the stream is used for as a closed one does: else the first file the run opens would get that
// number, and the lines meant for the caller would be written into it (the log, an output).
void holdClosedStandardStreams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

int runMeridex(int argc, char** argv) {
  holdClosedStandardStreams();
  // Before any thread starts: the solver's table and the libraries' warnings go out as whole lines.
  ksv::writeStandardStreamsByLine();
  // A caller that stops reading the lines does not end the job: its writes fail, and the job goes
  // on to its own end. Set before any thread starts, like the interruption's mask below.
  std::signal(SIGPIPE, SIG_IGN);
  // First, before any thread starts: every later thread inherits the blocked interruption signals.
  ksv::Interruption interruption;
  ksv::keepFreedMemory();
  // Read before anything is printed, so that from the first line on an interrupted offset mode
  // ends as one that found nothing, which is how its caller reads it, not as a failed job.
  CommandLine line;
  if (argc > 1) {
    line = readCommandLine(argc, argv);
    if (line.hasPath && !line.help && line.refusal.empty())
      ksv::Interruption::setEnding(endInterruptedOffsetMode);
  }
  ksv::writeOutputLine(verid);
  ksv::writeOutputLine(vernum);
  ksv::writeOutputLine(std::string("Build at: ") + __DATE__ + " " + __TIME__);

  if (argc <= 1) {
    ksv::writeOutputLine("Must be called at least one argument.\n");
    ksv::writeOutputLine("Use Meridex -help for detail\n");
    return 0;
  }

  if (line.help) {
    printCommandLineHelp(argc, argv);
    return 0;
  }
  // A caller must not take a call that runs nothing for a job that succeeded.
  if (!line.refusal.empty()) {
    if (line.noJob) ksv::writeOutputLine("Must specify configure file path or input file path");
    printErrorLine(kCommandLineRefused, QString::fromStdString(line.refusal));
    return kCommandLineRefused;
  }
  ksv::InitFFmpeg();
#ifdef MERIDEX_HAVE_SHADER_RESOURCES
  qInitResources_shader();
#endif

  chooseQtPlatform();
  // Past a file-size limit a write then fails and is reported like any other failed write,
  // instead of the signal ending the process in the middle of it.
  std::signal(SIGXFSZ, SIG_IGN);
  int status = 0;
  {
    // Qt's own options (-platform, -display, ...) are not the caller's to set: the program's name
    // alone goes to Qt, and those options count as any other the program does not know.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    RuntimeFolderForQt runtimeFolder;
    QGuiApplication app(qtArgc, qtArgv);
    runtimeFolder.release();
    // Qt has just taken the whole locale from the environment. The numbers the run writes and
    // reads (offsets, the libraries' option strings that FFmpeg reads with strtod, the settings
    // x264 writes into the stream, the solver's progress) must not change with it: a decimal
    // comma would break them and make one job's files differ from one user to the next. File
    // names and text keep the user's character set.
    std::setlocale(LC_NUMERIC, "C");
    const std::string folder = dumpFolder();
    // What the crash callback prints of the folder, cleaned now: the callback may not allocate.
    const std::string shownFolder = printable(folder);
    // The filter, asked first, removes the job's temporary files: a crash leaves nothing beside
    // the output either.
    ksv::ExceptionHandler crashHandler(folder, &ksv::Interruption::removeTemporariesAtCrash, minidumpCB,
                                       const_cast<char*>(shownFolder.c_str()), true);

    status = runCatchingUnexpected([&] {
      if (!line.hasPath) return runJobMode(line);
      logIgnoredArguments(line);
      return runOffsetMode(line.offset);
    });
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever ends a run with a non-zero status, a person at a terminal reads why on one line.
  keepFailureReasons();
  return reportExitStatus(runMeridex(argc, argv));
}
