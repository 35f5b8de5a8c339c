// The job file reader: every section, attribute, default, clamp and error code, over one table of
// job files.
#include "capturemodel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "chartlet_fixture.h"
#include "file_opens.h"
#include "temp_dir.h"

namespace {

using Attrs = std::map<std::string, std::string>;

// One job file, built from attribute maps so that a case can drop or change any piece of it.
struct JobXml {
  // Each flag decides whether its element is written at all; all true gives the complete photo
  // job, and a case sets one false to drop it. With basicInfo false, input, output, model and
  // preRotation go with it, since they are only written inside it.
  bool basicInfo = true, input = true, output = true, model = true, preRotation = true;
  bool states = true, chartlets = true, transitions = true;
  // Attributes are kept in std::map, so they are written in key order whatever order a case sets
  // them in; a case adds, changes or erases one key to make its fault.
  Attrs inputAttrs, outputAttrs, modelAttrs, rotationAttrs;
  // Raw XML put between the start and end tags, all on one line, so every state, chartlet or
  // transition in a body reports the same line: 10 for states, 11 for chartlets, 12 for
  // transitions.
  std::string statesBody, chartletsBody, transitionsBody;

  std::string render() const {
    std::string x = "<?xml version=\"1.0\"?>\n<job>\n";
    if (basicInfo) {
      x += " <basicInfo>\n";
      if (input) x += "  " + element("input", inputAttrs) + "\n";
      if (output) x += "  " + element("output", outputAttrs) + "\n";
      if (model) {
        // The model needs a start and an end tag because preRotation sits inside it; with
        // preRotation false the model element stays, empty.
        x += "  " + open("model", modelAttrs) + "\n";
        if (preRotation) x += "   " + element("preRotation", rotationAttrs) + "\n";
        x += "  </model>\n";
      }
      x += " </basicInfo>\n";
    }
    if (states) x += " <states>" + statesBody + "</states>\n";
    if (chartlets) x += " <chartlets>" + chartletsBody + "</chartlets>\n";
    if (transitions) x += " <transitions>" + transitionsBody + "</transitions>\n";
    return x + "</job>\n";
  }

  // Names and values are pasted in without escaping, which is what lets a case put character
  // references such as "&#0;" or "&#10;" into a value and have the XML reader turn them into the
  // characters themselves.
  static std::string open(const std::string& name, const Attrs& attrs) {
    std::string x = "<" + name;
    for (const auto& [k, v] : attrs) x += " " + k + "=\"" + v + "\"";
    return x + ">";
  }
  // Reuses open and swaps its last ">" for "/>": open("input", {}) gives "<input>", and this gives
  // "<input/>".
  static std::string element(const std::string& name, const Attrs& attrs) {
    std::string x = open(name, attrs);
    return x.substr(0, x.size() - 1) + "/>";
  }
};

// Tilt, roll and distance are always 1, 2 and 3, the values the valid-job test reads back; only
// id, time, pan and fov vary, pan 0 and fov 90 by default.
std::string stateXml(const std::string& id, const std::string& time, const std::string& pan = "0",
                     const std::string& fov = "90") {
  return "<state id=\"" + id + "\" time=\"" + time + "\"><camera><pos pan=\"" + pan +
         "\" tilt=\"1\" roll=\"2\" distance=\"3\"/><fov value=\"" + fov + "\"/></camera></state>";
}

// Collects the Qt messages a parse logs, to check the texts its failures report.
QStringList* gMessages = nullptr;
// Only collects, never prints, so a test's output stays quiet; when no fixture is running,
// gMessages is null and a message is dropped.
void collect(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (gMessages) gMessages->append(message);
}

class CaptureModelTest : public ::testing::Test {
 protected:
  // A Mat is built from rows then columns, so the photo is 64 wide and 32 high, the size the valid
  // photo job expects to read back from the file. The logo is a 4 x 4 white picture for chartlets.
  void SetUp() override {
    picture_ = dir_.file("photo.png");
    cv::imwrite(picture_, cv::Mat(32, 64, CV_8UC3, cv::Scalar(10, 20, 30)));
    logo_ = dir_.file("logo.png");
    cv::imwrite(logo_, cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(255)));
    gMessages = &messages_;
    // The handler in place before the test is kept, so TearDown can put it back.
    previous_ = qInstallMessageHandler(collect);
  }
  // Restores the handler before clearing gMessages, so no message arrives while the pointer is
  // already gone.
  void TearDown() override {
    qInstallMessageHandler(previous_);
    gMessages = nullptr;
  }

  // A complete photo job; cases change it from here.
  JobXml photoJob() const {
    JobXml job;
    // No subType attribute is written, so the job reads the default ksvp; the picture written in
    // SetUp is the input.
    job.inputAttrs = {{"path", picture_}, {"useWaterproof", "1"}, {"mediaType", "image"}, {"format", "png"}};
    // "out/deep" does not exist yet: parsing the output element has to make it, which the valid
    // photo job checks.
    job.outputAttrs = {{"path", dir_.file("out/deep/pano.jpg")},
                       {"width", "2048"},
                       {"height", "1024"},
                       {"useOpticalFlow", "1"},
                       {"useHardwareDecoder", "0"},
                       {"useHardwareEncoder", "0"},
                       {"useAutoCalibration", "1"}};
    // A plane model with stitching asked for; a case that wants a sphere or stereo changes "type"
    // here.
    job.modelAttrs = {{"type", "plane"}, {"needStitch", "1"}, {"offset", "2_1_2_3"}};
    // Four components of 0.5 give a quaternion of length 1, a proper rotation.
    job.rotationAttrs = {{"w", "0.5"}, {"x", "0.5"}, {"y", "0.5"}, {"z", "0.5"}};
    // One state is enough for a photo job: id s0 at time 0 with pan 10 and fov 75.
    job.statesBody = stateXml("s0", "0", "10", "75");
    return job;
  }

  // Every parse writes the same job.xml in the temporary folder, replacing the last one, and
  // returns parseXML's code: 0 when the job is accepted, else the failure's code.
  int parse(const JobXml& job, CaptureModel& model) {
    const std::string path = dir_.file("job.xml");
    // The temporary stream is flushed and closed at the end of this statement, before parseXML
    // opens the file.
    std::ofstream(path) << job.render();
    return model.parseXML(QString::fromStdString(path));
  }

  // An exact match of a whole message; loggedWithin below takes any message that contains the
  // text.
  bool logged(const QString& text) const { return messages_.contains(text); }

  // Each case changes the photo job into one that fails with its code and a critical line that
  // holds its culprit ("$DIR" standing for the job's folder), kept short and on one line.
  template <typename Case, size_t N>
  void expectRefusals(const Case (&cases)[N]) {
    // Each case starts from a fresh photo job and an empty message list, so a message from an
    // earlier case cannot satisfy a later one.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      JobXml job = photoJob();
      c.change(job, dir_.path());
      messages_.clear();
      CaptureModel m;
      EXPECT_EQ(parse(job, m), c.code);
      QString culprit = QString::fromStdString(c.culprit);
      // The temporary folder's path differs from run to run, so the expected text names it as
      // "$DIR" and the real path is put in here.
      culprit.replace("$DIR", QString::fromStdString(dir_.path()));
      EXPECT_TRUE(loggedWithin(culprit)) << messages_.join(" | ").toStdString();
      // Every message the parse logged is checked, not only the culprit's: none may exceed 600
      // characters or hold a line break.
      for (const QString& m : messages_) {
        EXPECT_LT(m.size(), 600) << m.left(100).toStdString();
        EXPECT_FALSE(m.contains('\n'));
      }
    }
  }
  bool loggedWithin(const QString& text) const {
    return std::any_of(messages_.cbegin(), messages_.cend(),
                       [&](const QString& m) { return m.contains(text); });
  }

  // The temporary folder holding the photo, the logo, job.xml and every output path; file() gives
  // a path inside it.
  ksv::test::TempDir dir_;
  std::string picture_, logo_;
  QStringList messages_;
  QtMessageHandler previous_ = nullptr;
};

TEST_F(CaptureModelTest, ValidPhotoJob) {
  JobXml job = photoJob();
  // Left on the plane job to show that a plane ignores it: the radius reads back as 0 further
  // down.
  job.modelAttrs["sphereRadius"] = "1500";  // a plane does not read it
  job.chartletsBody =
      "<chartlet source=\"" + logo_ + "\" angle=\"30\" pan=\"1\" tilt=\"2\" roll=\"3\" tileType=\"still\"/>";
  CaptureModel m;
  ASSERT_EQ(parse(job, m), 0);

  EXPECT_EQ(m.input.path.toStdString(), picture_);
  EXPECT_TRUE(m.input.useWaterproof);
  EXPECT_EQ(m.input.format, "png");
  EXPECT_EQ(m.input.mediaType, CaptureModel::image);
  // subType was not written; ksvp is what an absent one reads as.
  EXPECT_EQ(m.input.subType, CaptureModel::ksvp);
  EXPECT_FLOAT_EQ(m.input.cutFrom, 0);
  EXPECT_FLOAT_EQ(m.input.cutTo, 0);
  // Width and height come from the picture file's own header, 64 x 32, not from the job file.
  EXPECT_EQ(m.input.width, 64);  // read from the picture
  EXPECT_EQ(m.input.height, 32);

  EXPECT_EQ(m.output.width, 2048);
  EXPECT_EQ(m.output.height, 1024);
  // None of framerate, bitrate, format, preset, tune, playRate or applyStabilizer is in the photo
  // job, so these are the defaults the parser fills in.
  EXPECT_FLOAT_EQ(m.output.framerate, 30);
  EXPECT_FLOAT_EQ(m.output.bitrate, 1);
  EXPECT_EQ(m.output.format, "mp4");
  EXPECT_EQ(m.output.preset, "medium");
  EXPECT_EQ(m.output.tune, "zerolatency+grain");
  EXPECT_EQ(m.output.playRate, "1.0");
  EXPECT_FALSE(m.output.applyStabilizer);
  EXPECT_TRUE(m.output.useOpticalFlow);
  EXPECT_FALSE(m.output.useHardwareDecoder);
  EXPECT_FALSE(m.output.useHardwareEncoder);
  EXPECT_TRUE(m.output.useAutoCalibration);
  EXPECT_FLOAT_EQ(m.output.calibrationTime, 0);
  // The folder of the output path was made while the job was read.
  EXPECT_TRUE(QFileInfo(QString::fromStdString(dir_.file("out/deep"))).isDir());

  EXPECT_EQ(m.model.type, CaptureModel::plane);
  EXPECT_FLOAT_EQ(m.model.sphereRadius, 0);  // only a sphere reads its radius
  EXPECT_TRUE(m.model.needStitch);
  EXPECT_EQ(m.model.offset, "2_1_2_3");
  EXPECT_FALSE(m.model.upsidedown);
  EXPECT_FALSE(m.model.depurple);
  EXPECT_FALSE(m.model.stitchPreview);
  // The four 0.5 components are kept exactly as written.
  EXPECT_EQ(m.model.preRotation, QQuaternion(0.5f, 0.5f, 0.5f, 0.5f));

  ASSERT_EQ(m.states.size(), 1);
  EXPECT_EQ(m.states[0].id, "s0");
  EXPECT_DOUBLE_EQ(m.states[0].pan, 10);
  EXPECT_DOUBLE_EQ(m.states[0].tilt, 1);
  EXPECT_DOUBLE_EQ(m.states[0].roll, 2);
  EXPECT_DOUBLE_EQ(m.states[0].distance, 3);
  EXPECT_FLOAT_EQ(m.states[0].fov, 75);
  // The summary line counts the states read and the states kept; with one state both are 1.
  EXPECT_TRUE(logged("parse states end: 1 read, 1 kept"));

  ASSERT_EQ(m.chartlets.size(), 1);
  EXPECT_EQ(m.chartlets[0].source.toStdString(), logo_);
  EXPECT_FLOAT_EQ(m.chartlets[0].angle, 30);
  EXPECT_FLOAT_EQ(m.chartlets[0].pan, 1);
  EXPECT_FLOAT_EQ(m.chartlets[0].tilt, 2);
  EXPECT_FLOAT_EQ(m.chartlets[0].roll, 3);
  EXPECT_EQ(m.chartlets[0].tileType, CaptureModel::still);
  // An empty <transitions> element gives an empty list, not a failure.
  EXPECT_TRUE(m.transitions.isEmpty());
}

// Needs an ffmpeg on the path with libx264 and aac: it makes a 96 x 48 test clip of half a second
// at 10 frames a second, with sound.
TEST_F(CaptureModelTest, ValidVideoJobReadsTheFrameSizeOfTheVideo) {
  const std::string video = dir_.file("clip.mp4");
  ASSERT_EQ(ksv::test::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=96x48:rate=10 "
                                  "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.5 "
                                  "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " +
                                  video),
            0);
  JobXml job = photoJob();
  // The input attributes are replaced as a whole: no mediaType and no format are written, yet the
  // job reads as a video with format "mp4".
  job.inputAttrs = {
      {"path", video}, {"useWaterproof", "0"}, {"subType", "120fps"}, {"cutFrom", "1.5"}, {"cutTo", "4"}};
  job.outputAttrs["path"] = dir_.file("out.mp4");
  job.outputAttrs["framerate"] = "60";
  job.outputAttrs["bitrate"] = "40";
  job.outputAttrs["playRate"] = "0.5";
  job.outputAttrs["applyStabilizer"] = "1";
  job.outputAttrs["useHardwareDecoder"] = "1";
  job.outputAttrs["calibrationTime"] = "2.5";
  job.outputAttrs["preset"] = "fast";
  // Replaced as a whole: with no type the model is a sphere, whose radius is read. depurple "2"
  // reads as true while the absent needStitch reads as false.
  job.modelAttrs = {{"sphereRadius", "1500"}, {"upsidedown", "1"}, {"stitchPreview", "1"}, {"depurple", "2"}};
  // A preRotation element with no attributes gives the identity quaternion.
  job.rotationAttrs.clear();
  // Two states ten seconds apart: pan 0 at time 0 and pan 90 at time 10.
  job.statesBody = stateXml("a", "0", "0") + stateXml("b", "10", "90");
  job.transitionsBody = "<transition fromState=\"a\" toState=\"b\" func=\"easeInCubic\"/>";
  CaptureModel m;
  ASSERT_EQ(parse(job, m), 0);

  EXPECT_EQ(m.input.mediaType, CaptureModel::video);
  EXPECT_EQ(m.input.subType, CaptureModel::fps120);
  EXPECT_EQ(m.input.format, "mp4");
  EXPECT_FALSE(m.input.useWaterproof);
  EXPECT_FLOAT_EQ(m.input.cutFrom, 1.5f);
  EXPECT_FLOAT_EQ(m.input.cutTo, 4);
  EXPECT_EQ(m.input.width, 96);
  EXPECT_EQ(m.input.height, 48);
  EXPECT_FLOAT_EQ(m.output.framerate, 60);
  EXPECT_FLOAT_EQ(m.output.bitrate, 40);  // as asked, also in slow motion
  EXPECT_TRUE(m.output.applyStabilizer);
  EXPECT_TRUE(m.output.useHardwareDecoder);
  EXPECT_FLOAT_EQ(m.output.calibrationTime, 2.5f);
  EXPECT_EQ(m.output.preset, "fast");
  EXPECT_EQ(m.model.type, CaptureModel::sphere);
  EXPECT_FLOAT_EQ(m.model.sphereRadius, 1500);
  EXPECT_TRUE(m.model.upsidedown);
  EXPECT_TRUE(m.model.stitchPreview);
  EXPECT_TRUE(m.model.depurple);
  EXPECT_FALSE(m.model.needStitch);
  EXPECT_EQ(m.model.preRotation, QQuaternion());
  ASSERT_EQ(m.transitions.size(), 1);
  EXPECT_EQ(m.transitions[0].from.id, "a");
  EXPECT_EQ(m.transitions[0].to.id, "b");
  EXPECT_EQ(m.transitions[0].func, "easeInCubic");
  CaptureModel::State s;
  // Time 5 is halfway from a to b, so t = 0.5. easeInCubic makes that 0.5^3 = 0.125, and the pan
  // is 0 + 90 x 0.125 = 11.25.
  m.getState(5, s);
  EXPECT_NEAR(s.pan, 11.25, 1e-6);
}

// One refusal: how to change the photo job, the code parseXML must return, and a piece of the
// critical line.
struct ErrorCase {
  const char* name;
  // Gets the job to change and the temporary folder's path, for cases that point a path into it.
  std::function<void(JobXml&, const std::string& dir)> change;
  int code;
  // What the failure's critical line holds: the element, attribute, value or path at fault and
  // why. "$DIR" stands for the job's folder.
  std::string culprit;
};

// Each refusal has its code, and its log line names what is at fault: the element missing and
// where it was looked for, the attribute and the text that is not a number, the path that does
// not exist, the value out of range.
TEST_F(CaptureModelTest, EveryFailureHasItsCodeAndNamesItsCulprit) {
  // The codes group by where the fault lies. 11 is the file or <job>'s children; 12 <basicInfo>'s
  // children; 13 <input>; 14 <output>; 15 <model> and <preRotation>; 17 a state; 18 the output
  // folder; 19 the input path; 20 the output size; 21 a chartlet; 22 a state id.
  const ErrorCase cases[] = {
      {"no basicInfo", [](JobXml& j, auto&) { j.basicInfo = false; }, 11,
       "parse config xml error: no <basicInfo> element below <job> (line 2)"},
      {"no states", [](JobXml& j, auto&) { j.states = false; }, 11,
       "parse config xml error: no <states> element below <job> (line 2)"},
      {"no chartlets", [](JobXml& j, auto&) { j.chartlets = false; }, 11,
       "no <chartlets> element below <job>"},
      {"no transitions", [](JobXml& j, auto&) { j.transitions = false; }, 11,
       "no <transitions> element below <job>"},
      {"no input", [](JobXml& j, auto&) { j.input = false; }, 12,
       "parse error: no <input> element below <basicInfo> (line 3)"},
      {"no output", [](JobXml& j, auto&) { j.output = false; }, 12, "no <output> element below <basicInfo>"},
      {"no model", [](JobXml& j, auto&) { j.model = false; }, 12, "no <model> element below <basicInfo>"},
      {"no preRotation", [](JobXml& j, auto&) { j.preRotation = false; }, 15,
       "parse pre rotation matrix: no <preRotation> element below <model> (line 6)"},
      {"useWaterproof absent", [](JobXml& j, auto&) { j.inputAttrs.erase("useWaterproof"); }, 13,
       "parse error: <input> (line 4) has no useWaterproof attribute"},
      {"useWaterproof text", [](JobXml& j, auto&) { j.inputAttrs["useWaterproof"] = "yes"; }, 13,
       "<input> (line 4): useWaterproof=\"yes\" is not an integer"},
      {"width absent", [](JobXml& j, auto&) { j.outputAttrs.erase("width"); }, 14,
       "<output> (line 5) has no width attribute"},
      {"width letters", [](JobXml& j, auto&) { j.outputAttrs["width"] = "wide"; }, 14,
       "width=\"wide\" is not an integer"},
      {"width decimal", [](JobXml& j, auto&) { j.outputAttrs["width"] = "20.5"; }, 14,
       "width=\"20.5\" is not an integer"},
      {"height absent", [](JobXml& j, auto&) { j.outputAttrs.erase("height"); }, 14,
       "has no height attribute"},
      {"useOpticalFlow absent", [](JobXml& j, auto&) { j.outputAttrs.erase("useOpticalFlow"); }, 14,
       "has no useOpticalFlow attribute"},
      {"useHardwareDecoder absent", [](JobXml& j, auto&) { j.outputAttrs.erase("useHardwareDecoder"); }, 14,
       "has no useHardwareDecoder attribute"},
      {"useHardwareEncoder absent", [](JobXml& j, auto&) { j.outputAttrs.erase("useHardwareEncoder"); }, 14,
       "has no useHardwareEncoder attribute"},
      {"useAutoCalibration text", [](JobXml& j, auto&) { j.outputAttrs["useAutoCalibration"] = "on"; }, 14,
       "useAutoCalibration=\"on\" is not an integer"},
      {"width 0", [](JobXml& j, auto&) { j.outputAttrs["width"] = "0"; }, 20,
       "output width should be an integer over 0: width=\"0\""},
      {"width 0 and no height",
       [](JobXml& j, auto&) {
         // With the width 0 and the height gone, the case expects code 20 naming the width, not
         // code 14 for the absent height.
         j.outputAttrs["width"] = "0";
         j.outputAttrs.erase("height");
       },
       20, "output width should be an integer over 0: width=\"0\""},
      {"height -3", [](JobXml& j, auto&) { j.outputAttrs["height"] = "-3"; }, 20,
       "output height should be an integer over 0: height=\"-3\""},
      {"input missing", [](JobXml& j, auto& d) { j.inputAttrs["path"] = d + "/none.png"; }, 19,
       "input path does not exists: <input> (line 4) path=\"$DIR/none.png\""},
      {"input path absent", [](JobXml& j, auto&) { j.inputAttrs.erase("path"); }, 19,
       "input path does not exists: <input> (line 4) no path attribute"},
      // The file system reads a name up to its NUL, the checks the whole of it: one path, two names.
      {"input path with a NUL", [](JobXml& j, auto&) { j.inputAttrs["path"] += "&#0;.jpg"; }, 13,
       "a path holds a NUL character, which no file name can: <input> (line 4) "
       "path=\"$DIR/photo.png\\x00.jpg\""},
      {"output path with a NUL before another suffix",
       [](JobXml& j, auto& d) { j.outputAttrs["path"] = d + "/o.jpg&#0;x.png"; }, 14,
       "a path holds a NUL character, which no file name can: <output> (line 5) "
       "path=\"$DIR/o.jpg\\x00x.png\""},
      {"output path with a NUL before its suffix",
       [](JobXml& j, auto& d) { j.outputAttrs["path"] = d + "/o&#0;.jpg"; }, 14, "path=\"$DIR/o\\x00.jpg\""},
      {"raw output path with a NUL before .dng",
       [](JobXml& j, auto& d) {
         // The comma operator makes both changes in one statement: a raw input and an output path
         // whose name before the NUL ends in .jpg.
         j.inputAttrs["subType"] = "dng", j.outputAttrs["path"] = d + "/o.jpg&#0;.dng";
       },
       14, "path=\"$DIR/o.jpg\\x00.dng\""},
      {"output folder with a NUL", [](JobXml& j, auto& d) { j.outputAttrs["path"] = d + "/n&#0;/o.jpg"; }, 14,
       "path=\"$DIR/n\\x00/o.jpg\""},
      {"chartlet source with a NUL",
       [](JobXml& j, auto&) {
         // Built on the input's path, so everything before the NUL names a picture that exists.
         j.chartletsBody = "<chartlet source=\"" + j.inputAttrs["path"] + "&#0;.gif\"/>";
       },
       21,
       "a path holds a NUL character, which no file name can: <chartlet source=\"$DIR/photo.png\\x00.gif\">"},
      {"output folder blocked by a file",
       [](JobXml& j, auto& d) { j.outputAttrs["path"] = d + "/photo.png/sub/out.jpg"; }, 18,
       "output dir could not be created: \"$DIR/photo.png/sub\" for path=\"$DIR/photo.png/sub/out.jpg\""},
      {"state time absent",
       [](JobXml& j, auto&) { j.statesBody = "<state id=\"x\"><camera><pos/><fov/></camera></state>"; }, 17,
       "parse error: <state id=\"x\"> (line 10) has no time attribute"},
      {"state time text", [](JobXml& j, auto&) { j.statesBody = stateXml("x", "soon"); }, 17,
       "<state id=\"x\"> (line 10): time=\"soon\" is not a finite number"},
      {"state without camera", [](JobXml& j, auto&) { j.statesBody = "<state id=\"x\" time=\"1\"/>"; }, 17,
       "no <camera> element below <state id=\"x\"> (line 10)"},
      {"state without pos",
       [](JobXml& j, auto&) { j.statesBody = "<state id=\"x\" time=\"1\"><camera><fov/></camera></state>"; },
       17, "no <pos> element below <camera> (line 10)"},
      {"state without fov",
       [](JobXml& j, auto&) { j.statesBody = "<state id=\"x\" time=\"1\"><camera><pos/></camera></state>"; },
       17, "no <fov> element below <camera>"},
      {"empty state id", [](JobXml& j, auto&) { j.statesBody = stateXml("a", "0") + stateXml("", "1"); }, 22,
       "id of state must not be empty: <state id=\"\"> (line 10)"},
      {"state id absent", [](JobXml& j, auto&) { j.statesBody = "<state time=\"1\"/>"; }, 22,
       "id of state must not be empty: <state> (line 10)"},
      {"chartlet missing",
       [](JobXml& j, auto& d) { j.chartletsBody = "<chartlet source=\"" + d + "/gone.png\"/>"; }, 21,
       "chartlet source does not exist: <chartlet source=\"$DIR/gone.png\"> (line 11)"},
      {"chartlet without source", [](JobXml& j, auto&) { j.chartletsBody = "<chartlet/>"; }, 21,
       "chartlet source does not exist: <chartlet> (line 11)"},
      // The shader divides by the angle, and a negative one turns the picture over.
      {"chartlet angle 0",
       [](JobXml& j, auto&) {
         // The source is the photo, which exists, so the angle alone fails the chartlet.
         j.chartletsBody = "<chartlet source=\"" + j.inputAttrs["path"] + "\" angle=\"0\"/>";
       },
       21, "chartlet angle should be above 0 degrees: <chartlet source="},
      {"chartlet angle -30",
       [](JobXml& j, auto&) {
         // The culprit piece holds the chartlet's line, 11, and the value as written.
         j.chartletsBody = "<chartlet source=\"" + j.inputAttrs["path"] + "\" angle=\"-30\"/>";
       },
       21, "(line 11) angle=\"-30\""},
      {"chartlet angle inf",
       [](JobXml& j, auto&) {
         // An angle of "inf" is caught by the finite-number check, not the range check.
         j.chartletsBody = "<chartlet source=\"" + j.inputAttrs["path"] + "\" angle=\"inf\"/>";
       },
       21, "angle=\"inf\" is not a finite number"},
      {"chartlet roll nan",
       [](JobXml& j, auto&) {
         // Roll has no bound of its own, but a value that is not finite still fails.
         j.chartletsBody = "<chartlet source=\"" + j.inputAttrs["path"] + "\" roll=\"nan\"/>";
       },
       21, "roll=\"nan\" is not a finite number"},
      // Numbers that are not finite fail where they are read, even where a default exists.
      {"cutFrom nan", [](JobXml& j, auto&) { j.inputAttrs["cutFrom"] = "nan"; }, 13,
       "<input> (line 4): cutFrom=\"nan\" is not a finite number"},
      {"cutTo inf", [](JobXml& j, auto&) { j.inputAttrs["cutTo"] = "inf"; }, 13,
       "cutTo=\"inf\" is not a finite number"},
      {"bitrate nan", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "NaN"; }, 14,
       "<output> (line 5): bitrate=\"NaN\" is not a finite number"},
      {"calibrationTime -inf", [](JobXml& j, auto&) { j.outputAttrs["calibrationTime"] = "-inf"; }, 14,
       "calibrationTime=\"-inf\" is not a finite number"},
      // The encoder takes bits per second as an int: a rate must be 0 (none) or positive and bounded.
      {"bitrate -4", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "-4"; }, 14,
       "output bitrate should be 0 (the encoder's own rate control) or from 0.001 to 1000 Mbit/s: "
       "bitrate=\"-4\""},
      {"bitrate 1000.5", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "1000.5"; }, 14,
       "bitrate=\"1000.5\""},
      {"bitrate 1e30, beyond int in bits per second",
       [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "1e30"; }, 14, "bitrate=\"1e30\""},
      {"bitrate that truncates to no bits per second",
       [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "0.0000001"; }, 14, "bitrate=\"0.0000001\""},
      // Bounds hold for the value as written: narrowed to a float first, these would pass as 0 (the
      // encoder's own rate control), as 0.001, or as an angle that draws nothing.
      {"bitrate 1e-50", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "1e-50"; }, 14,
       "<output> (line 5): bitrate=\"1e-50\" is not a finite number a float holds"},
      {"bitrate -1e-50", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "-1e-50"; }, 14,
       "bitrate=\"-1e-50\" is not a finite number a float holds"},
      {"bitrate just below 0.001, which rounds to 0.001 as a float",
       [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "0.00099999999"; }, 14,
       "or from 0.001 to 1000 Mbit/s: bitrate=\"0.00099999999\""},
      {"bitrate just above 1000, which rounds to 1000 as a float",
       [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "1000.00001"; }, 14,
       "or from 0.001 to 1000 Mbit/s: bitrate=\"1000.00001\""},
      {"chartlet angle 1e-40, a denormal float",
       [](JobXml& j, auto&) {
         // 1e-40 is below the smallest normal float, so it is refused where it is read rather than
         // kept as a denormal angle.
         j.chartletsBody = "<chartlet source=\"" + j.inputAttrs["path"] + "\" angle=\"1e-40\"/>";
       },
       21, "angle=\"1e-40\" is not a finite number a float holds"},
      {"chartlet angle 1e-50, 0 as a float",
       [](JobXml& j, auto&) {
         // As a float this rounds to 0, the angle the range check refuses; it is refused first for
         // not fitting a float.
         j.chartletsBody = "<chartlet source=\"" + j.inputAttrs["path"] + "\" angle=\"1e-50\"/>";
       },
       21, "angle=\"1e-50\" is not a finite number a float holds"},
      {"preRotation of length 1e-40",
       [](JobXml& j, auto&) {
         // Each component is refused as it is read, before the quaternion's length is worked out.
         j.rotationAttrs = {{"w", "1e-40"}, {"x", "0"}, {"y", "0"}, {"z", "0"}};
       },
       15, "w=\"1e-40\" is not a finite number a float holds"},
      {"120fps play rate nan",
       [](JobXml& j, auto&) { j.inputAttrs["subType"] = "120fps", j.outputAttrs["playRate"] = "nan"; }, 14,
       "play rate should be a number not below 0: playRate=\"nan\""},
      {"120fps play rate inf",
       [](JobXml& j, auto&) { j.inputAttrs["subType"] = "120fps", j.outputAttrs["playRate"] = "inf"; }, 14,
       "play rate should be a number not below 0: playRate=\"inf\""},
      {"120fps negative play rate",
       [](JobXml& j, auto&) { j.inputAttrs["subType"] = "120fps", j.outputAttrs["playRate"] = "-0.5"; }, 14,
       "play rate should be a number not below 0: playRate=\"-0.5\""},
      {"preRotation w nan", [](JobXml& j, auto&) { j.rotationAttrs["w"] = "nan"; }, 15,
       "parse pre rotation matrix: <preRotation> (line 7): w=\"nan\" is not a finite number"},
      {"preRotation z -inf", [](JobXml& j, auto&) { j.rotationAttrs["z"] = "-inf"; }, 15,
       "z=\"-inf\" is not a finite number"},
      {"state time nan", [](JobXml& j, auto&) { j.statesBody = stateXml("x", "nan"); }, 17,
       "time=\"nan\" is not a finite number"},
      {"state pan inf", [](JobXml& j, auto&) { j.statesBody = stateXml("x", "1", "inf"); }, 17,
       "<pos> (line 10): pan=\"inf\" is not a finite number"},
      {"state fov nan", [](JobXml& j, auto&) { j.statesBody = stateXml("x", "1", "0", "nan"); }, 17,
       "<fov> (line 10): value=\"nan\" is not a finite number"},
      // Sizes and rotations that are numbers but describe no usable job.
      {"output above 2^28 pixels",
       [](JobXml& j, auto&) { j.outputAttrs["width"] = "40000", j.outputAttrs["height"] = "20000"; }, 20,
       "output of 40000 x 20000 pixels is larger than 268435456 pixels"},
      {"output of 65536 x 65536, whose product leaves int",
       [](JobXml& j, auto&) { j.outputAttrs["width"] = "65536", j.outputAttrs["height"] = "65536"; }, 20,
       "output of 65536 x 65536 pixels"},
      {"preRotation x 2147483647", [](JobXml& j, auto&) { j.rotationAttrs["x"] = "2147483647"; }, 15,
       "parse pre rotation matrix: <preRotation> (line 7) is a quaternion of length"},
      {"preRotation w 1e38", [](JobXml& j, auto&) { j.rotationAttrs["w"] = "1e38"; }, 15,
       "is a quaternion of length 1e+38"},
      {"preRotation of length 0",
       [](JobXml& j, auto&) {
         // A component of "-0" counts as 0, so the length is 0.
         j.rotationAttrs = {{"w", "0"}, {"x", "0"}, {"y", "0"}, {"z", "-0"}};
       },
       15, "is a quaternion of length 0 and so no rotation"},
      // A hostile value is shown cut short and on one line, its line break escaped.
      {"a long value with a line break",
       [](JobXml& j, auto&) { j.outputAttrs["width"] = "&#10;error;1;" + std::string(5000, 'w'); }, 14,
       "width=\"\\nerror;1;wwww"},
  };
  // The second check below depends on the output path with a NUL in its folder being refused
  // before any folder is made.
  expectRefusals(cases);
  // Refused before the output's folder is made: "n" is what the file system would have made.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("n")));
}

// Text where a number, a flag or a keyword belongs was meant as some value: it fails as its
// element's fault, naming the attribute, its text and what it should be, where it would otherwise
// run the job on the default (or on enumerator 0) as if that had been asked for.
TEST_F(CaptureModelTest, ValuesThatDoNotReadAsTheirTypeAreRefusedNamingThem) {
  // Puts attrs on a chartlet whose source is the photo, which exists, so only those attributes can
  // be at fault.
  const auto chartlet = [](JobXml& j, const std::string& attrs) {
    j.chartletsBody = "<chartlet source=\"" + j.inputAttrs["path"] + "\" " + attrs + "/>";
  };
  // Each value here is text in an attribute that has a type; the parser must refuse it rather than
  // fall back to a default.
  const ErrorCase cases[] = {
      {"bitrate with a unit", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "4M"; }, 14,
       "parse error: <output> (line 5): bitrate=\"4M\" is not a finite number"},
      {"bitrate a word", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "high"; }, 14,
       "bitrate=\"high\" is not a finite number"},
      {"bitrate with a decimal comma", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "4,5"; }, 14,
       "bitrate=\"4,5\" is not a finite number"},
      {"bitrate in hexadecimal", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "0x10"; }, 14,
       "bitrate=\"0x10\" is not a finite number"},
      {"bitrate beyond a float", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = "1e39"; }, 14,
       "bitrate=\"1e39\" is not a finite number"},
      {"bitrate empty", [](JobXml& j, auto&) { j.outputAttrs["bitrate"] = ""; }, 14,
       "bitrate=\"\" is not a finite number"},
      {"calibrationTime with a unit", [](JobXml& j, auto&) { j.outputAttrs["calibrationTime"] = "2s"; }, 14,
       "calibrationTime=\"2s\" is not a finite number"},
      {"applyStabilizer a word", [](JobXml& j, auto&) { j.outputAttrs["applyStabilizer"] = "true"; }, 14,
       "applyStabilizer=\"true\" is not an integer"},
      {"cutTo with a decimal comma", [](JobXml& j, auto&) { j.inputAttrs["cutTo"] = "0,5"; }, 13,
       "parse error: <input> (line 4): cutTo=\"0,5\" is not a finite number"},
      {"mediaType outside its words", [](JobXml& j, auto&) { j.inputAttrs["mediaType"] = "photo"; }, 13,
       "<input> (line 4): mediaType=\"photo\" is not one of \"video\", \"image\""},
      {"subType in capitals", [](JobXml& j, auto&) { j.inputAttrs["subType"] = "DNG"; }, 13,
       "subType=\"DNG\" is not one of \"ksvp\", \"dng\", \"120fps\""},
      {"needStitch a word", [](JobXml& j, auto&) { j.modelAttrs["needStitch"] = "yes"; }, 15,
       "parse error: <model> (line 6): needStitch=\"yes\" is not an integer"},
      {"depurple a word", [](JobXml& j, auto&) { j.modelAttrs["depurple"] = "on"; }, 15,
       "depurple=\"on\" is not an integer"},
      {"model type capitalised", [](JobXml& j, auto&) { j.modelAttrs["type"] = "Sphere"; }, 15,
       "type=\"Sphere\" is not one of \"plane\", \"sphere\", \"stereo_tb\", \"stereo_sbs\""},
      {"model type empty", [](JobXml& j, auto&) { j.modelAttrs["type"] = ""; }, 15,
       "<model> (line 6): type=\"\" is not one of \"plane\""},
      {"sphereRadius a word",
       [](JobXml& j, auto&) { j.modelAttrs["type"] = "sphere", j.modelAttrs["sphereRadius"] = "big"; }, 15,
       "sphereRadius=\"big\" is not an integer"},
      {"preRotation component a word", [](JobXml& j, auto&) { j.rotationAttrs["z"] = "bad"; }, 15,
       "parse pre rotation matrix: <preRotation> (line 7): z=\"bad\" is not a finite number"},
      {"state pan a word", [](JobXml& j, auto&) { j.statesBody = stateXml("x", "1", "left"); }, 17,
       "<pos> (line 10): pan=\"left\" is not a finite number"},
      {"state fov a word", [](JobXml& j, auto&) { j.statesBody = stateXml("x", "1", "0", "wide"); }, 17,
       "<fov> (line 10): value=\"wide\" is not a finite number"},
      {"chartlet angle a word", [&](JobXml& j, auto&) { chartlet(j, "angle=\"abc\""); }, 21,
       "parse chartlet error: <chartlet source=\"$DIR/photo.png\"> (line 11): angle=\"abc\" is not a finite "
       "number"},
      {"chartlet angle beyond a float", [&](JobXml& j, auto&) { chartlet(j, "angle=\"1e39\""); }, 21,
       "angle=\"1e39\" is not a finite number"},
      {"chartlet tileType empty", [&](JobXml& j, auto&) { chartlet(j, "tileType=\"\""); }, 21,
       "tileType=\"\" is not one of \"still\", \"follow\""},
  };
  // The photo chartlet in the last three cases passes the source check, so the code 21 comes from
  // the attribute alone.
  expectRefusals(cases);
}

// No road reads the output's frame rate (the export keeps the input's): whatever is written there,
// the job runs on 30 with a warning that names the value, cleaned like any text from outside.
TEST_F(CaptureModelTest, AFrameRateNoRoadReadsNeverFailsAJob) {
  // read is the frame rate the model holds afterwards: 30 for anything that is not an integer, the
  // clamped value otherwise.
  const struct {
    const char* name;
    std::string written;
    const char* warned;  // in the warning, or nullptr when the value reads as an integer
    float read;
  } cases[] = {
      {"an NTSC rate", "29.97", "framerate=\"29.97\"", 30},
      {"a word", "fast", "framerate=\"fast\"", 30},
      {"empty", "", "framerate=\"\"", 30},
      {"not finite", "nan", "framerate=\"nan\"", 30},
      {"a line break that would forge a line", "1&#10;error;0;FORGE", "framerate=\"1\\nerror;0;FORGE\"", 30},
      {"an integer, clamped as ever", "240", nullptr, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobXml job = photoJob();
    // An empty string still writes the attribute, as framerate="", which is not the same as
    // leaving it out.
    job.outputAttrs["framerate"] = c.written;
    messages_.clear();
    CaptureModel m;
    // Every value must be accepted; the messages are shown when one is not.
    ASSERT_EQ(parse(job, m), 0) << messages_.join(" | ").toStdString();
    // 240 is an integer, so the usual clamp to 120 applies, as in the defaults test.
    EXPECT_FLOAT_EQ(m.output.framerate, c.read);
    // The warning text must include the value escaped and quoted, so a line break in it shows as
    // "\n".
    if (c.warned) {
      EXPECT_TRUE(loggedWithin("output framerate is not an integer, read as 30 (no road reads it): " +
                               QString::fromStdString(c.warned)))
          << messages_.join(" | ").toStdString();
    }
    // The line break written through "&#10;" must not reach a message as a real break.
    for (const QString& message : messages_) EXPECT_FALSE(message.contains('\n'));
  }
}

// The raw road writes a DNG and the other photo roads pick the format by the suffix: an output
// path that cannot hold what its road writes is the output element's fault, named by its path.
TEST_F(CaptureModelTest, PhotoOutputPathsThatCannotNameWhatTheRoadWrites) {
  // Each photo output path here is refused with code 14, as the output element's fault.
  const ErrorCase cases[] = {
      {"raw job writing a JPEG name", [](JobXml& j, auto&) { j.inputAttrs["subType"] = "dng"; }, 14,
       "a raw photo job writes a DNG, and its output path does not end in .dng: "
       "path=\"$DIR/out/deep/pano.jpg\""},
      {"120fps photo on the raw road, no suffix",
       [](JobXml& j, auto& d) { j.inputAttrs["subType"] = "120fps", j.outputAttrs["path"] = d + "/pano"; },
       14, "does not end in .dng: path=\"$DIR/pano\""},
      {"optical-flow photo without a suffix", [](JobXml& j, auto& d) { j.outputAttrs["path"] = d + "/pano"; },
       14, "a photo output path needs a suffix to choose its format by: path=\"$DIR/pano\""},
      {"GPU photo ending in a dot",
       [](JobXml& j, auto& d) {
         // Optical flow off sends the photo on the GPU road, which needs a suffix just as the
         // optical-flow road does.
         j.outputAttrs["useOpticalFlow"] = "0", j.outputAttrs["path"] = d + "/pano.";
       },
       14, "needs a suffix to choose its format by: path=\"$DIR/pano.\""},
      // Refused for its suffix before the device it names is looked at (8).
      {"the null device", [](JobXml& j, auto&) { j.outputAttrs["path"] = "/dev/null"; }, 14,
       "needs a suffix to choose its format by: path=\"/dev/null\""},
  };
  // Each refused case reports its culprit through expectRefusals, like the other tables.
  expectRefusals(cases);

  // Output paths that look alike but are fine for their road: parse must return 0 for each.
  const struct {
    const char* name;
    std::function<void(JobXml&)> change;
  } accepted[] = {
      {"raw job writing a DNG in capitals",
       [&](JobXml& j) { j.inputAttrs["subType"] = "dng", j.outputAttrs["path"] = dir_.file("pano.DNG"); }},
      {"DNG input on the GPU road, which renders a picture",
       [](JobXml& j) { j.inputAttrs["subType"] = "dng", j.outputAttrs["useOpticalFlow"] = "0"; }},
      {"video job, whose output format is named apart",
       [&](JobXml& j) { j.inputAttrs["mediaType"] = "video", j.outputAttrs["path"] = dir_.file("clip"); }},
  };
  // Each accepted case starts from a fresh photo job.
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    JobXml job = photoJob();
    c.change(job);
    CaptureModel m;
    // EXPECT rather than ASSERT, so one failing case does not hide the others.
    EXPECT_EQ(parse(job, m), 0) << messages_.join(" | ").toStdString();
  }
}

// The output's folder is made as the output element is read: a job refused by a later check
// leaves it, empty.
TEST_F(CaptureModelTest, TheOutputFolderIsMadeBeforeLaterChecks) {
  // The output folder is two levels below the temporary one, neither existing before the parse.
  JobXml job = photoJob();
  job.outputAttrs["path"] = dir_.file("made/below/pano.jpg");
  // A chartlet source that does not exist fails the job with 21 after the output element was read.
  job.chartletsBody = "<chartlet source=\"" + dir_.file("absent.png") + "\"/>";
  CaptureModel m;
  // The refusal is the chartlet's code, 21, read after the output element.
  EXPECT_EQ(parse(job, m), 21);
  EXPECT_TRUE(QFileInfo(QString::fromStdString(dir_.file("made/below"))).isDir());
  // The folder is left behind, with nothing in it.
  EXPECT_TRUE(ksv::test::namesIn(dir_.file("made/below")).empty());
}

TEST_F(CaptureModelTest, UnreadableOrMalformedJobFiles) {
  CaptureModel missing;
  const std::string absent = dir_.file("absent.xml");
  // A path that does not exist gives code 9 before any XML is read.
  EXPECT_EQ(missing.parseXML(QString::fromStdString(absent)), 9);
  EXPECT_TRUE(logged("failed to open xml file"));
  // The cannot-be-read message includes the path in quotes followed by a reason.
  EXPECT_TRUE(loggedWithin(QString::fromStdString("the job file \"" + absent + "\" cannot be read: ")))
      << messages_.join(" | ").toStdString();

  CaptureModel folder;
  // Passing the temporary folder itself as the job file also gives 9, with its own reason.
  EXPECT_EQ(folder.parseXML(QString::fromStdString(dir_.path())), 9);
  EXPECT_TRUE(loggedWithin("cannot be read: it is a folder, not a file"))
      << messages_.join(" | ").toStdString();

  // Cut inside the output element, whose start tag is then never closed.
  const std::string broken = dir_.file("broken.xml");
  std::ofstream(broken) << photoJob().render().substr(0, 200);
  messages_.clear();
  CaptureModel m;
  // A file that is not well-formed is a document error, code 11, like a missing element of <job>.
  EXPECT_EQ(m.parseXML(QString::fromStdString(broken)), 11);
  EXPECT_TRUE(loggedWithin("parse config xml error: the job file is not well-formed XML:"))
      << messages_.join(" | ").toStdString();
  EXPECT_TRUE(loggedWithin("at line 5 column")) << messages_.join(" | ").toStdString();
}

// Bytes that are not text in the encoding the job file is in, wherever they stand, make the file
// not well-formed: read with U+FFFD in their place, two different job files would name the same
// output. Such a file is refused before anything is made, its output folder included. Text that is
// well-formed in its encoding is read as it is written.
TEST_F(CaptureModelTest, BytesThatAreNotTextInTheFilesEncodingAreRefused) {
  // The declaration cases pass for UTF-8; "job" below puts it in place of the one render writes.
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // The photo job writing "pano<bytes>.jpg" in `folder` under `declaration`, with `states` as the
  // text of its states and `tail` after its root element.
  const auto job = [this](const std::string& folder, const std::string& bytes, const std::string& declaration,
                          const std::string& states = "", const std::string& tail = "") {
    // Each case writes its output into its own folder, so that folder tells whether the job got as
    // far as making it.
    JobXml x = photoJob();
    x.outputAttrs["path"] = folder + "/pano" + bytes + ".jpg";
    // Text added after the state the photo job already has, not in its place.
    x.statesBody += states;
    const std::string text = x.render();
    return declaration + text.substr(text.find('\n')) + tail;
  };
  // Rewrites a UTF-8 job as UTF-16: the byte-order mark the case names, then the QString's code
  // units as they lie in memory, two bytes each.
  const auto utf16 = [](const std::string& text) {
    const QString decoded = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    return "\xFF\xFE" + std::string(reinterpret_cast<const char*>(decoded.utf16()), decoded.size() * 2);
  };
  const struct {
    const char* name;
    std::function<std::string(const std::string& folder)> file;
    int code;
    // A refused case's culprit is a piece of its log line; an accepted case's is the output file
    // name, as UTF-8 bytes.
    const char* culprit;  // for 0, the output file's name as read
  } cases[] = {
      {"an overlong form", [&](const std::string& f) { return job(f, "\xC0\xAF", utf8); }, 11,
       "its bytes are not UTF-8 text from byte"},
      {"a surrogate", [&](const std::string& f) { return job(f, "\xED\xA0\x80", utf8); }, 11,
       "its bytes are not UTF-8 text from byte"},
      {"a byte FF", [&](const std::string& f) { return job(f, "\xFF", utf8); }, 11,
       "its bytes are not UTF-8 text from byte"},
      {"a Latin-1 letter under UTF-8", [&](const std::string& f) { return job(f, "\xE9", utf8); }, 11,
       "its bytes are not UTF-8 text from byte"},
      {"a Latin-1 letter without a declaration", [&](const std::string& f) { return job(f, "\xE9", ""); }, 11,
       "its bytes are not UTF-8 text from byte"},
      {"a code point beyond Unicode", [&](const std::string& f) { return job(f, "\xF4\x90\x80\x80", utf8); },
       11, "its bytes are not UTF-8 text from byte"},
      {"in the text of an element", [&](const std::string& f) { return job(f, "", utf8, "\xFF"); }, 11,
       "its bytes are not UTF-8 text from byte"},
      {"in a comment after the root",
       [&](const std::string& f) { return job(f, "", utf8, "", "<!-- \xC0\xAF -->\n"); }, 11,
       "its bytes are not UTF-8 text from byte"},
      {"a sequence cut short at the end", [&](const std::string& f) { return job(f, "", utf8, "", "\xC3"); },
       11, "its bytes are not UTF-8 text from byte"},
      {"a byte beyond ASCII under US-ASCII",
       [&](const std::string& f) { return job(f, "\xE9", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>"); },
       11, "its bytes are not US-ASCII text from byte"},
      // A reference to either half of a surrogate pair names no character, also where two of them
      // would make one: the document builder joins the halves, which then pass for the character.
      {"a character reference to a lone high surrogate",
       [&](const std::string& f) { return job(f, "&#xD800;", utf8); }, 11,
       "holds a character reference to a surrogate"},
      {"a character reference to a lone low surrogate",
       [&](const std::string& f) { return job(f, "&#xDE00;", utf8); }, 11,
       "holds a character reference to a surrogate, which is no character (&#xDE00; on line 5)"},
      {"a surrogate pair as two hexadecimal references",
       [&](const std::string& f) { return job(f, "&#xD83D;&#xDE00;", utf8); }, 11,
       "holds a character reference to a surrogate, which is no character (&#xD83D; on line 5)"},
      {"a surrogate pair as two decimal references",
       [&](const std::string& f) { return job(f, "&#55357;&#56832;", utf8); }, 11,
       "holds a character reference to a surrogate, which is no character (&#55357; on line 5)"},
      {"a surrogate pair in the text of an element",
       [&](const std::string& f) { return job(f, "", utf8, "&#xd83d;&#xde00;"); }, 11,
       "holds a character reference to a surrogate, which is no character (&#xd83d; on line"},
      {"a surrogate pair in an attribute no road reads",
       [&](const std::string& f) { return job(f, "", utf8, "<note text=\"&#x0D83D;&#xDE00;\"/>"); }, 11,
       "holds a character reference to a surrogate, which is no character (&#x0D83D; on line"},
      {"a surrogate pair in an entity that is never used",
       [&](const std::string& f) {
         return job(f, "", utf8 + "\n<!DOCTYPE job [<!ENTITY unused \"&#xD83D;&#xDE00;\">]>");
       },
       11, "holds a character reference to a surrogate, which is no character (&#xD83D; on line 2)"},
      // An entity is read again where it is used: "&#38;#xD83D;" in its declaration is a reference
      // only there.
      {"a surrogate pair written through an entity",
       [&](const std::string& f) {
         return job(f, "&e;", utf8 + "\n<!DOCTYPE job [<!ENTITY e \"&#38;#xD83D;&#38;#xDE00;\">]>");
       },
       11, "holds a character reference to \"&\" in an entity declaration, which would write a reference"},
      {"a character beyond U+FFFF written through an entity",
       [&](const std::string& f) {
         return job(f, "&e;", utf8 + "\n<!DOCTYPE job [<!ENTITY e '&#x026;#x1F600;'>]>");
       },
       11, "(&#x026; on line 2)"},
      {"an entity that writes a character is read",
       [&](const std::string& f) {
         // The same characters written straight into the entity, not through a reference to "&",
         // are accepted and land in the file name.
         return job(f, "&e;", utf8 + "\n<!DOCTYPE job [<!ENTITY e \"&#xE9;&#x1F600;\">]>");
       },
       0, "pano\xC3\xA9\xF0\x9F\x98\x80.jpg"},
      {"UTF-8", [&](const std::string& f) { return job(f, "\xC3\xA9", utf8); }, 0, "pano\xC3\xA9.jpg"},
      {"a character reference beyond Unicode",
       [&](const std::string& f) { return job(f, "&#x110041;", utf8); }, 11,
       "holds a character reference to no character"},
      {"a character reference beyond U+FFFF", [&](const std::string& f) { return job(f, "&#x1F600;", utf8); },
       0, "pano\xF0\x9F\x98\x80.jpg"},
      {"a decimal character reference beyond U+FFFF",
       [&](const std::string& f) { return job(f, "&#128512;&#65;", utf8); }, 0,
       "pano\xF0\x9F\x98\x80"
       "A.jpg"},
      {"a reference beyond U+FFFF in a comment is no reference",
       [&](const std::string& f) { return job(f, "&#x1F600;", utf8, "", "<!-- &#x110041; -->\n"); }, 0,
       "pano\xF0\x9F\x98\x80.jpg"},
      {"U+FFFD written as itself", [&](const std::string& f) { return job(f, "\xEF\xBF\xBD", utf8); }, 0,
       "pano\xEF\xBF\xBD.jpg"},
      {"Latin-1 declared",
       [&](const std::string& f) {
         // The byte refused when the file claims UTF-8 is accepted under this declaration, giving
         // the same file name as the UTF-8 case.
         return job(f, "\xE9", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>");
       },
       0, "pano\xC3\xA9.jpg"},
      {"UTF-16 after its byte-order mark",
       [&](const std::string& f) {
         // The job is first written with a UTF-16 declaration and then converted, so the
         // declaration and the bytes agree.
         return utf16(job(f, "\xC3\xA9", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"));
       },
       0, "pano\xC3\xA9.jpg"},
  };
  // Gives each case its own folder, out0, out1 and so on: an accepted case's folder can then never
  // make a later refused case's check fail.
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.file("out" + std::to_string(k++));
    const std::string path = dir_.file("job.xml");
    // Binary, so the bytes reach the file exactly as the case wrote them; truncated, so nothing is
    // left over from a longer earlier job.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file(folder);
    messages_.clear();
    CaptureModel m;
    EXPECT_EQ(m.parseXML(QString::fromStdString(path)), c.code) << messages_.join(" | ").toStdString();
    if (c.code == 0) {
      // The output path as read, compared by its file name only, since the folder is different for
      // each case.
      EXPECT_EQ(QFileInfo(m.output.path).fileName(), QString::fromUtf8(c.culprit));
      EXPECT_TRUE(QFileInfo(QString::fromStdString(folder)).isDir());
    } else {
      EXPECT_TRUE(loggedWithin(QString("parse config xml error: the job file is not well-formed XML: ")))
          << messages_.join(" | ").toStdString();
      EXPECT_TRUE(loggedWithin(QString::fromUtf8(c.culprit))) << messages_.join(" | ").toStdString();
      // A refused file leaves no output folder at all: the encoding check runs before the output
      // element is acted on.
      EXPECT_FALSE(std::filesystem::exists(folder));
    }
  }
}

// Job files built to exhaust the parser: nesting that would overflow the stack, and a size whose
// document would take gigabytes. Both are refused before a document is built.
TEST_F(CaptureModelTest, NestingAndSizeAreBoundedBeforeTheDocumentIsBuilt) {
  // Depth pairs of <g> tags around inside, with nothing between the opening tags or between the
  // closing ones.
  auto nested = [](int depth, const std::string& inside) {
    std::string x;
    for (int i = 0; i < depth; ++i) x += "<g>";
    x += inside;
    for (int i = 0; i < depth; ++i) x += "</g>";
    return x;
  };
  const struct {
    const char* name;
    std::function<std::string()> file;
    int code;
  } cases[] = {
      {"40,000 nested elements inside states",
       [&] {
         JobXml job = photoJob();
         // 40,000 levels of nesting, refused with code 11 before a document is built.
         job.statesBody = nested(40000, "");
         return job.render();
       },
       11},
      {"a state 240 levels deep is still read",
       [&] {
         JobXml job = photoJob();
         // The state sits 240 levels below <states> and is still found: states are looked for at
         // any depth.
         job.statesBody = nested(240, stateXml("deep", "0"));
         return job.render();
       },
       0},
      {"more than 2^20 elements, each empty",
       [&] {
         JobXml job = photoJob();
         // 2^20 = 1,048,576 empty elements in the states alone; with the rest of the job the count
         // goes over 2^20.
         for (int i = 0; i < (1 << 20); ++i) job.statesBody += "<a/>";
         return job.render();
       },
       11},
      {"more than 16 MB: a valid job padded with a comment",
       [&] {
         const std::string job = photoJob().render();
         // 16 << 20 is 16,777,216 spaces, so the file passes 16 MB even though the job before the
         // comment is valid.
         return job + "<!--" + std::string(16 << 20, ' ') + "-->";
       },
       11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("job.xml");
    std::ofstream(path) << c.file();
    messages_.clear();
    CaptureModel m;
    // Each case gives 11 except the deep state, which gives 0.
    EXPECT_EQ(m.parseXML(QString::fromStdString(path)), c.code);
    if (c.code == 0) {
      // The nested <g> elements are not states; only the deep one counts.
      ASSERT_EQ(m.states.size(), 1);
      EXPECT_EQ(m.states[0].id, "deep");
    }
  }
}

// Many key states: duplicates are dropped and ids found as with a few, and the log gets one
// summary line for the list, not a line per state.
TEST_F(CaptureModelTest, ManyKeyStatesAreKeptAndLoggedOnce) {
  // Ids repeat every 2,500 states: state i is "s" followed by i modulo 2,500 at time i, so s3 is
  // at times 3 and 2,503.
  constexpr int kStates = 5000;
  JobXml job = photoJob();
  job.statesBody.clear();
  for (int i = 0; i < kStates; ++i)
    job.statesBody += stateXml("s" + std::to_string(i % (kStates / 2)), std::to_string(i));
  // Same id and time as state 7, so it is the only one dropped: 5,001 read, 5,000 kept. States
  // that share an id at different times are all kept.
  job.statesBody += stateXml("s7", "7");  // the same as the eighth state
  // The first transition runs from time 3 to time 4 and is kept; the second names an id no state
  // has, so it is dropped.
  job.transitionsBody =
      "<transition fromState=\"s3\" toState=\"s4\"/><transition fromState=\"s9\" toState=\"none\"/>";
  CaptureModel m;
  ASSERT_EQ(parse(job, m), 0);
  // 5,000 kept, the dropped duplicate being the only one missing.
  ASSERT_EQ(m.states.size(), kStates);
  // Ids repeat every kStates / 2 states; each names the first of its two.
  EXPECT_FLOAT_EQ(m.findStateById("s3").time, 3);
  EXPECT_FLOAT_EQ(m.findStateById("s2499").time, 2499);
  ASSERT_EQ(m.transitions.size(), 1);
  // s4's first state is at time 4, the one the kept transition uses.
  EXPECT_FLOAT_EQ(m.transitions[0].to.time, 4);
  EXPECT_TRUE(logged("parse states end: 5001 read, 5000 kept"))
      << messages_.mid(0, 5).join(" | ").toStdString();
  // One summary line for the states instead of one line per state; fewer than 20 messages in all.
  EXPECT_LT(messages_.size(), 20) << messages_.mid(0, 5).join(" | ").toStdString();
}

// One accepted job: how to change the photo job, and what the model must then hold.
struct ValueCase {
  const char* name;
  std::function<void(JobXml&)> change;
  std::function<void(const CaptureModel&)> check;
};

// Each case must be accepted; check looks at the value that came out of a default, a clamp or a
// kept value.
TEST_F(CaptureModelTest, DefaultsAndClamps) {
  const ValueCase cases[] = {
      {"framerate above 120", [](JobXml& j) { j.outputAttrs["framerate"] = "240"; },
       [](const CaptureModel& m) { EXPECT_FLOAT_EQ(m.output.framerate, 120); }},
      {"framerate 0", [](JobXml& j) { j.outputAttrs["framerate"] = "0"; },
       [](const CaptureModel& m) { EXPECT_FLOAT_EQ(m.output.framerate, 1); }},
      {"framerate -5", [](JobXml& j) { j.outputAttrs["framerate"] = "-5"; },
       [](const CaptureModel& m) { EXPECT_FLOAT_EQ(m.output.framerate, 1); }},
      {"cut range backwards",
       [](JobXml& j) {
         // A cut that ends before it starts keeps cutFrom and sets cutTo to 0.
         j.inputAttrs["cutFrom"] = "10";
         j.inputAttrs["cutTo"] = "5";
       },
       [](const CaptureModel& m) {
         EXPECT_FLOAT_EQ(m.input.cutFrom, 10);
         EXPECT_FLOAT_EQ(m.input.cutTo, 0);
       }},
      {"cut range empty",
       [](JobXml& j) {
         // An empty cut, ending where it starts, is handled like a backwards one: cutTo becomes 0.
         j.inputAttrs["cutFrom"] = "5";
         j.inputAttrs["cutTo"] = "5";
       },
       [](const CaptureModel& m) { EXPECT_FLOAT_EQ(m.input.cutTo, 0); }},
      {"type absent", [](JobXml& j) { j.modelAttrs.erase("type"); },
       [](const CaptureModel& m) {
         EXPECT_EQ(m.model.type, CaptureModel::sphere);
         EXPECT_FLOAT_EQ(m.model.sphereRadius, 1000);
       }},
      {"type stereo_sbs", [](JobXml& j) { j.modelAttrs["type"] = "stereo_sbs"; },
       [](const CaptureModel& m) { EXPECT_EQ(m.model.type, CaptureModel::stereo_sbs); }},
      {"flags 2",
       [](JobXml& j) {
         j.modelAttrs["depurple"] = "2";
         j.modelAttrs["needStitch"] = "2";
       },
       [](const CaptureModel& m) {
         EXPECT_TRUE(m.model.depurple);
         EXPECT_FALSE(m.model.needStitch);
       }},
      {"dng subtype keeps no size",
       [&](JobXml& j) { j.inputAttrs["subType"] = "dng", j.outputAttrs["path"] = dir_.file("pano.dng"); },
       [](const CaptureModel& m) {
         EXPECT_EQ(m.input.subType, CaptureModel::dng);
         EXPECT_EQ(m.input.width, 0);
       }},
      {"120fps play rate 0.125 keeps the bitrate",
       [](JobXml& j) {
         // For 120fps video the bitrate stays at 40 however slow the play rate; the cases below
         // try 0.125, 1e-39, 0 and a word.
         j.inputAttrs["subType"] = "120fps";
         j.inputAttrs["mediaType"] = "video";
         j.outputAttrs["bitrate"] = "40";
         j.outputAttrs["playRate"] = "0.125";
       },
       [](const CaptureModel& m) { EXPECT_FLOAT_EQ(m.output.bitrate, 40); }},
      {"120fps play rate near 0 keeps the bitrate",
       [](JobXml& j) {
         j.inputAttrs["subType"] = "120fps";
         j.inputAttrs["mediaType"] = "video";
         j.outputAttrs["bitrate"] = "40";
         j.outputAttrs["playRate"] = "1e-39";
       },
       [](const CaptureModel& m) { EXPECT_FLOAT_EQ(m.output.bitrate, 40); }},
      {"bitrate at its bounds", [](JobXml& j) { j.outputAttrs["bitrate"] = "1000"; },
       [](const CaptureModel& m) { EXPECT_FLOAT_EQ(m.output.bitrate, 1000); }},
      // 0 asks for no rate: the encoder keeps its own rate control.
      {"bitrate 0", [](JobXml& j) { j.outputAttrs["bitrate"] = "0"; },
       [](const CaptureModel& m) { EXPECT_FLOAT_EQ(m.output.bitrate, 0); }},
      {"chartlet angle 180",
       [](JobXml& j) {
         j.chartletsBody = "<chartlet source=\"" + j.inputAttrs["path"] + "\" angle=\"180\"/>";
       },
       [](const CaptureModel& m) {
         ASSERT_EQ(m.chartlets.size(), 1);
         EXPECT_FLOAT_EQ(m.chartlets[0].angle, 180);
       }},
      // Past 180 degrees the picture only reaches further from the nadir.
      {"chartlet angle 270",
       [](JobXml& j) {
         j.chartletsBody = "<chartlet source=\"" + j.inputAttrs["path"] + "\" angle=\"270\"/>";
       },
       [](const CaptureModel& m) {
         ASSERT_EQ(m.chartlets.size(), 1);
         EXPECT_FLOAT_EQ(m.chartlets[0].angle, 270);
       }},
      {"ksvp ignores the play rate",
       [](JobXml& j) {
         j.outputAttrs["bitrate"] = "40";
         j.outputAttrs["playRate"] = "0.5";
       },
       [](const CaptureModel& m) { EXPECT_FLOAT_EQ(m.output.bitrate, 40); }},
      {"120fps play rate 0 keeps the bitrate",
       [](JobXml& j) {
         j.inputAttrs["subType"] = "120fps";
         j.inputAttrs["mediaType"] = "video";
         j.outputAttrs["bitrate"] = "40";
         j.outputAttrs["playRate"] = "0";
       },
       [](const CaptureModel& m) {
         EXPECT_FLOAT_EQ(m.output.bitrate, 40);
         EXPECT_EQ(m.output.playRate, "0");
       }},
      {"120fps play rate not a number keeps the bitrate",
       [](JobXml& j) {
         j.inputAttrs["subType"] = "120fps";
         j.inputAttrs["mediaType"] = "video";
         j.outputAttrs["bitrate"] = "40";
         j.outputAttrs["playRate"] = "slow";
       },
       [](const CaptureModel& m) { EXPECT_FLOAT_EQ(m.output.bitrate, 40); }},
      {"pre-rotation is not normalised",
       [](JobXml& j) {
         // Only w is given; x, y and z read as 0, and the length-2 quaternion is kept without
         // normalising it.
         j.rotationAttrs = {{"w", "2"}};
       },
       [](const CaptureModel& m) { EXPECT_EQ(m.model.preRotation, QQuaternion(2, 0, 0, 0)); }},
      {"nested and repeated states",
       [](JobXml& j) {
         // The "a" nested in <group> and the next "a" at time 0 are the same state, so one is
         // dropped; "a" at time 4 is a state of its own. Order in the file is kept, so the second
         // one kept is at time 4.
         j.statesBody = "<group>" + stateXml("a", "0") + "</group>" + stateXml("a", "0") +
                        stateXml("a", "4") + stateXml("b", "2");
       },
       [](const CaptureModel& m) {
         ASSERT_EQ(m.states.size(), 3);
         EXPECT_FLOAT_EQ(m.states[1].time, 4);
       }},
      {"transitions dropped",
       [](JobXml& j) {
         j.statesBody = stateXml("a", "0") + stateXml("b", "5") + stateXml("c", "5");
         // Kept only when both ids are known and the target state's time is later than the
         // source's.
         j.transitionsBody =
             "<transition fromState=\"b\" toState=\"a\"/>"   // backwards
             "<transition fromState=\"b\" toState=\"c\"/>"   // same time
             "<transition fromState=\"a\" toState=\"zz\"/>"  // unknown id
             "<transition fromState=\"\" toState=\"a\"/>"    // no id
             "<transition fromState=\"a\" toState=\"c\"/>";  // kept, no func
       },
       [](const CaptureModel& m) {
         // Only a to c is kept, with an empty func since none was written.
         ASSERT_EQ(m.transitions.size(), 1);
         EXPECT_EQ(m.transitions[0].to.id, "c");
         EXPECT_TRUE(m.transitions[0].func.isEmpty());
       }},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    JobXml job = photoJob();
    c.change(job);
    CaptureModel m;
    ASSERT_EQ(parse(job, m), 0);
    c.check(m);
  }
}

TEST_F(CaptureModelTest, ChartletDefaultsAndDuplicates) {
  JobXml job = photoJob();
  // Two identical chartlets count as one, so three are kept from the four written: the still one
  // and the pan 4 one differ from the plain one.
  const std::string plain = "<chartlet source=\"" + logo_ + "\"/>";
  job.chartletsBody = plain + plain + "<chartlet source=\"" + logo_ + "\" tileType=\"still\"/>" +
                      "<chartlet source=\"" + logo_ + "\" pan=\"4\"/>";
  CaptureModel m;
  ASSERT_EQ(parse(job, m), 0);
  ASSERT_EQ(m.chartlets.size(), 3);
  // With no angle or tileType attribute, a chartlet reads as angle 1 and tileType follow.
  EXPECT_FLOAT_EQ(m.chartlets[0].angle, 1);
  EXPECT_EQ(m.chartlets[0].tileType, CaptureModel::follow);
  EXPECT_EQ(m.chartlets[1].tileType, CaptureModel::still);
  EXPECT_FLOAT_EQ(m.chartlets[2].angle, 1);
  EXPECT_FLOAT_EQ(m.chartlets[2].pan, 4);
}

// What a job's chartlets will hold, from their pictures' headers: each distinct picture's frames
// once however it is spelt, one texture per chartlet and a 2048 x 1024 intermediate picture per
// chartlet on a sphere output, at most 2^26 pixels, 4096 frames and 256 chartlets in all. A
// 4096 x 4096 picture holds 2^24 pixels, so its frames and three textures make exactly 2^26.
TEST_F(CaptureModelTest, ChartletsOfAJobShareOneBudget) {
  // 4,096 x 4,096 = 16,777,216 = 2^24 pixels. One picture's frames plus three textures give 4 x
  // 2^24 = 67,108,864, which is the budget; a fourth texture brings it to 83,886,080.
  const std::string big = dir_.file("big.png");
  cv::imwrite(big, cv::Mat(4096, 4096, CV_8UC3, cv::Scalar(10, 20, 30)));
  // Another spelling of the same file through "/./"; it must count as the same picture.
  const std::string bigAgain = dir_.path() + "/./big.png";
  const std::string bigLinked = dir_.file("big-link.png");
  // A hard link gives the same file a second name that also counts as one picture.
  ASSERT_EQ(::link(big.c_str(), bigLinked.c_str()), 0);
  // No reader takes it: its chartlets hold nothing, but they are chartlets of the job.
  const std::string junk = dir_.file("junk.png");
  // The file has a .png name but not a picture's contents.
  std::ofstream(junk) << "not a picture";
  const QColor palette[4] = {Qt::red, Qt::green, Qt::blue, Qt::black};
  // 3,000 frames per animation: one counts 3,000, two distinct ones 6,000, over the 4,096-frame
  // limit.
  const std::vector<ksv::test::GifFrame> frames(3000, ksv::test::GifFrame{1, 4, 0, 0});
  const std::string gifA = dir_.file("a.gif"), gifB = dir_.file("b.gif");
  ASSERT_TRUE(ksv::test::writeSolidGif(gifA, 1, 1, palette, frames));
  ASSERT_TRUE(ksv::test::writeSolidGif(gifB, 1, 1, palette, frames));
  // Chartlets on these sources, told apart by their pan.
  auto lines = [](std::vector<std::string> sources) {
    std::string x;
    for (size_t i = 0; i < sources.size(); ++i)
      x += "<chartlet source=\"" + sources[i] + "\" pan=\"" + std::to_string(i) + "\"/>";
    return x;
  };
  const struct {
    const char* name;
    const char* type;
    std::string body;
    int code;
    // Compared only when the job is accepted.
    int chartlets;        // kept, when the job is accepted
    // Checked only when the job is refused.
    const char* culprit;  // the refusal's log line holds it
  } cases[] = {
      {"one picture, three chartlets", "plane", lines({big, big, big}), 0, 3, ""},
      {"one picture, four chartlets", "plane", lines({big, big, big, big}), 21, 0,
       "chartlet beyond what a job's chartlets may hold: <chartlet source=\"$DIR/big.png\"> (line 11) - a "
       "job's chartlets may hold at most 67108864 pixels in all, and this one brings them to 83886080"},
      {"one picture spelt two ways", "plane", lines({big, bigAgain, big}), 0, 3, ""},
      {"one picture through a hard link", "plane", lines({big, bigLinked, big}), 0, 3, ""},
      {"the same chartlet ten times", "plane",
       lines({big}) + lines({big}) + lines({big}) + lines({big}) + lines({big}) + lines({big}) +
           lines({big}) + lines({big}) + lines({big}) + lines({big}),
       0, 1, ""},
      {"sphere, two chartlets", "sphere", lines({big, big}), 0, 2, ""},
      {"sphere, three chartlets", "sphere", lines({big, big, big}), 21, 0, "brings them to 73400320"},
      {"stereo outputs draw none", "stereo_tb", lines(std::vector<std::string>(12, big)), 0, 12, ""},
      {"256 chartlets", "plane", lines(std::vector<std::string>(256, logo_)), 0, 256, ""},
      {"257 chartlets", "plane", lines(std::vector<std::string>(257, logo_)), 21, 0,
       "a job may have at most 256 chartlets"},
      {"256 chartlets on a picture no reader takes", "plane", lines(std::vector<std::string>(256, junk)), 0,
       256, ""},
      {"257 chartlets on a picture no reader takes", "plane", lines(std::vector<std::string>(257, junk)), 21,
       0, "a job may have at most 256 chartlets"},
      {"256 refused and one taken", "plane", lines(std::vector<std::string>(256, junk)) + lines({logo_}), 21,
       0, "a job may have at most 256 chartlets"},
      {"one animation of 3000 frames on two chartlets", "plane", lines({gifA, gifA}), 0, 2, ""},
      {"two animations of 3000 frames", "plane", lines({gifA, gifB}), 21, 0,
       "at most 4096 frames in all, and this one brings them to 6000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobXml job = photoJob();
    // The model type decides the budget: a sphere adds an intermediate picture per chartlet, a
    // stereo output counts none.
    job.modelAttrs["type"] = c.type;
    job.chartletsBody = c.body;
    messages_.clear();
    CaptureModel m;
    EXPECT_EQ(parse(job, m), c.code);
    // The chartlet count is compared only for accepted jobs, whose culprit is empty.
    if (c.code == 0) EXPECT_EQ(m.chartlets.size(), c.chartlets);
    QString culprit = QString::fromLatin1(c.culprit);
    culprit.replace("$DIR", QString::fromStdString(dir_.path()));
    if (c.code != 0) EXPECT_TRUE(loggedWithin(culprit)) << messages_.join(" | ").toStdString();
  }
}

// A picture file is read once for a job however many names its chartlets give it: hard links,
// symbolic links and other spellings of one file are one picture. A picture no reader takes is
// the costly case (every reader is tried on all of it), so it is the one read here.
TEST_F(CaptureModelTest, AChartletPictureIsReadOnceWhateverItsNames) {
  const std::string junk = dir_.file("junk.png");
  // 4,096 bytes no picture reader takes: every reader tries all of it, which makes each extra read
  // costly.
  std::ofstream(junk) << std::string(4096, 'x');
  // 203 names in all: the path itself, a "/./" spelling, a symbolic link and the 200 hard links
  // added below.
  std::vector<std::string> names = {junk, dir_.path() + "/./junk.png", dir_.file("symlink.png")};
  ASSERT_EQ(::symlink(junk.c_str(), names.back().c_str()), 0);
  for (int i = 0; i < 200; ++i) {
    names.push_back(dir_.file("hard" + std::to_string(i) + ".png"));
    ASSERT_EQ(::link(junk.c_str(), names.back().c_str()), 0);
  }
  for (const char* type : {"plane", "sphere"}) {
    SCOPED_TRACE(type);
    JobXml job = photoJob();
    job.modelAttrs["type"] = type;
    // No pan is written, yet each name gives its own chartlet: all 203 are kept.
    for (const std::string& name : names) job.chartletsBody += "<chartlet source=\"" + name + "\"/>";
    // Counts the opens of the file itself, whatever name is used; it must be set up before the
    // parse starts.
    ksv::test::FileOpens opens(junk);
    ASSERT_TRUE(opens.watching());
    CaptureModel m;
    ASSERT_EQ(parse(job, m), 0);
    EXPECT_EQ(m.chartlets.size(), int(names.size()));
    // One open per job, for the plane and for the sphere alike.
    EXPECT_EQ(opens.count(), 1);
  }
}

// A model that was never parsed: the numbers and flags start at 0 or false, the pre-rotation is
// the identity, and a State has fov 90 and an empty id.
TEST(CaptureModelRecords, StartInitialised) {
  const CaptureModel m;
  EXPECT_EQ(m.input.width, 0);
  EXPECT_EQ(m.input.height, 0);
  EXPECT_FALSE(m.input.useWaterproof);
  EXPECT_FLOAT_EQ(m.output.framerate, 0);
  EXPECT_FLOAT_EQ(m.output.bitrate, 0);
  EXPECT_FALSE(m.output.useOpticalFlow);
  EXPECT_FLOAT_EQ(m.model.sphereRadius, 0);
  EXPECT_FALSE(m.model.needStitch);
  EXPECT_EQ(m.model.preRotation, QQuaternion(1, 0, 0, 0));
  const CaptureModel::State s;
  EXPECT_FLOAT_EQ(s.fov, 90);
  EXPECT_DOUBLE_EQ(s.distance, 0);
  EXPECT_TRUE(s.id.isEmpty());
}

// Only the exact lowercase words map to their values. Anything else falls back: a media type to
// video, a subtype to ksvp, a tile type to still. A trailing space, as in "dng ", already counts
// as anything else.
TEST(CaptureModelKeywords, ExactAndCaseSensitive) {
  EXPECT_EQ(CaptureModel::strToMediaType("image"), CaptureModel::image);
  EXPECT_EQ(CaptureModel::strToMediaType("Image"), CaptureModel::video);
  EXPECT_EQ(CaptureModel::strToSubType("120fps"), CaptureModel::fps120);
  EXPECT_EQ(CaptureModel::strToSubType("dng "), CaptureModel::ksvp);
  EXPECT_EQ(CaptureModel::strToStereoModelType("stereo_tb"), CaptureModel::stereo_tb);
  EXPECT_EQ(CaptureModel::strToTileType("follow"), CaptureModel::follow);
  EXPECT_EQ(CaptureModel::strToTileType("FOLLOW"), CaptureModel::still);
}

}  // namespace
