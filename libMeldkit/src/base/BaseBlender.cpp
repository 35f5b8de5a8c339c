/*
 * CBaseBlender checks the blend parameters and the underscore-separated offset text, keeps the
 * accepted geometry, and builds the lens sampling maps through an UnrollMap it owns. setParams
 * validates its input and sets m_dirty whenever the geometry, offset or type changes. setupBlender
 * then calls buildMaps only while m_dirty is set, so setParams must come first. The rest are
 * helpers that split and trim offset text and convert between packed RGB and RGBA pixels.
 */
#include "BaseBlender.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "BlenderWrapper.h"
#include "LogSite.h"
#include "UnrollMap.h"

namespace {

// Zero does not override the cut-off, since setOffset only takes a fovDegrees above zero, so the
// lens table's own field of view is used.
constexpr float kLensTypeFov = 0;
// Used only for blender type 2, which maps in mode 3 (lenses without the half turn).
constexpr float kSingleLensFov = 200;

// The whole field is an optional minus, at least one digit, an optional point and more digits.
bool isNumberField(const std::string& f) {
  size_t i = 0;
  if (i < f.size() && f[i] == '-') ++i;
  const size_t digitsStart = i;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
  // A field with no digit before any point, such as "", "-" or ".5", fails here, while "3." and
  // "-12.50" pass.
  if (i == digitsStart) return false;
  if (i < f.size() && f[i] == '.') ++i;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
  return i == f.size();
}

// The reader keeps numbers as floats: one beyond float range would turn into an infinity.
bool fitsFloat(const std::string& f) {
  double v = 0;
  // Exponent forms cannot reach this call, because isNumberField has already rejected any 'e'.
  const auto r = std::from_chars(f.data(), f.data() + f.size(), v, std::chars_format::fixed);
  return r.ec == std::errc() && std::fabs(v) <= FLT_MAX;
}

bool withinBound(unsigned width, unsigned height) {
  // The product is taken in 64 bits so that two sides within kMeldkitMaxSide cannot wrap around
  // before the area check.
  return width > 0 && height > 0 && width <= kMeldkitMaxSide && height <= kMeldkitMaxSide &&
         static_cast<uint64_t>(width) * height <= kMeldkitMaxPixels;
}

}  // namespace

CBaseBlender::CBaseBlender() = default;

CBaseBlender::~CBaseBlender() = default;

bool CBaseBlender::setParams(unsigned inWidth, unsigned inHeight, unsigned outWidth, unsigned outHeight,
                             std::string offset, int type) {
  // A mode or type outside the interface would have the blender take the caller's buffers for
  // another pixel size, or write nothing and report a frame.
  if (m_colorMode < 1 || m_colorMode > 4) {
    MK_LOG_ERROR("Invalid colour mode %d, please check again carefully!", m_colorMode);
    return false;
  }
  if (type < 1 || type > 4) {
    MK_LOG_ERROR("Invalid blender type %d, please check again carefully!", type);
    return false;
  }
  if (!withinBound(inWidth, inHeight) || !withinBound(outWidth, outHeight)) {
    MK_LOG_ERROR("Invalid resolution parameters, please check again carefully!");
    return false;
  }
  if (!isOffsetValid(offset)) {
    MK_LOG_ERROR("Invalid offset format, please check again carefully!");
    return false;
  }
  if (inWidth == m_inWidth && inHeight == m_inHeight && outWidth == m_outWidth && outHeight == m_outHeight &&
      offset == m_offset) {
    // Same geometry: the maps stay, unless the new type samples another kind of map (each type has
    // its own).
    if (type != m_type) m_dirty = true;
    m_type = type;
    return true;
  }
  m_inWidth = inWidth;
  m_inHeight = inHeight;
  m_outWidth = outWidth;
  m_outHeight = outHeight;
  m_offset = offset;
  m_type = type;
  m_dirty = true;
  return true;
}

bool CBaseBlender::isOffsetValid(std::string& offset) {
  MK_LOG_INFO("offset: %s", offset.c_str());
  std::vector<std::string> fields;
  splitOffset(offset, '_', fields);
  // Two lenses, the smallest count allowed, already need 6 * 2 + 3 = 15 fields.
  if (fields.size() < 15) return false;
  // Every field must be a plain decimal number before the count is read, so the count's
  // conversion cannot fail.
  for (const std::string& f : fields)
    if (!isNumberField(f) || !fitsFloat(f)) return false;
  long long lenses = 0;
  const std::string& first = fields[0];
  // A count written as "2.000" still reads as 2, because from_chars stops at the point.
  std::from_chars(first.data(), first.data() + first.size(), lenses);
  if (lenses < 2 || lenses > 6) return false;
  // Six fields per lens plus three trailing ones, so three lenses need at least 21 fields; any
  // extra fields are accepted.
  return fields.size() >= static_cast<size_t>(6 * lenses + 3);
}

bool CBaseBlender::buildMaps() {
  // The maps m_leftMap and m_rightMap point into are owned by the old UnrollMap, so both pointers
  // are cleared together with it.
  delete m_unrollMap;
  m_unrollMap = nullptr;
  m_leftMap = m_rightMap = nullptr;
  const int kind = m_type;
  if (kind < 1 || kind > 4) return false;
  m_unrollMap = new UnrollMap();
  m_unrollMap->setOffset(m_offset, kind == 2 ? kSingleLensFov : kLensTypeFov);
  // Indexed by type: types 1 and 3 both use mode 1, type 2 uses mode 3, and type 4 uses mode 4;
  // slot 0 is never read after the range check above.
  const int modeByKind[5] = {0, 1, 3, 1, 4};
  m_unrollMap->init(static_cast<int>(m_inWidth), static_cast<int>(m_inHeight), static_cast<int>(m_outWidth),
                    static_cast<int>(m_outHeight), modeByKind[kind]);
  // Type 4 samples one combined map, so m_rightMap stays null.
  if (kind == 4) {
    m_leftMap = m_unrollMap->get3DMap();
    return m_leftMap != nullptr;
  }
  if (kind == 3) {
    m_leftMap = m_unrollMap->getCylinderMap(0);
    m_rightMap = m_unrollMap->getCylinderMap(1);
  } else {
    m_leftMap = m_unrollMap->getMap(0);
    m_rightMap = m_unrollMap->getMap(1);
  }
  return m_leftMap && m_rightMap;
}

bool CBaseBlender::setupBlender() {
  // Without a change since the last build, no rebuild happens and only the presence of m_leftMap
  // is reported.
  if (!m_dirty) return m_leftMap != nullptr;
  const bool built = buildMaps();
  // The flag is cleared even when the build fails, so a failed build is not retried until
  // setParams changes something.
  m_dirty = false;
  if (!built) MK_LOG_ERROR("The offset does not describe two lenses; no maps were built.");
  return built;
}

int CBaseBlender::getCylinderOutputHeight(int width, float fovDegrees) {
  return UnrollMap::getCylinderHeight(width, fovDegrees);
}

void CBaseBlender::splitOffset(std::string& text, char delimiter, std::vector<std::string>& fields) {
  size_t start = 0;
  while (true) {
    // Fields are appended to whatever the vector already holds. Adjacent delimiters give empty
    // fields, which isOffsetValid then rejects.
    const size_t pos = text.find(delimiter, start);
    if (pos == std::string::npos) break;
    fields.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  // The text after the last delimiter is always added, so "" gives one empty field and "1_" gives
  // "1" and "".
  fields.push_back(text.substr(start));
}

bool CBaseBlender::isBase64Decoded(std::string text) {
  return !text.empty() && text.find('_') != std::string::npos;
}

std::string CBaseBlender::trimOffset(std::string text) {
  // Keeps the span from the first minus sign or digit to the last digit, so "x-2_3.0;" becomes
  // "-2_3.0", and text with no digit becomes empty.
  const size_t first = text.find_first_of("-0123456789");
  const size_t last = text.find_last_of("0123456789");
  if (first == std::string::npos || last == std::string::npos || last < first) return std::string();
  return text.substr(first, last - first + 1);
}

void CBaseBlender::expandRGB(unsigned char* dst, const unsigned char* src, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, dst += 4, src += 3) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 255;
  }
}

void CBaseBlender::dropAlpha(unsigned char* dst, const unsigned char* src, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, dst += 3, src += 4) std::memcpy(dst, src, 3);
}

void CBaseBlender::RGB2RGBA(unsigned char* dst, unsigned char* src, int length) {
  if (!dst || !src || length <= 0) return;
  // Whole pixels only: a partial one at the end would be read past `length`.
  expandRGB(dst, src, static_cast<size_t>(length) / 3);
}

void CBaseBlender::RGBA2RGB(unsigned char* dst, unsigned char* src, int length) {
  if (!dst || !src || length <= 0) return;
  dropAlpha(dst, src, static_cast<size_t>(length) / 4);
}

// Both timer hooks do nothing here.
void CBaseBlender::startTimer() {}
void CBaseBlender::stopTimer(const char*) {}
