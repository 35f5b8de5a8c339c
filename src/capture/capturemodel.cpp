#include "capturemodel.h"

#include <unistd.h>

#include <QDebug>
#include <QDomDocument>
#include <QDomNodeList>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <QTextCodec>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <limits>

#include "chartletbudget.h"
#include "demuxer.h"
#include "inputpicture.h"
#include "localfile.h"
#include "mdxmessage.h"
#include "outputfile.h"

namespace {

template <typename E>
E lookUp(const QHash<QString, E>& table, const QString& text) {
  return table.value(text, static_cast<E>(0));
}

// The keyword tables, each in the order of its enumeration from 0.
const QHash<QString, CaptureModel::MediaType>& mediaTypes() {
  static const QHash<QString, CaptureModel::MediaType> table{{"video", CaptureModel::video},
                                                             {"image", CaptureModel::image}};
  return table;
}

const QHash<QString, CaptureModel::SubType>& subTypes() {
  static const QHash<QString, CaptureModel::SubType> table{
      {"ksvp", CaptureModel::ksvp}, {"dng", CaptureModel::dng}, {"120fps", CaptureModel::fps120}};
  return table;
}

const QHash<QString, CaptureModel::StereoModelType>& stereoModelTypes() {
  static const QHash<QString, CaptureModel::StereoModelType> table{{"plane", CaptureModel::plane},
                                                                   {"sphere", CaptureModel::sphere},
                                                                   {"stereo_tb", CaptureModel::stereo_tb},
                                                                   {"stereo_sbs", CaptureModel::stereo_sbs}};
  return table;
}

const QHash<QString, CaptureModel::TileType>& tileTypes() {
  static const QHash<QString, CaptureModel::TileType> table{{"still", CaptureModel::still},
                                                            {"follow", CaptureModel::follow}};
  return table;
}

// A keyword attribute: absent, the default; present, one of the table's words. A word outside it
// (a misspelling, another case, an empty text) would otherwise become enumerator 0 and run another
// kind of job than the one asked for, so it fails naming the words that are accepted.
template <typename E>
E findKeywordAttribute(const QDomElement& element, const QString& name, E defaultValue,
                       const QHash<QString, E>& table) {
  if (!element.hasAttribute(name)) return defaultValue;
  const auto found = table.constFind(element.attribute(name));
  if (found != table.constEnd()) return found.value();
  QStringList words;
  for (int v = 0; v < table.size(); ++v) words << '"' + table.key(static_cast<E>(v)) + '"';
  throw CaptureModel::ParseError(CaptureModel::attributeInvalid, element, name,
                                 "one of " + words.join(QLatin1String(", ")));
}

// The encoding the XML declaration names; empty when the document opens with no declaration or
// the declaration names none. The declaration is ASCII in every encoding it can name without a
// byte-order mark, and short: the document builder gave up looking after a few hundred characters.
QByteArray declaredEncoding(const QByteArray& bytes) {
  constexpr int kDeclarationLimit = 1024;
  if (bytes.size() < 6 || !bytes.startsWith("<?xml") || !QByteArray(" \t\r\n").contains(bytes[5])) return {};
  const int end = bytes.left(kDeclarationLimit).indexOf("?>");
  if (end < 0) return {};
  static const QRegularExpression encoding(
      R"([ \t\r\n]encoding[ \t\r\n]*=[ \t\r\n]*(["'])([A-Za-z][A-Za-z0-9._-]*)\1)");
  const QRegularExpressionMatch match = encoding.match(QString::fromLatin1(bytes.left(end)));
  return match.hasMatch() ? match.captured(2).toLatin1() : QByteArray();
}

// The job file's text, in the encoding the document says it is in: that of its byte-order mark,
// else the one its declaration names, else UTF-8 (also for a name Qt does not know, which the
// document builder reads as UTF-8). Bytes that are not text in that encoding (in UTF-8 an overlong
// form, a surrogate, a byte such as FF, a Latin-1 letter) make the file not well-formed. The
// builder would read each as U+FFFD, so that job files differing only there would name the same
// output: the text must encode back to exactly the bytes it was read from. Null with *why set when
// it does not.
QString jobText(const QByteArray& bytes, QString* why) {
  static const struct {
    const char* bytes;
    int size;
    int mib;
  } kMarks[] = {{"\x00\x00\xFE\xFF", 4, 1018},
                {"\xFF\xFE\x00\x00", 4, 1019},
                {"\xEF\xBB\xBF", 3, 106},
                {"\xFE\xFF", 2, 1013},
                {"\xFF\xFE", 2, 1014}};
  constexpr int kUtf8 = 106;
  QTextCodec* codec = nullptr;
  int mark = 0;
  for (const auto& m : kMarks) {
    if (bytes.startsWith(QByteArray::fromRawData(m.bytes, m.size))) {
      codec = QTextCodec::codecForMib(m.mib);
      mark = m.size;
      break;
    }
  }
  if (!codec) {
    const QByteArray name = declaredEncoding(bytes);
    if (!name.isEmpty()) codec = QTextCodec::codecForName(name);
  }
  if (!codec) codec = QTextCodec::codecForMib(kUtf8);
  const QByteArray body = QByteArray::fromRawData(bytes.constData() + mark, bytes.size() - mark);
  QTextCodec::ConverterState in(QTextCodec::IgnoreHeader);
  const QString text = codec->toUnicode(body.constData(), body.size(), &in);
  QTextCodec::ConverterState out(QTextCodec::IgnoreHeader);
  const QByteArray back = codec->fromUnicode(text.constData(), text.size(), &out);
  if (back == body) return text;
  int at = 0;
  while (at < body.size() && at < back.size() && body[at] == back[at]) ++at;
  const int offset = mark + at;
  *why =
      QString("its bytes are not %1 text from byte %2").arg(QString::fromLatin1(codec->name())).arg(offset);
  if (offset < bytes.size())
    *why += QString(" (0x%1)").arg(static_cast<unsigned char>(bytes[offset]), 2, 16, QChar('0'));
  // Lines are counted where a line end is the byte it is in ASCII.
  if (codec->fromUnicode(QStringLiteral("\n")) == "\n")
    *why += QString(" on line %1").arg(bytes.left(offset).count('\n') + 1);
  return QString();
}

// Qt's document builder descends one native stack frame per nesting level, so a job file of a
// few hundred kilobytes of nested elements would overflow the stack, and it spends a few hundred
// bytes per element, so 16 MB of empty elements would take a gigabyte. The streaming reader keeps
// its own stack: a first pass with it measures both before anything is built. A file that is not
// well-formed passes here and fails like any other broken job file. Empty when the file is within
// the limits, else why not.
QString beyondLimits(const QString& text, int maxDepth, qint64 maxElements) {
  QXmlStreamReader reader(text);
  int depth = 0;
  qint64 elements = 0;
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      if (++depth > maxDepth) return QString("nests elements deeper than %1").arg(maxDepth);
      if (++elements > maxElements) return QString("holds more than %1 elements").arg(maxElements);
    }
    if (token == QXmlStreamReader::EndElement) --depth;
  }
  return QString();
}

// Job-file text quoted in a log line: a hostile job may put megabytes or line breaks into one
// attribute, and the rest of the line must survive the quote's cut.
QString quoted(const QString& text) { return '"' + printable(text, kQuotedLimit) + '"'; }

// An attribute as the job file gives it, for a refusal of its value.
QString attributeText(const QDomElement& element, const QString& name) {
  if (!element.hasAttribute(name)) return "no " + name + " attribute";
  return name + '=' + quoted(element.attribute(name));
}

// An element as a reader of the job file finds it: its name, the id or source that tells it from
// its siblings, and its line.
QString where(const QDomElement& element) {
  if (element.isNull()) return QStringLiteral("the document");
  QString text = "<" + printable(element.tagName(), kQuotedLimit);
  for (const QString& key : {QStringLiteral("id"), QStringLiteral("source")}) {
    if (element.hasAttribute(key)) text += ' ' + attributeText(element, key);
  }
  text += '>';
  if (element.lineNumber() > 0) text += " (line " + QString::number(element.lineNumber()) + ')';
  return text;
}

QString describe(const CaptureModel::ParseError& e) {
  switch (e.error) {
    case CaptureModel::elementMissing:
      return "no <" + e.tag + "> element below " + where(e.element);
    case CaptureModel::elementInvalid:
      return "<" + e.tag + "> below " + where(e.element) + " is not an element";
    case CaptureModel::attributeInvalid:
      if (!e.element.hasAttribute(e.tag)) return where(e.element) + " has no " + e.tag + " attribute";
      return where(e.element) + ": " + attributeText(e.element, e.tag) + " is not " +
             (e.expected.isEmpty() ? QStringLiteral("a number") : e.expected);
  }
  return where(e.element);
}

// Equal doubles must hash alike: 0 and -0 compare equal. NaN never equals anything, so where its
// hash falls does not matter.
size_t hashNumber(double v) { return std::hash<double>()(v == 0 ? 0.0 : v); }

// A file name ends at its first NUL for the file system, so the checks would see one name and the
// writer or reader another ("o.jpg&#0;x.png" passes as a PNG and writes o.jpg). No file name holds
// one: such a path is refused as its element's fault.
bool refusedForNul(const QDomElement& element, const QString& name) {
  if (!element.attribute(name).contains(QChar(0))) return false;
  qCritical().noquote() << "a path holds a NUL character, which no file name can:" << where(element)
                        << attributeText(element, name);
  return true;
}

// The document builder keeps only the low 16 bits of a character reference, so "&#x1F600;" would
// read as U+F600 and "&#x110041;", no character at all, as "A": two job files would name one
// output. References beyond U+FFFF are written here as the character itself, which the builder
// reads whole; one beyond U+10FFFF makes the file not well-formed. So does one to a surrogate,
// which names no character either: the builder would join "&#xD83D;&#xDE00;" into U+1F600, and
// once joined the halves can no longer be told from the character, so they are refused here, as
// they are read, wherever they stand. An entity declared in the document type is read again where
// it is used, so a reference written there as "&#38;#xD83D;" would become one only then, out of
// sight of this reading: a reference to "&" inside an entity declaration is refused as well.
// Comments, CDATA sections and processing instructions hold no references and are passed over.
// Null with *why set on a refusal.
QString withWideReferencesWritten(const QString& text, QString* why) {
  QString out;
  int copied = 0;
  int entityEnd = -1;  // where the entity declaration being read ends
  const auto skipPast = [&](int from, const char* end) {
    const int at = text.indexOf(QLatin1String(end), from);
    return at < 0 ? text.size() : at + int(qstrlen(end));
  };
  const auto declarationEnd = [&](int from) {
    QChar quote;
    for (int at = from; at < text.size(); ++at) {
      if (!quote.isNull()) {
        if (text[at] == quote) quote = QChar();
      } else if (text[at] == '"' || text[at] == '\'') {
        quote = text[at];
      } else if (text[at] == '>') {
        return at;
      }
    }
    return int(text.size());
  };
  for (int i = 0; i < text.size();) {
    if (text[i] == '<') {
      if (text.midRef(i, 8) == QLatin1String("<!ENTITY")) {
        entityEnd = declarationEnd(i + 8);
        i += 8;
      } else if (text.midRef(i, 4) == QLatin1String("<!--")) {
        i = skipPast(i + 4, "-->");
      } else if (text.midRef(i, 9) == QLatin1String("<![CDATA[")) {
        i = skipPast(i + 9, "]]>");
      } else if (text.midRef(i, 2) == QLatin1String("<?")) {
        i = skipPast(i + 2, "?>");
      } else {
        ++i;
      }
      continue;
    }
    if (text[i] != '&' || text.midRef(i, 2) != QLatin1String("&#")) {
      ++i;
      continue;
    }
    const bool hex = text.midRef(i, 3) == QLatin1String("&#x");
    const int digits = i + (hex ? 3 : 2);
    int end = digits;
    uint code = 0;
    for (; end < text.size(); ++end) {
      const ushort c = text[end].unicode();
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) break;
      // Saturates past the last code point: leading zeros are allowed, so digits are not counted.
      code = std::min<uint>(code * (hex ? 16 : 10) + uint(digit), 0x110000u);
    }
    // A malformed reference is the builder's to refuse.
    if (end == digits || end >= text.size() || text[end] != ';') {
      i = end;
      continue;
    }
    if (code > 0x10FFFF) {
      *why = QString("holds a character reference to no character (%1)")
                 .arg(printable(text.mid(i, end - i + 1)));
      return QString();
    }
    if (code == '&' && i < entityEnd) {
      *why = QString(
                 "holds a character reference to \"&\" in an entity declaration, which would write a "
                 "reference where the entity is used (%1 on line %2)")
                 .arg(printable(text.mid(i, end - i + 1)))
                 .arg(text.leftRef(i).count('\n') + 1);
      return QString();
    }
    if (QChar::isSurrogate(code)) {
      *why = QString("holds a character reference to a surrogate, which is no character (%1 on line %2)")
                 .arg(printable(text.mid(i, end - i + 1)))
                 .arg(text.leftRef(i).count('\n') + 1);
      return QString();
    }
    if (code > 0xFFFF) {
      out += text.midRef(copied, i - copied);
      out += QChar(QChar::highSurrogate(code));
      out += QChar(QChar::lowSurrogate(code));
      copied = end + 1;
    }
    i = end + 1;
  }
  if (copied == 0) return text;
  out += text.midRef(copied);
  return out;
}

bool holdsLoneSurrogate(const QString& text) {
  for (int i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      ++i;
    } else if (text[i].isSurrogate()) {
      return true;
    }
  }
  return false;
}

// Where the document holds half of a surrogate pair alone; empty when nowhere. A character
// reference to a surrogate (&#xD800;), which names no character, is read as one, and so is one
// in a UTF-16 file; written to a file name or UTF-8 text it becomes "?", the same for each.
QString loneSurrogateIn(const QDomDocument& document) {
  QDomNode node = document.firstChild();
  while (!node.isNull()) {
    const QDomElement element = node.isElement() ? node.toElement() : node.parentNode().toElement();
    if (holdsLoneSurrogate(node.nodeName()) || holdsLoneSurrogate(node.nodeValue())) return where(element);
    const QDomNamedNodeMap attributes = node.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
      const QDomAttr attribute = attributes.item(i).toAttr();
      if (holdsLoneSurrogate(attribute.name()) || holdsLoneSurrogate(attribute.value()))
        return where(element) + " in an attribute";
    }
    // On in document order, without recursion: the nesting is bounded, but not by the stack.
    if (!node.firstChild().isNull()) {
      node = node.firstChild();
      continue;
    }
    while (!node.isNull() && node.nextSibling().isNull()) node = node.parentNode();
    if (!node.isNull()) node = node.nextSibling();
  }
  return QString();
}

}  // namespace

CaptureModel::ParseError::ParseError(Error error, const QDomElement& element, const QString& tag,
                                     const QString& expected)
    : tag(tag), element(element), error(error), expected(expected) {}

CaptureModel::CaptureModel(const CaptureInput& input, const CaptureOutput& output, const StereoModel& model)
    : input(input), output(output), model(model) {}

CaptureModel::MediaType CaptureModel::strToMediaType(const QString& text) {
  return lookUp(mediaTypes(), text);
}

CaptureModel::SubType CaptureModel::strToSubType(const QString& text) { return lookUp(subTypes(), text); }

CaptureModel::StereoModelType CaptureModel::strToStereoModelType(const QString& text) {
  return lookUp(stereoModelTypes(), text);
}

CaptureModel::TileType CaptureModel::strToTileType(const QString& text) { return lookUp(tileTypes(), text); }

QDomElement CaptureModel::findFirstChildElementByTag(const QDomElement& parent, const QString& tag) {
  const QDomNodeList nodes = parent.elementsByTagName(tag);
  if (nodes.isEmpty()) throw ParseError(elementMissing, parent, tag);
  for (int i = 0; i < nodes.size(); ++i) {
    if (nodes.at(i).isElement()) return nodes.at(i).toElement();
  }
  throw ParseError(elementInvalid, parent, tag);
}

// Only an absent attribute takes its default. One that is there but does not read as its type
// ("4M", "0x10", "4,5", "yes", an empty text) was meant as some value, and running the job on the
// default instead would pass a wrong job for a good one: it fails like a missing required one.
int CaptureModel::findIntAttribute(const QDomElement& element, const QString& name, bool required,
                                   int defaultValue) {
  if (!element.hasAttribute(name)) {
    if (required) throw ParseError(attributeInvalid, element, name, QStringLiteral("an integer"));
    return defaultValue;
  }
  bool ok = false;
  const int value = element.attribute(name).toInt(&ok, 10);
  if (!ok) throw ParseError(attributeInvalid, element, name, QStringLiteral("an integer"));
  return value;
}

double CaptureModel::findNumberAttribute(const QDomElement& element, const QString& name, bool required,
                                         double defaultValue) {
  // "nan", "inf" and numbers beyond a float read as numbers, but no time, angle, rate or rotation
  // of a job is one: they would stitch black pictures or stall the timeline. Nor is a number too
  // small for a float to hold (1e-40 narrows to a denormal, 1e-50 to 0): narrowed, it would pass a
  // bound it fails as written, or divide a shader by next to nothing.
  const QString expected = QStringLiteral("a finite number");
  if (!element.hasAttribute(name)) {
    if (required) throw ParseError(attributeInvalid, element, name, expected);
    return defaultValue;
  }
  bool ok = false;
  const double value = element.attribute(name).toDouble(&ok);
  if (!ok || !std::isfinite(value)) throw ParseError(attributeInvalid, element, name, expected);
  const double size = std::fabs(value);
  if (size > std::numeric_limits<float>::max() || (size != 0 && size < std::numeric_limits<float>::min()))
    throw ParseError(attributeInvalid, element, name,
                     expected + QStringLiteral(" a float holds (0, or 1.2e-38 to 3.4e38 in size)"));
  return value;
}

float CaptureModel::findFloatAttribute(const QDomElement& element, const QString& name, bool required,
                                       float defaultValue) {
  return static_cast<float>(findNumberAttribute(element, name, required, defaultValue));
}

int CaptureModel::parseXML(const QString& path) {
  return parseXMLFile(QFile::encodeName(path).toStdString());
}

int CaptureModel::parseXMLFile(const std::string& localPath) {
  // A FIFO would block the open for good and a folder is no document: only a regular file is read.
  std::string refusal;
  const int descriptor = ksv::openInputFile(localPath, &refusal);
  QFile file;
  if (descriptor < 0 || !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    if (descriptor >= 0) ::close(descriptor);
    qCritical().noquote() << "the job file" << quoted(QFile::decodeName(localPath.c_str()))
                          << "cannot be read:"
                          << (refusal.empty() ? file.errorString() : QString::fromStdString(refusal));
    qCritical() << "failed to open xml file";
    return 9;
  }
  // The document takes many times the file's size in memory: a job file is a few kilobytes, so
  // anything far larger is refused before it is read, as a job file that cannot be parsed.
  if (file.size() > kMaxJobFileBytes) {
    qCritical() << "parse config xml error: the job file holds" << file.size() << "bytes, more than"
                << kMaxJobFileBytes;
    return 11;
  }
  const QByteArray bytes = file.read(kMaxJobFileBytes + 1);
  file.close();
  if (bytes.size() > kMaxJobFileBytes) {
    qCritical() << "parse config xml error: the job file holds more than" << kMaxJobFileBytes << "bytes";
    return 11;
  }
  // Decoded once here, so that every later reading sees the text that was checked.
  QString undecodable;
  const QString decoded = jobText(bytes, &undecodable);
  if (!undecodable.isEmpty()) {
    qCritical().noquote() << "parse config xml error: the job file is not well-formed XML:" << undecodable;
    return 11;
  }
  QString noCharacter;
  const QString text = withWideReferencesWritten(decoded, &noCharacter);
  if (!noCharacter.isEmpty()) {
    qCritical().noquote() << "parse config xml error: the job file is not well-formed XML: it" << noCharacter;
    return 11;
  }
  const QString beyond = beyondLimits(text, kMaxJobNesting, kMaxJobElements);
  if (!beyond.isEmpty()) {
    qCritical().noquote() << "parse config xml error: the job file" << beyond;
    return 11;
  }
  // A file that is not well-formed fails like a job without its sections (Qt keeps what it read up
  // to the error, which must not pass for a job).
  QDomDocument document;
  QString syntax;
  int line = 0, column = 0;
  if (!document.setContent(text, &syntax, &line, &column)) {
    qCritical().noquote() << "parse config xml error: the job file is not well-formed XML:"
                          << printable(syntax) << "at line" << line << "column" << column;
    return 11;
  }
  const QString surrogate = loneSurrogateIn(document);
  if (!surrogate.isEmpty()) {
    qCritical().noquote() << "parse config xml error: the job file is not well-formed XML:" << surrogate
                          << "holds a character reference to a surrogate, which is no character";
    return 11;
  }
  const QDomElement root = document.documentElement();

  try {
    int code = parseBasicInfo(findFirstChildElementByTag(root, "basicInfo"));
    if (code != 0) return code;
    code = parseStates(findFirstChildElementByTag(root, "states"));
    if (code != 0) return code;
    code = parseChartlets(findFirstChildElementByTag(root, "chartlets"));
    if (code != 0) return code;
    parseTransitions(findFirstChildElementByTag(root, "transitions"));
  } catch (const ParseError& e) {
    qCritical().noquote() << "parse config xml error:" << describe(e);
    return 11;
  }
  detectInputSize();
  return 0;
}

int CaptureModel::parseBasicInfo(const QDomElement& basicInfo) {
  try {
    int code = parseInput(findFirstChildElementByTag(basicInfo, "input"));
    if (code != 0) return code;
    code = parseOutput(findFirstChildElementByTag(basicInfo, "output"));
    if (code != 0) return code;
    return parseStereoModel(findFirstChildElementByTag(basicInfo, "model"));
  } catch (const ParseError& e) {
    qCritical().noquote() << "parse error:" << describe(e);
    return 12;
  }
}

int CaptureModel::parseInput(const QDomElement& element) {
  try {
    if (refusedForNul(element, "path")) return 13;
    input.path = element.attribute("path");
    if (!QFile::exists(input.path)) {
      qCritical().noquote() << "input path does not exists:" << where(element)
                            << attributeText(element, "path");
      return 19;
    }
    input.useWaterproof = findIntAttribute(element, "useWaterproof", true, 0) == 1;
    input.format = element.attribute("format", "mp4");
    input.mediaType = findKeywordAttribute(element, "mediaType", video, mediaTypes());
    input.cutFrom = findFloatAttribute(element, "cutFrom", false, 0);
    input.cutTo = findFloatAttribute(element, "cutTo", false, 0);
    if (!(input.cutFrom < input.cutTo)) input.cutTo = 0;
    input.subType = findKeywordAttribute(element, "subType", ksvp, subTypes());
  } catch (const ParseError& e) {
    qCritical().noquote() << "parse error:" << describe(e);
    return 13;
  }
  return 0;
}

int CaptureModel::parseOutput(const QDomElement& element) {
  try {
    if (refusedForNul(element, "path")) return 14;
    output.path = element.attribute("path");
    // As written: a relative folder that fits a path only so would not once made absolute.
    const QString written = QFileInfo(output.path).path();
    const QString folder = written.isEmpty() ? QStringLiteral(".") : written;
    if (!makeFoldersToWriteIn(folder)) {
      qCritical().noquote() << "output dir could not be created:" << quoted(folder) << "for"
                            << attributeText(element, "path");
      return 18;
    }
    output.width = findIntAttribute(element, "width", true, 0);
    if (output.width < 1) {
      qCritical().noquote() << "output width should be an integer over 0:" << attributeText(element, "width");
      return 20;
    }
    output.height = findIntAttribute(element, "height", true, 0);
    if (output.height < 1) {
      qCritical().noquote() << "output height should be an integer over 0:"
                            << attributeText(element, "height");
      return 20;
    }
    // Refused before any work: the tables and the picture of a larger panorama take gigabytes.
    if (static_cast<qint64>(output.width) * output.height > kMaxOutputPixels) {
      qCritical() << "output of" << output.width << "x" << output.height << "pixels is larger than"
                  << kMaxOutputPixels << "pixels";
      return 20;
    }
    // No road reads the frame rate (the export keeps the input's), so no value of it fails a job: one
    // that is not an integer, such as the 29.97 an NTSC-rate camera app writes, is read as 30.
    int framerate = 30;
    if (element.hasAttribute("framerate")) {
      bool ok = false;
      framerate = element.attribute("framerate").toInt(&ok, 10);
      if (!ok) {
        framerate = 30;
        qWarning().noquote() << "output framerate is not an integer, read as 30 (no road reads it):"
                             << attributeText(element, "framerate");
      }
    }
    output.framerate = static_cast<float>(framerate);
    output.framerate = std::max(std::min(output.framerate, 120.0f), 1.0f);
    output.format = element.attribute("format", "mp4");
    output.preset = element.attribute("preset", "medium");
    output.tune = element.attribute("tune", "zerolatency+grain");
    output.applyStabilizer = findIntAttribute(element, "applyStabilizer", false, 0) == 1;
    output.useOpticalFlow = findIntAttribute(element, "useOpticalFlow", true, 0) == 1;
    output.useHardwareDecoder = findIntAttribute(element, "useHardwareDecoder", true, 0) == 1;
    output.useHardwareEncoder = findIntAttribute(element, "useHardwareEncoder", true, 0) == 1;
    output.useAutoCalibration = findIntAttribute(element, "useAutoCalibration", true, 0) == 1;
    output.calibrationTime = findFloatAttribute(element, "calibrationTime", false, 0);
    output.playRate = element.attribute("playRate", "1.0");
    // The job's rate is what the file gets at every play rate: the encoder already budgets for
    // the retimed stream's frame rate, so slow motion needs no correction here.
    // Bounded as written: narrowed first, 0.00099999999 would pass as 0.001.
    const double bitrate = findNumberAttribute(element, "bitrate", false, 1.0);
    // 0 sets no rate, and the encoder keeps its own rate control.
    if (!(bitrate == 0 || (bitrate >= kMinBitrateMbit && bitrate <= kMaxBitrateMbit))) {
      qCritical().noquote() << "output bitrate should be 0 (the encoder's own rate control) or from"
                            << kMinBitrateMbit << "to" << kMaxBitrateMbit
                            << "Mbit/s:" << attributeText(element, "bitrate");
      return 14;
    }
    output.bitrate = static_cast<float>(bitrate);
    if (input.subType == fps120) {
      bool ok = false;
      const float rate = output.playRate.toFloat(&ok);
      if (ok && !(std::isfinite(rate) && rate >= 0)) {
        qCritical().noquote() << "play rate should be a number not below 0:"
                              << attributeText(element, "playRate");
        return 14;
      }
    }
    const QString refusal = photoOutputRefusal();
    if (!refusal.isEmpty()) {
      qCritical().noquote() << refusal + ':' << attributeText(element, "path");
      return 14;
    }
  } catch (const ParseError& e) {
    qCritical().noquote() << "parse error:" << describe(e);
    return 14;
  }
  return 0;
}

QString CaptureModel::photoOutputRefusal() const {
  // An empty path is the output check's to refuse, with the other paths that cannot be written.
  if (input.mediaType != image || output.path.isEmpty()) return QString();
  const QString suffix = QFileInfo(output.path).suffix();
  // The raw road writes a DNG whatever the name says.
  if (output.useOpticalFlow && input.subType != ksvp) {
    if (suffix.compare(QLatin1String("dng"), Qt::CaseInsensitive) != 0)
      return QStringLiteral("a raw photo job writes a DNG, and its output path does not end in .dng");
    return QString();
  }
  // The other roads pick the picture's format by the suffix.
  if (suffix.isEmpty()) return QStringLiteral("a photo output path needs a suffix to choose its format by");
  return QString();
}

int CaptureModel::parseStereoModel(const QDomElement& element) {
  try {
    model.type = findKeywordAttribute(element, "type", sphere, stereoModelTypes());
    if (model.type == sphere) {
      model.sphereRadius = static_cast<float>(findIntAttribute(element, "sphereRadius", false, 1000));
    }
    model.needStitch = findIntAttribute(element, "needStitch", false, 0) == 1;
    model.offset = element.attribute("offset");
    model.upsidedown = findIntAttribute(element, "upsidedown", false, 0) == 1;
    model.depurple = findIntAttribute(element, "depurple", false, 0) != 0;
    model.stitchPreview = findIntAttribute(element, "stitchPreview", false, 0) == 1;
    try {
      const QDomElement rotation = findFirstChildElementByTag(element, "preRotation");
      const double w = findNumberAttribute(rotation, "w", false, 1);
      const double x = findNumberAttribute(rotation, "x", false, 0);
      const double y = findNumberAttribute(rotation, "y", false, 0);
      const double z = findNumberAttribute(rotation, "z", false, 0);
      // In double, as written: the squares of finite floats near their limit overflow a float.
      const double norm = std::sqrt(w * w + x * x + y * y + z * z);
      if (!(norm > 0 && norm <= kMaxPreRotationNorm)) {
        qCritical().noquote() << "parse pre rotation matrix:" << where(rotation)
                              << "is a quaternion of length" << norm << "and so no rotation";
        return 15;
      }
      model.preRotation = QQuaternion(float(w), float(x), float(y), float(z));
    } catch (const ParseError& e) {
      qCritical().noquote() << "parse pre rotation matrix:" << describe(e);
      return 15;
    }
  } catch (const ParseError& e) {
    qCritical().noquote() << "parse error:" << describe(e);
    return 15;
  }
  return 0;
}

int CaptureModel::parseStates(const QDomElement& element) {
  const QDomNodeList nodes = element.elementsByTagName("state");
  const int before = states.size();
  for (int i = 0; i < nodes.size(); ++i) {
    const int code = parseState(nodes.at(i).toElement());
    if (code != 0) return code;
  }
  // One line for the whole list: a job may hold many states, and a line each would flood the log.
  qInfo() << "parse states end:" << nodes.size() << "read," << states.size() - before << "kept";
  return 0;
}

int CaptureModel::parseState(const QDomElement& element) {
  try {
    State state;
    state.id = element.attribute("id");
    if (state.id.isEmpty()) {
      qCritical().noquote() << "id of state must not be empty:" << where(element);
      return 22;
    }
    state.time = findFloatAttribute(element, "time", true, 0);
    const QDomElement camera = findFirstChildElementByTag(element, "camera");
    const QDomElement pos = findFirstChildElementByTag(camera, "pos");
    state.pan = findFloatAttribute(pos, "pan", false, 0);
    state.tilt = findFloatAttribute(pos, "tilt", false, 0);
    state.roll = findFloatAttribute(pos, "roll", false, 0);
    state.distance = findFloatAttribute(pos, "distance", false, 0);
    const QDomElement fov = findFirstChildElementByTag(camera, "fov");
    state.fov = findFloatAttribute(fov, "value", false, 90);
    addKeyState(state);
  } catch (const ParseError& e) {
    qCritical().noquote() << "parse error:" << describe(e);
    return 17;
  }
  return 0;
}

int CaptureModel::parseChartlets(const QDomElement& element) {
  const QDomNodeList nodes = element.elementsByTagName("chartlet");
  // What the chartlets will hold in memory, from their pictures' headers, each picture once however
  // many chartlets draw it. The stereo outputs draw none.
  const bool drawn = model.type == plane || model.type == sphere;
  ksv::ChartletBudget budget(model.type == sphere);
  QHash<QString, ksv::ChartletHeader> pictures;
  for (int i = 0; i < nodes.size(); ++i) {
    const QDomElement chartlet = nodes.at(i).toElement();
    const int before = chartlets.size();
    const int code = parseChartlet(chartlet);
    if (code != 0) return code;
    if (!drawn || chartlets.size() == before) continue;
    const QString picture = ksv::chartletPictureKey(chartlets.last().source);
    const auto known = pictures.constFind(picture);
    const bool firstUse = known == pictures.cend();
    ksv::ChartletHeader header;
    if (firstUse) {
      QString why;
      if (!ksv::probeChartletPicture(chartlets.last().source, &header, &why)) header = ksv::ChartletHeader();
      pictures.insert(picture, header);
    } else {
      header = *known;
    }
    // A picture refused on its own is skipped when the chartlets are built: it holds nothing, but
    // its chartlet is one of the job's all the same, or a job could name any number of them.
    const qint64 framePixels = qint64(header.size.width()) * header.size.height();
    const bool taken = header.frames == 0
                           ? budget.takeRefused()
                           : budget.take(firstUse, framePixels * header.frames, header.frames, framePixels);
    if (!taken) {
      qCritical().noquote() << "chartlet beyond what a job's chartlets may hold:" << where(chartlet) << "-"
                            << budget.why();
      return 21;
    }
  }
  return 0;
}

int CaptureModel::parseChartlet(const QDomElement& element) {
  if (refusedForNul(element, "source")) return 21;
  Chartlet chartlet;
  chartlet.source = element.attribute("source");
  if (!QFile::exists(chartlet.source)) {
    qCritical().noquote() << "chartlet source does not exist:" << where(element);
    return 21;
  }
  double angle = 0;
  // Every fault of a chartlet is one code, whichever of its attributes it is in.
  try {
    angle = findNumberAttribute(element, "angle", false, 1.0);
    chartlet.pan = findFloatAttribute(element, "pan", false, 0);
    chartlet.tilt = findFloatAttribute(element, "tilt", false, 0);
    chartlet.roll = findFloatAttribute(element, "roll", false, 0);
    chartlet.tileType = findKeywordAttribute(element, "tileType", follow, tileTypes());
  } catch (const ParseError& e) {
    qCritical().noquote() << "parse chartlet error:" << describe(e);
    return 21;
  }
  // The angle runs from the nadir to the picture's corners: the shader divides by it, and a
  // negative one turns the picture half round. Past 180 degrees it only draws the picture larger.
  if (!(angle > 0)) {
    qCritical().noquote() << "chartlet angle should be above 0 degrees:" << where(element)
                          << attributeText(element, "angle");
    return 21;
  }
  chartlet.angle = static_cast<float>(angle);
  addChartlet(chartlet);
  return 0;
}

size_t CaptureModel::ChartletHash::operator()(const Chartlet& c) const {
  size_t h = qHash(c.source) ^ static_cast<size_t>(c.tileType);
  for (float v : {c.angle, c.tilt, c.pan, c.roll}) h = h * 1000003u ^ hashNumber(v);
  return h;
}

bool CaptureModel::ChartletEqual::operator()(const Chartlet& a, const Chartlet& b) const {
  return a.source == b.source && a.angle == b.angle && a.tilt == b.tilt && a.pan == b.pan &&
         a.roll == b.roll && a.tileType == b.tileType;
}

void CaptureModel::addChartlet(const Chartlet& chartlet) {
  // Like the key states, a set keeps the duplicate test O(1) for a job of many chartlets.
  if (index_.indexedChartlets != chartlets.size()) {
    index_.chartlets.clear();
    index_.chartlets.insert(chartlets.cbegin(), chartlets.cend());
  }
  if (index_.chartlets.insert(chartlet).second) chartlets.append(chartlet);
  index_.indexedChartlets = chartlets.size();
}

void CaptureModel::parseTransitions(const QDomElement& element) {
  const QDomNodeList nodes = element.elementsByTagName("transition");
  qDebug() << "parse transitions,size:" << nodes.size();
  const int before = transitions.size();
  for (int i = 0; i < nodes.size(); ++i) {
    const QDomElement e = nodes.at(i).toElement();
    Transition transition;
    transition.from = findStateById(e.attribute("fromState"));
    if (transition.from.id.isEmpty()) continue;
    transition.to = findStateById(e.attribute("toState"));
    if (transition.to.id.isEmpty()) continue;
    transition.func = e.attribute("func");
    addTransition(transition);
  }
  qInfo() << "parse transitions end:" << transitions.size() - before << "kept";
}

bool CaptureModel::calibratesOffset() const {
  return (output.useAutoCalibration || input.useWaterproof) && !model.stitchPreview;
}

bool CaptureModel::detectInputSize() {
  if (input.mediaType == video) {
    ksv::Demuxer demuxer(input.path.toLocal8Bit().toStdString());
    if (demuxer.Open(nullptr) == 0 && demuxer.fmt_ctx() != nullptr) {
      const AVFormatContext* ctx = demuxer.fmt_ctx();
      // The stream the export decodes, whatever other video streams the file holds: the decoder
      // and the colour conversion are sized from it.
      const AVStream* stream = demuxer.video_stream();
      if (!stream && ctx->nb_streams > 0) stream = ctx->streams[0];
      if (stream) {
        input.width = stream->codecpar->width;
        input.height = stream->codecpar->height;
      }
      demuxer.Close();
    }
  } else if (input.mediaType == image && input.subType == ksvp) {
    // The size is all the job needs here: the header tells it without decoding the picture.
    int width = 0, height = 0;
    if (ksv::readPictureSize(input.path.toLocal8Bit().toStdString(), width, height)) {
      input.width = width;
      input.height = height;
    }
  }
  return true;
}

// ---- Camera timeline ----

size_t CaptureModel::StateHash::operator()(const State& s) const {
  size_t h = qHash(s.id);
  for (double v : {s.pan, s.tilt, s.roll, s.distance, double(s.fov), double(s.time)})
    h = h * 1000003u ^ hashNumber(v);
  return h;
}

bool CaptureModel::StateEqual::operator()(const State& a, const State& b) const {
  return a.pan == b.pan && a.tilt == b.tilt && a.distance == b.distance && a.fov == b.fov &&
         a.time == b.time && a.id == b.id && a.roll == b.roll;
}

void CaptureModel::syncStateIndex() const {
  if (index_.indexedStates == states.size()) return;
  index_.states.clear();
  index_.firstStateById.clear();
  for (int i = 0; i < states.size(); ++i) {
    index_.states.insert(states[i]);
    if (!index_.firstStateById.contains(states[i].id)) index_.firstStateById.insert(states[i].id, i);
  }
  index_.indexedStates = states.size();
}

void CaptureModel::addKeyState(const State& state) {
  syncStateIndex();
  if (!index_.states.insert(state).second) return;
  if (!index_.firstStateById.contains(state.id)) index_.firstStateById.insert(state.id, states.size());
  states.append(state);
  index_.indexedStates = states.size();
}

CaptureModel::State CaptureModel::findStateById(const QString& id) const {
  syncStateIndex();
  const auto found = index_.firstStateById.constFind(id);
  return found == index_.firstStateById.constEnd() ? State() : states[found.value()];
}

void CaptureModel::addTransition(const Transition& transition) {
  if (transition.from.time >= transition.to.time) return;
  transitions.append(transition);
}

void CaptureModel::getState(float t, State& state) const {
  for (const Transition& tr : transitions) {
    if (tr.from.time <= t && t <= tr.to.time) {
      const double elapsed = static_cast<float>(t - tr.from.time);
      const double duration = static_cast<float>(tr.to.time - tr.from.time);
      state.fov =
          static_cast<float>(interpolation.interpolate(tr.func, tr.from.fov, tr.to.fov, duration, elapsed));
      state.distance =
          interpolation.interpolate(tr.func, tr.from.distance, tr.to.distance, duration, elapsed);
      state.pan = interpolation.interpolate(tr.func, tr.from.pan, tr.to.pan, duration, elapsed);
      state.tilt = interpolation.interpolate(tr.func, tr.from.tilt, tr.to.tilt, duration, elapsed);
      state.roll = interpolation.interpolate(tr.func, tr.from.roll, tr.to.roll, duration, elapsed);
      return;
    }
  }
  state.time = 0;
  state.fov = 90;
  state.distance = 417;
  state.tilt = 0;
  state.pan = 0;
  // Between transitions the view holds the latest key state already reached.
  for (const State& s : states) {
    if (s.time >= state.time && s.time <= t) state = s;
  }
}

float CaptureModel::getInputTimeByFrames(int frames) const {
  return static_cast<float>(frames) / output.framerate;
}

namespace ksv {

QMatrix3x3 stitcherPreRotation(const CaptureModel& job) {
  QMatrix3x3 out;
  if (job.input.mediaType == CaptureModel::image && !job.output.applyStabilizer) return out;
  // The slow-motion stage stitches a 120 fps clip turned by the camera's motion only.
  if (job.input.mediaType == CaptureModel::video && job.input.subType == CaptureModel::fps120) return out;
  const QQuaternion& q = job.model.preRotation;
  const double w = q.scalar(), x = q.x(), y = q.y(), z = q.z();
  const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = static_cast<float>(R[c][r]);
  return out;
}

QMatrix4x4 rendererRotation(const QMatrix3x3& stitcher) {
  const float side[3] = {-1.f, -1.f, 1.f};
  QMatrix4x4 out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = side[r] * side[c] * stitcher(r, c);
  return out;
}

}  // namespace ksv
