// Machine-readable error lines on standard output, and the standard-input command reader.
#pragma once

#include <QString>
#include <QThread>
#include <string>

class MDXMessage {
 public:
  enum Error {
    parseXmlFailed = 1001,
    createDecoderFailed = 1002,
    createEncoderFailed = 1003,
    parseConfigFailed = 1004,
    outputNotWritable = 1005,
    encodeOrWriteFailed = 1006,
  };

  // Prints "error;<code>;<text>" on standard output.
  static void outputError(Error code);
  // The text of a code; empty for a code without one.
  static QString errorString(Error code);
};

// Exit statuses of a photo job: stitching asked without an offset; an input picture that cannot
// be decoded or is damaged; a panorama that cannot be written (with the 1006 line); an offset or
// sizes the stitcher refuses. Each comes with its "error;" line.
constexpr int kEmptyOffset = 1;
constexpr int kUndecodableInput = 2;
constexpr int kWriteFailed = 10;
constexpr int kStitchRefused = 24;
// Exit status of a GPU render that could not run: no OpenGL context or framebuffer, or a frame
// that could not be drawn or read back.
constexpr int kRenderFailed = 25;
// Exit status of a build failure of the render engine's shaders.
constexpr int kShaderFailure = 7;
// Exit status when any other exception ends a run.
constexpr int kUnexpectedException = 10;

// Prints "error;<code>;<text>" on standard output: the line of MDXMessage's codes, and of the exit
// statuses that end a run without one. The text is cleaned (printable) and kept as the run's
// failure reason when the log has none (programlog.h).
void printErrorLine(int code, const QString& text);

// The most characters of a line printable keeps; a file name or an offset quoted inside a longer
// line is cut to kQuotedLimit, so that the rest of that line survives its own cut.
constexpr int kLineLimit = 1024;
constexpr int kQuotedLimit = 256;

// Text from a job file, a file name or a file's content made safe for one line of standard output
// or the log: line breaks and every other control character escaped ("\n", "\x1b", "\u2028"),
// cut to `limit` characters with a marker. The one cleaner of every such line (ksv::oneLine).
QString printable(const QString& text, int limit = kLineLimit);
std::string printable(const std::string& utf8, int limit = kLineLimit);

// Reads commands from standard input, one per line.
class MessageHandler : public QThread {
  Q_OBJECT

 signals:
  void cancel();
  void messageReceived(const QString& msg);

 protected:
  void run() override;
};
