/*
 * Turns error codes into "error;<code>;<text>" lines on standard output, and reads commands from
 * standard input on a thread of its own. printErrorLine is the one path for every such line:
 * outputError looks up the code's text with errorString and hands both to it.
 */
#include "mdxmessage.h"

#include <algorithm>
#include <iostream>
#include <string>

#include "llog.h"
#include "outputline.h"
#include "programlog.h"

QString printable(const QString& text, int limit) {
  return QString::fromStdString(printable(text.toStdString(), limit));
}

// A negative limit is clamped to zero before the cast, since a negative int converted to size_t
// would wrap to a huge limit.
std::string printable(const std::string& utf8, int limit) {
  return ksv::oneLine(utf8, static_cast<std::size_t>(std::max(limit, 0)));
}

void printErrorLine(int code, const QString& text) {
  const QString cleaned = printable(text);
  // The cleaned text, not the raw one, is kept as the failure reason, so the log's reason reads
  // like the printed line.
  noteFailureText(cleaned);
  const QString line = "error;" + QString::number(code) + ";" + cleaned;
  ksv::writeOutputLine(line.toUtf8().toStdString());
}

void MDXMessage::outputError(Error code) { printErrorLine(static_cast<int>(code), errorString(code)); }

QString MDXMessage::errorString(Error code) {
  switch (code) {
    case parseXmlFailed:
      return "parse xml model failed";
    case createDecoderFailed:
      return "create H264 decoder failed";
    case createEncoderFailed:
      return "create H264 encoder failed";
    case parseConfigFailed:
      return "parse config file failed";
    case outputNotWritable:
      return "output path is not writable";
    case encodeOrWriteFailed:
      return "encode or write file failed";
  }
  // Reached only for a value outside the listed cases, and gives the empty text the header
  // promises.
  return QString();
}

void MessageHandler::run() {
  std::string line;
  // The loop ends when standard input closes or fails. Every line, "cancel" included, is also sent
  // on as messageReceived.
  while (std::getline(std::cin, line)) {
    std::cout << "get line" << line;
    if (line == "cancel") emit cancel();
    emit messageReceived(QString::fromUtf8(line.c_str(), static_cast<int>(line.size())));
  }
}
