#include "capturemodel.h"

#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QDomNodeList>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>

#include "demuxer.h"
#include "inputpicture.h"
#include "localfile.h"

namespace {

template <typename E>
E lookUp(const QHash<QString, E>& table, const QString& text) {
  return table.value(text, static_cast<E>(0));
}

// Qt's document builder descends one native stack frame per nesting level, so a job file of a
// few hundred kilobytes of nested elements would overflow the stack, and it spends a few hundred
// bytes per element, so 16 MB of empty elements would take a gigabyte. The streaming reader keeps
// its own stack: a first pass with it measures both before anything is built. A file that is not
// well-formed passes here and fails like any other broken job file. Empty when the file is within
// the limits, else why not.
QString beyondLimits(const QByteArray& bytes, int maxDepth, qint64 maxElements) {
  QXmlStreamReader reader(bytes);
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

// Equal doubles must hash alike: 0 and -0 compare equal. NaN never equals anything, so where its
// hash falls does not matter.
size_t hashNumber(double v) { return std::hash<double>()(v == 0 ? 0.0 : v); }

}  // namespace

CaptureModel::ParseError::ParseError(Error error, const QDomElement& element, const QString& tag)
    : tag(tag), element(element), error(error) {}

CaptureModel::CaptureModel(const CaptureInput& input, const CaptureOutput& output, const StereoModel& model)
    : input(input), output(output), model(model) {}

CaptureModel::MediaType CaptureModel::strToMediaType(const QString& text) {
  static const QHash<QString, MediaType> table{{"video", video}, {"image", image}};
  return lookUp(table, text);
}

CaptureModel::SubType CaptureModel::strToSubType(const QString& text) {
  static const QHash<QString, SubType> table{{"ksvp", ksvp}, {"dng", dng}, {"120fps", fps120}};
  return lookUp(table, text);
}

CaptureModel::StereoModelType CaptureModel::strToStereoModelType(const QString& text) {
  static const QHash<QString, StereoModelType> table{
      {"plane", plane}, {"sphere", sphere}, {"stereo_tb", stereo_tb}, {"stereo_sbs", stereo_sbs}};
  return lookUp(table, text);
}

CaptureModel::TileType CaptureModel::strToTileType(const QString& text) {
  static const QHash<QString, TileType> table{{"still", still}, {"follow", follow}};
  return lookUp(table, text);
}

QDomElement CaptureModel::findFirstChildElementByTag(const QDomElement& parent, const QString& tag) {
  const QDomNodeList nodes = parent.elementsByTagName(tag);
  if (nodes.isEmpty()) throw ParseError(elementMissing, parent, tag);
  for (int i = 0; i < nodes.size(); ++i) {
    if (nodes.at(i).isElement()) return nodes.at(i).toElement();
  }
  throw ParseError(elementInvalid, parent, tag);
}

int CaptureModel::findIntAttribute(const QDomElement& element, const QString& name, bool required,
                                   int defaultValue) {
  bool ok = false;
  const int value = element.attribute(name).toInt(&ok, 10);
  if (ok) return value;
  if (required) throw ParseError(attributeInvalid, element, name);
  return defaultValue;
}

float CaptureModel::findFloatAttribute(const QDomElement& element, const QString& name, bool required,
                                       float defaultValue) {
  bool ok = false;
  const float value = element.attribute(name).toFloat(&ok);
  // "nan" and "inf" read as numbers, but no time, angle, rate or rotation of a job is one: they
  // would stitch black pictures or stall the timeline, so they fail even where a default exists.
  if (ok && !std::isfinite(value)) throw ParseError(attributeInvalid, element, name);
  if (ok) return value;
  if (required) throw ParseError(attributeInvalid, element, name);
  return defaultValue;
}

int CaptureModel::parseXML(const QString& path) {
  // A FIFO would block the open for good and a folder is no document: only a regular file is read.
  const std::string refusal = ksv::inputFileRefusal(QFile::encodeName(path).toStdString());
  if (!refusal.empty()) qCritical() << "the job file cannot be read:" << refusal.c_str();
  QFile file(path);
  if (!refusal.empty() || !file.open(QIODevice::ReadOnly)) {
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
  const QString beyond = beyondLimits(bytes, kMaxJobNesting, kMaxJobElements);
  if (!beyond.isEmpty()) {
    qCritical().noquote() << "parse config xml error: the job file" << beyond;
    return 11;
  }
  // A file that is not well-formed counts as an empty document (Qt keeps what it read up to the
  // error, which must not pass for a job); the first lookup below then fails with 11.
  QDomDocument document;
  if (!document.setContent(bytes)) document = QDomDocument();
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
    qCritical() << "parse config xml error: " << e.error;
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
    qCritical() << "parse error" << e.error;
    return 12;
  }
}

int CaptureModel::parseInput(const QDomElement& element) {
  try {
    input.path = element.attribute("path");
    if (!QFile::exists(input.path)) {
      qCritical() << "input path does not exists";
      return 19;
    }
    input.useWaterproof = findIntAttribute(element, "useWaterproof", true, 0) == 1;
    input.format = element.attribute("format", "mp4");
    input.mediaType = strToMediaType(element.attribute("mediaType", "video"));
    input.cutFrom = findFloatAttribute(element, "cutFrom", false, 0);
    input.cutTo = findFloatAttribute(element, "cutTo", false, 0);
    if (!(input.cutFrom < input.cutTo)) input.cutTo = 0;
    input.subType = strToSubType(element.attribute("subType", "ksvp"));
  } catch (const ParseError& e) {
    qCritical() << "parse error" << e.error;
    return 13;
  }
  return 0;
}

int CaptureModel::parseOutput(const QDomElement& element) {
  try {
    output.path = element.attribute("path");
    if (!QDir().mkpath(QFileInfo(output.path).absoluteDir().absolutePath())) {
      qCritical() << "output dir could not be created";
      return 18;
    }
    output.width = findIntAttribute(element, "width", true, 0);
    if (output.width < 1) {
      qCritical() << "output width should be an integer over 0";
      return 20;
    }
    output.height = findIntAttribute(element, "height", true, 0);
    if (output.height < 1) {
      qCritical() << "output height should be an integer over 0";
      return 20;
    }
    // Refused before any work: the tables and the picture of a larger panorama take gigabytes.
    if (static_cast<qint64>(output.width) * output.height > kMaxOutputPixels) {
      qCritical() << "output of" << output.width << "x" << output.height << "pixels is larger than"
                  << kMaxOutputPixels << "pixels";
      return 20;
    }
    output.framerate = static_cast<float>(findIntAttribute(element, "framerate", false, 30));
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
    output.bitrate = findFloatAttribute(element, "bitrate", false, 1.0f);
    if (input.subType == fps120) {
      // Slow motion stretches the same frames over a longer time, so the rate per second drops by
      // the play rate; a play rate that reads as 0 would make the rate infinite, so it is kept.
      bool ok = false;
      const float rate = output.playRate.toFloat(&ok);
      if (ok && !(std::isfinite(rate) && rate >= 0)) {
        qCritical() << "play rate should be a number not below 0";
        return 14;
      }
      if (rate != 0) {
        output.bitrate /= rate;
        if (output.playRate == QLatin1String("0.125")) output.bitrate *= 0.5f;
      }
      // A play rate close enough to 0 still makes the rate infinite.
      if (!std::isfinite(output.bitrate)) {
        qCritical() << "bitrate for this play rate is not a finite number";
        return 14;
      }
    }
  } catch (const ParseError& e) {
    qCritical() << "parse error" << e.error;
    return 14;
  }
  return 0;
}

int CaptureModel::parseStereoModel(const QDomElement& element) {
  try {
    model.type = strToStereoModelType(element.attribute("type", "sphere"));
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
      const float w = findFloatAttribute(rotation, "w", false, 1);
      const float x = findFloatAttribute(rotation, "x", false, 0);
      const float y = findFloatAttribute(rotation, "y", false, 0);
      const float z = findFloatAttribute(rotation, "z", false, 0);
      // In double: the squares of finite floats near their limit overflow a float.
      const double norm = std::sqrt(double(w) * w + double(x) * x + double(y) * y + double(z) * z);
      if (!(norm > 0 && norm <= kMaxPreRotationNorm)) {
        qCritical() << "parse pre rotation matrix: " << "a quaternion of length" << norm
                    << "is no rotation";
        return 15;
      }
      model.preRotation = QQuaternion(w, x, y, z);
    } catch (const ParseError& e) {
      qCritical() << "parse pre rotation matrix: " << e.error;
      return 15;
    }
  } catch (const ParseError& e) {
    qCritical() << "parse error" << e.error;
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
      qCritical() << "id of state must not be empty";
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
    qCritical() << "parse error" << e.error;
    return 17;
  }
  return 0;
}

int CaptureModel::parseChartlets(const QDomElement& element) {
  const QDomNodeList nodes = element.elementsByTagName("chartlet");
  for (int i = 0; i < nodes.size(); ++i) {
    const int code = parseChartlet(nodes.at(i).toElement());
    if (code != 0) return code;
  }
  return 0;
}

int CaptureModel::parseChartlet(const QDomElement& element) {
  Chartlet chartlet;
  chartlet.source = element.attribute("source");
  if (!QFile::exists(chartlet.source)) return 21;
  chartlet.angle = findFloatAttribute(element, "angle", false, 1.0f);
  chartlet.pan = findFloatAttribute(element, "pan", false, 0);
  chartlet.tilt = findFloatAttribute(element, "tilt", false, 0);
  chartlet.roll = findFloatAttribute(element, "roll", false, 0);
  chartlet.tileType = strToTileType(element.attribute("tileType", "follow"));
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

bool CaptureModel::detectInputSize() {
  if (input.mediaType == video) {
    ksv::Demuxer demuxer(input.path.toLocal8Bit().toStdString());
    if (demuxer.Open(nullptr) == 0 && demuxer.fmt_ctx() != nullptr) {
      const AVFormatContext* ctx = demuxer.fmt_ctx();
      unsigned int chosen = 0;
      for (unsigned int i = 0; i < ctx->nb_streams; ++i) {
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) chosen = i;
      }
      if (ctx->nb_streams > 0) {
        input.width = ctx->streams[chosen]->codecpar->width;
        input.height = ctx->streams[chosen]->codecpar->height;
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
