// The job model: one XML job file read into a plain value object, and the camera state of the job
// at any time.
#pragma once

#include <QDomElement>
#include <QHash>
#include <QMatrix3x3>
#include <QMatrix4x4>
#include <QQuaternion>
#include <QString>
#include <QVector>
#include <string>
#include <unordered_set>

#include "interpolation.h"

class CaptureModel {
 public:
  enum MediaType { video = 0, image = 1 };
  enum SubType { ksvp = 0, dng = 1, fps120 = 2 };
  enum StereoModelType { plane = 0, sphere = 1, stereo_tb = 2, stereo_sbs = 3 };
  enum TileType { still = 0, follow = 1 };

  // Why an element or attribute could not be read; only used inside the parser.
  enum Error { elementMissing = 0, elementInvalid = 1, attributeInvalid = 3 };

  struct CaptureInput {
    QString path;
    QString format;
    float cutFrom = 0;
    float cutTo = 0;
    int width = 0;
    int height = 0;
    bool useWaterproof = false;
    MediaType mediaType = video;
    SubType subType = ksvp;
  };

  struct CaptureOutput {
    QString path;
    QString format;
    int width = 0;
    int height = 0;
    float framerate = 0;
    float bitrate = 0;  // Mbit/s
    QString playRate;
    QString preset;
    QString tune;
    bool applyStabilizer = false;
    bool useOpticalFlow = false;
    bool useHardwareDecoder = false;
    bool useHardwareEncoder = false;
    bool useAutoCalibration = false;
    float calibrationTime = 0;
  };

  struct StereoModel {
    float sphereRadius = 0;
    StereoModelType type = plane;
    QString offset;
    bool needStitch = false;
    bool upsidedown = false;
    bool stitchPreview = false;
    bool depurple = false;
    QQuaternion preRotation;  // identity
  };

  struct State {
    double pan = 0;
    double tilt = 0;
    double roll = 0;
    double distance = 0;
    float fov = 90;
    float time = 0;
    QString id;
  };

  struct Transition {
    State from;
    State to;
    QString func;
  };

  struct Chartlet {
    QString source;
    float angle = 0;
    float tilt = 0;
    float pan = 0;
    float roll = 0;
    TileType tileType = still;
  };

  struct ParseError {
    ParseError(Error error, const QDomElement& element, const QString& tag,
               const QString& expected = QString());
    QString tag;
    QDomElement element;
    Error error;
    // What an attribute should have read as ("an integer", "a finite number"), for the log line.
    QString expected;
  };

  CaptureModel() = default;
  CaptureModel(const CaptureInput& input, const CaptureOutput& output, const StereoModel& model);

  // Limits on a job file from outside, checked before its document is built: its size, how deep
  // its elements nest and how many there are, and the panorama it may ask for (the largest input
  // picture accepted).
  static constexpr qint64 kMaxJobFileBytes = 16LL << 20;
  static constexpr int kMaxJobNesting = 256;
  static constexpr qint64 kMaxJobElements = 1LL << 20;
  static constexpr qint64 kMaxOutputPixels = 1LL << 28;
  // A pre-rotation is a quaternion that is normalised when it is used: one of length 0 is no
  // rotation at all, and one far longer than 1 loses its direction to rounding.
  static constexpr double kMaxPreRotationNorm = 1e6;
  // The output bit rate in Mbit/s, or 0 for the encoder's own rate control: the encoder takes bits
  // per second as an int, and the bound is far above any H.264 level this program writes. Below the
  // lower one the rate in bits per second would truncate to nothing, which the encoder reads as no
  // rate at all.
  static constexpr double kMinBitrateMbit = 0.001;
  static constexpr double kMaxBitrateMbit = 1000;

  // Reads the job file into this (freshly made) model: 0, or the code of the first failure
  // (9 unreadable file, 11 to 22 incomplete or wrong job), whose critical log line names the
  // element, attribute, value or path at fault. On success the input size is known.
  int parseXML(const QString& path);
  // The same for a job file named by the bytes the file system knows it by: a name given on the
  // command line need not be UTF-8 text, and as a QString it would lose the bytes that are not.
  int parseXMLFile(const std::string& localPath);
  // Fills the input's width and height from the video stream the export decodes or from the
  // picture.
  bool detectInputSize();
  // Whether the job recomputes or adjusts its offset before stitching: calibration or the
  // waterproof housing asked, and no stitch preview that keeps the job file's offset as it is.
  bool calibratesOffset() const;

  void addKeyState(const State& state);
  // The first key state with this id, or a default State (empty id) when there is none.
  State findStateById(const QString& id) const;
  void addTransition(const Transition& transition);
  // The camera state at time t; fields not decided by the timeline keep the caller's values.
  void getState(float t, State& state) const;
  float getInputTimeByFrames(int frames) const;

  static MediaType strToMediaType(const QString& text);
  static SubType strToSubType(const QString& text);
  static StereoModelType strToStereoModelType(const QString& text);
  static TileType strToTileType(const QString& text);

  QVector<State> states;
  QVector<Transition> transitions;
  QVector<Chartlet> chartlets;
  CaptureInput input;
  CaptureOutput output;
  Interpolation interpolation;
  StereoModel model;

 private:
  int parseBasicInfo(const QDomElement& basicInfo);
  int parseInput(const QDomElement& element);
  int parseOutput(const QDomElement& element);
  int parseStereoModel(const QDomElement& element);
  int parseStates(const QDomElement& element);
  int parseState(const QDomElement& element);
  int parseChartlets(const QDomElement& element);
  int parseChartlet(const QDomElement& element);
  void parseTransitions(const QDomElement& element);
  // Why the output path of a photo job cannot name what its road writes; empty when it can.
  QString photoOutputRefusal() const;
  void addChartlet(const Chartlet& chartlet);

  static QDomElement findFirstChildElementByTag(const QDomElement& parent, const QString& tag);
  static int findIntAttribute(const QDomElement& element, const QString& name, bool required,
                              int defaultValue);
  // A number attribute as written, finite and one a float holds; bounded attributes check their
  // bounds on it before it is narrowed to a float.
  static double findNumberAttribute(const QDomElement& element, const QString& name, bool required,
                                    double defaultValue);
  static float findFloatAttribute(const QDomElement& element, const QString& name, bool required,
                                  float defaultValue);

  // Look-ups over the key states and chartlets, so that adding one costs O(1) however many a job
  // holds. They follow the vectors as addKeyState and addChartlet append to them, and are rebuilt
  // when a vector was changed some other way (its size no longer matches). A copy of the model
  // starts without them and builds them when first needed: the model is copied by every job stage,
  // which never adds to it.
  struct StateHash {
    size_t operator()(const State& s) const;
  };
  struct StateEqual {
    bool operator()(const State& a, const State& b) const;
  };
  struct ChartletHash {
    size_t operator()(const Chartlet& c) const;
  };
  struct ChartletEqual {
    bool operator()(const Chartlet& a, const Chartlet& b) const;
  };
  struct Index {
    std::unordered_set<State, StateHash, StateEqual> states;
    QHash<QString, int> firstStateById;
    int indexedStates = 0;
    std::unordered_set<Chartlet, ChartletHash, ChartletEqual> chartlets;
    int indexedChartlets = 0;

    Index() = default;
    Index(const Index&) {}
    Index& operator=(const Index&) {
      *this = Index();
      return *this;
    }
    Index& operator=(Index&&) = default;
  };
  void syncStateIndex() const;
  mutable Index index_;
};

namespace ksv {

// The job's fixed pre-rotation as the stitcher takes it: the transpose of the quaternion's matrix,
// so that a positive turn about z turns the content left. A photo applies it only with
// applyStabilizer, a video always but a 120 fps clip never; so every road of one job comes out at
// one heading.
QMatrix3x3 stitcherPreRotation(const CaptureModel& job);

// A rotation in the stitcher's form as the renderer takes it. The renderer's panorama directions
// are the stitcher's turned half round about z, so the rotation reaches it with that half turn on
// both sides: the elements that couple z with x or y change sign. The stabiliser's per-frame
// matrix and the job's pre-rotation go through here alike.
QMatrix4x4 rendererRotation(const QMatrix3x3& stitcher);

}  // namespace ksv
