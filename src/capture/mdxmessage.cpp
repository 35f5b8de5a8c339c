#include "mdxmessage.h"

#include <iostream>
#include <string>

void MDXMessage::outputError(Error code) {
  const QString line = "error;" + QString::number(static_cast<int>(code)) + ";" + errorString(code);
  std::cout << line.toUtf8().constData() << std::endl;
}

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
  return QString();
}

void MessageHandler::run() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << "get line" << line;
    if (line == "cancel") emit cancel();
    emit messageReceived(QString::fromUtf8(line.c_str(), static_cast<int>(line.size())));
  }
}
