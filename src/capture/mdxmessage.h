// Machine-readable error lines on standard output, and the standard-input command reader.
#pragma once

#include <QString>
#include <QThread>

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

// Prints "error;<code>;<text>" on standard output: the line of MDXMessage's codes, and of the exit
// statuses that end a run without one.
void printErrorLine(int code, const QString& text);

// Reads commands from standard input, one per line.
class MessageHandler : public QThread {
  Q_OBJECT

 signals:
  void cancel();
  void messageReceived(const QString& msg);

 protected:
  void run() override;
};
