#include "fisheyelens.h"

#include <QStringList>
#include <cmath>
#include <set>
#include <string>

#include "offsettoken.h"

namespace orb3d {

namespace {

struct LensRow {
  double c[5];
  float fov;
  float blend;
};

// Lens types 2 to 17; every other type takes kDefaultRow.
const LensRow kRows[16] = {
    {{0.0004, 0.0192, -7.897e-6, -1.045e-7, -2.494e-9}, 210, 25},  // 2
    {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236, 30},    // 3
    {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236, 30},    // 4
    {{0, 0.0169, -3.77e-5, 6.883e-7, -4.166e-9}, 220, 25},         // 5
    {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236, 30},    // 6
    {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236, 30},    // 7
    {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236, 30},    // 8
    {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236, 30},    // 9
    {{0, 0.0166, -1.1297e-5, 1.3325e-7, -2.015e-9}, 200, 15},      // 10
    {{0, 0.0169, -1.8189e-5, 2.4828e-7, -2.6403e-9}, 214, 15},     // 11
    {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236, 30},    // 12
    {{0, 0.024317, -5.045e-5, 1.1095e-6, -8.8568e-9}, 210, 25},    // 13
    {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236, 30},    // 14
    {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236, 30},    // 15
    {{0, 0.018393, -2.1462e-5, 4.0165e-7, -3.7618e-9}, 210, 18},   // 16
    {{0, 0.024317, -5.045e-5, 1.1095e-6, -8.8568e-9}, 210, 8},     // 17
};
const LensRow kDefaultRow = {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236, 30};

const LensRow& rowOf(FisheyeLens::LensType type) {
  return type >= 2 && type <= 17 ? kRows[type - 2] : kDefaultRow;
}

// A lens value, read and judged as every other reader of the program reads and judges one.
bool readFloat(const QString& token, float* out) {
  return ksv::offsettoken::readFiniteReal(token.toStdString(), out);
}

// An integer field (count, type word): read only when its integer reading is the number written.
bool readInt(const QString& token, int* out) {
  const std::string text = token.toStdString();
  if (!ksv::offsettoken::problem(text, ksv::offsettoken::Kind::integer).empty()) return false;
  *out = ksv::offsettoken::readInt(text);
  return true;
}

}  // namespace

FisheyeLens::FisheyeLens(LensType lensType) : type(lensType) {}

double FisheyeLens::map(double a) const {
  const double* c = rowOf(type).c;
  return c[0] + c[1] * a + c[2] * a * a + c[3] * a * a * a + c[4] * a * a * a * a;
}

float FisheyeLens::fieldOfView() const { return rowOf(type).fov; }

float FisheyeLens::blendAngle() const { return rowOf(type).blend; }

DualFisheyeModel::DualFisheyeModel(const QString& offset) {
  // Numbers are read as the rest of the program reads them, whatever the process locale.
  const QStringList tokens = offset.split('_', Qt::KeepEmptyParts);
  int count = 0;
  if (tokens.size() < 15 || !readInt(tokens[0], &count) || count != 2) return;

  int typeWord = 260;
  if (tokens.size() >= 16) {
    int word = 0;
    // A type word is two bytes; anything else reads as absent, as in the geometry core's record.
    if (readInt(tokens[15], &word) && word >= 0 && word <= 0xFFFF) typeWord = word;
  }
  version = (typeWord >> 8) & 0xFF;
  if (version == 0) version = 1;
  const FisheyeLens::LensType lensType = typeWord & 0xFF;

  // A frame size that does not read gives 0 without making the model invalid.
  int size[2] = {0, 0};
  for (int k = 0; k < 2; ++k) size[k] = ksv::offsettoken::readInt(tokens[13 + k].toStdString());

  FisheyeLens lenses[2] = {FisheyeLens(lensType), FisheyeLens(lensType)};
  bool allRead = true;
  for (int k = 0; k < 2; ++k) {
    FisheyeLens& l = lenses[k];
    float* fields[6] = {&l.radius, &l.centerX, &l.centerY, &l.yaw, &l.pitch, &l.roll};
    for (int f = 0; f < 6; ++f) {
      float v = 0;
      if (!readFloat(tokens[1 + 6 * k + f], &v)) allRead = false;
      *fields[f] = v;
    }
    l.width = size[0];
    l.height = size[1];
  }
  valid = allRead;
  if (valid) {
    lens0 = lenses[0];
    lens1 = lenses[1];
  }
}

}  // namespace orb3d

namespace ksvutil {

bool needFlipHorizontal(int version) {
  static const std::set<int> codesNeedFlip = {5};
  return codesNeedFlip.count(version) != 0;
}

}  // namespace ksvutil
