/*
 * Checks chartlet pictures against one picture's bounds using only what their headers claim, and
 * keeps a job's running count of chartlets, frames and pixels. probeChartletPicture reads the file
 * into memory within the size bound and hands a reader over it to readChartletHeader.
 * chartletPictureKey names a picture by device and inode, so several spellings share one reading.
 * Both take and takeRefused first check room for one more chartlet; only take adds frames and
 * pixels.
 */
#include "chartletbudget.h"

#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>
#include <string>
#include <vector>

#include "localfile.h"

namespace ksv {

bool readChartletHeader(QImageReader& reader, ChartletHeader* header, QString* why) {
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) {
    *why = reader.canRead() ? "the picture's size cannot be read" : "no decoder reads it as a picture";
    return false;
  }
  const qint64 pixels = qint64(size.width()) * size.height();
  if (pixels > kMaxChartletFramePixels) {
    *why = "the picture has more pixels than a chartlet may have";
    return false;
  }
  int count = reader.imageCount();
  // A reader that cannot tell the frame count reports 0 or less, and the picture is then counted
  // as one frame.
  if (count <= 0) count = 1;
  // Dividing the bound avoids multiplying count by pixels, which is above zero here. A 4096 x 4096
  // frame is 1<<24 pixels, so at most 2 frames pass.
  if (count > kMaxChartletPixels / pixels) {
    *why = "the picture's frames have more pixels in all than a chartlet may have";
    return false;
  }
  if (count > kMaxJobChartletFrames) {
    *why = QString("the picture has %1 frames, more than the %2 a job's chartlets may have")
               .arg(count)
               .arg(kMaxJobChartletFrames);
    return false;
  }
  header->size = size;
  header->frames = count;
  return true;
}

bool probeChartletPicture(const QString& path, ChartletHeader* header, QString* why) {
  std::vector<unsigned char> file;
  std::string reason;
  if (!readInputFile(QFile::encodeName(path).toStdString(), std::size_t(kMaxChartletFileBytes), &file,
                     &reason)) {
    *why = QString::fromStdString(reason);
    return false;
  }
  // The array borrows the vector's bytes without copying; the vector is declared first, so it
  // outlives the buffer and reader.
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(file.data()), int(file.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  // An empty format lets the reader pick the decoder from the content.
  QImageReader reader(&buffer, QByteArray());
  return readChartletHeader(reader, header, why);
}

QString chartletPictureKey(const QString& source) {
  // A path names the file only up to its links: hard links to one file have no path in common.
  struct stat st;
  // A source that cannot be stat'ed is keyed by its spelling.
  if (::stat(QFile::encodeName(source).constData(), &st) != 0) return QStringLiteral("name:") + source;
  return QString("file:%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino));
}

bool ChartletBudget::roomForOne() {
  if (chartlets_ >= kMaxJobChartlets) {
    why_ = QString("a job may have at most %1 chartlets").arg(kMaxJobChartlets);
    return false;
  }
  return true;
}

bool ChartletBudget::takeRefused() {
  if (!roomForOne()) return false;
  ++chartlets_;
  why_.clear();
  return true;
}

bool ChartletBudget::take(bool firstUse, qint64 pixels, int frames, qint64 framePixels) {
  if (!roomForOne()) return false;
  const int newFrames = firstUse ? frames : 0;
  if (frames_ + newFrames > kMaxJobChartletFrames) {
    why_ =
        QString("a job's chartlet pictures may have at most %1 frames in all, and this one brings them to %2")
            .arg(kMaxJobChartletFrames)
            .arg(frames_ + newFrames);
    return false;
  }
  // A repeated picture costs only its texture and, on a sphere, the intermediate picture: a 1000 x
  // 1000 one costs 1,000,000 + 2,097,152 pixels.
  const qint64 cost = (firstUse ? pixels : 0) + framePixels + (sphere_ ? kSphereChartletPixels : 0);
  if (pixels_ + cost > kMaxJobChartletPixels) {
    why_ = QString("a job's chartlets may hold at most %1 pixels in all, and this one brings them to %2")
               .arg(kMaxJobChartletPixels)
               .arg(pixels_ + cost);
    return false;
  }
  // The totals change only after every check passes, so a refusal leaves the budget as it was.
  ++chartlets_;
  frames_ += newFrames;
  pixels_ += cost;
  why_.clear();
  return true;
}

}  // namespace ksv
