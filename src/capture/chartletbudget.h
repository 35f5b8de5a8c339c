// What a job's chartlet pictures may cost in memory: the bounds on one picture, the header claims
// that are checked against them before anything is decoded, and the running total of a whole job.
// The job file reader checks a job against the total from the pictures' headers and refuses it;
// building the renderables checks again with what was really decoded and skips what is over.
//
// Threads: nothing here keeps shared state; a budget belongs to the one thread that fills it (the
// job file reader, or whichever thread builds the chartlet renderables).
#pragma once

#include <QSize>
#include <QString>
#include <QtGlobal>

class QImageReader;

namespace ksv {

// One picture. A file larger than this, a frame of more pixels, frames of more pixels in all or
// more frames than a whole job may hold are refused, and the job goes on without the chartlet.
constexpr qint64 kMaxChartletFileBytes = qint64(64) << 20;
constexpr qint64 kMaxChartletFramePixels = qint64(1) << 24;
constexpr qint64 kMaxChartletPixels = qint64(1) << 25;

// One job. Each distinct picture's frames count once however many chartlets draw it, since they
// are decoded once and shared; each chartlet adds the texture it is drawn from (one frame) and, on
// a sphere output, its 2048 x 1024 intermediate picture. The pixel bound is twice one picture's,
// so that any picture accepted on its own fits with its texture and intermediate picture.
constexpr qint64 kMaxJobChartletPixels = qint64(1) << 26;
constexpr int kMaxJobChartletFrames = 1 << 12;
constexpr int kMaxJobChartlets = 256;
constexpr qint64 kSphereChartletPixels = qint64(2048) * 1024;

// What a picture's header claims: the first frame's size and the number of frames.
struct ChartletHeader {
  QSize size;
  int frames = 0;
};

// Checks the claims of the picture the reader is on against one picture's bounds. False, with the
// reason in *why, when the picture is refused.
bool readChartletHeader(QImageReader& reader, ChartletHeader* header, QString* why);

// The header of the picture in a regular local file of at most kMaxChartletFileBytes.
bool probeChartletPicture(const QString& path, ChartletHeader* header, QString* why);

// The file a chartlet's source names, however it is reached (spelt relative, through symbolic or
// hard links): its device and inode. The key under which chartlets share one reading of a picture,
// so that a file is read once however many names a job gives it. The source itself when it names
// no file.
QString chartletPictureKey(const QString& source);

// The running total of one job's chartlets.
class ChartletBudget {
 public:
  explicit ChartletBudget(bool sphereOutput) : sphere_(sphereOutput) {}

  // Takes one chartlet drawn from a picture whose frames hold `pixels` in `frames` frames and whose
  // first frame (the chartlet's texture) holds `framePixels`; `firstUse` when no chartlet taken
  // before drew the same picture. False, with nothing taken and the reason in why(), when the job
  // would go over one of its bounds.
  bool take(bool firstUse, qint64 pixels, int frames, qint64 framePixels);
  // Takes one chartlet whose picture was refused: it holds nothing, but is one of the job's
  // chartlets all the same. False, with the reason in why(), past the job's number of chartlets.
  bool takeRefused();
  const QString& why() const { return why_; }
  qint64 pixels() const { return pixels_; }
  int frames() const { return frames_; }
  int chartlets() const { return chartlets_; }

 private:
  // False, with the reason in why_, when the job has all the chartlets it may have.
  bool roomForOne();

  bool sphere_;
  qint64 pixels_ = 0;
  int frames_ = 0;
  int chartlets_ = 0;
  QString why_;
};

}  // namespace ksv
