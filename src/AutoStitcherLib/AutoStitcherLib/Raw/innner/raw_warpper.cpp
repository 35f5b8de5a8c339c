/*
 * Processes 16-bit Bayer mosaics: median replacement of isolated hot samples, resampling through
 * cell or per-sample maps into another mosaic or an 8-bit colour picture, a colour conversion, and
 * weighted blending of two mosaics. Each public function first checks its inputs with
 * requireMosaic and requireMap, raising an OpenCV error on a wrong shape or type, and then reads
 * the source through rawImageData views. Most destinations are created on demand; raw_alfaBlender
 * needs one that already exists.
 */
#include "raw_warpper.h"

#include <algorithm>
#include <opencv2/core/utility.hpp>
#include <utility>
#include <vector>

namespace ksv {
namespace raw {

// Returns the element at index (n - 1) / 2 in sorted order, the lower median for even n (index 8
// of 18), and reorders arr in place. Each round puts a median-of-three pivot at low and the
// smallest of the three at low + 1, which stops the inner scans without bounds checks. It then
// keeps only the side holding the median index.
template <typename T>
T quick_select(T* arr, int n) {
  int low = 0, high = n - 1;
  const int median = (low + high) / 2;
  for (;;) {
    if (high <= low) return arr[median];
    if (high == low + 1) {
      if (arr[low] > arr[high]) std::swap(arr[low], arr[high]);
      return arr[median];
    }
    const int middle = (low + high) / 2;
    if (arr[middle] > arr[high]) std::swap(arr[middle], arr[high]);
    if (arr[low] > arr[high]) std::swap(arr[low], arr[high]);
    if (arr[middle] > arr[low]) std::swap(arr[middle], arr[low]);
    std::swap(arr[middle], arr[low + 1]);
    int ll = low + 1, hh = high;
    for (;;) {
      do ++ll;
      while (arr[low] > arr[ll]);
      do --hh;
      while (arr[hh] > arr[low]);
      if (hh < ll) break;
      std::swap(arr[ll], arr[hh]);
    }
    std::swap(arr[low], arr[hh]);
    if (hh <= median) low = ll;
    if (hh >= median) high = hh - 1;
  }
}

// A fixed network of 19 compare-exchanges that leaves the median of the nine values in p[4]; the
// other entries are left partly sorted, so the caller's array changes.
template <typename T>
T opt_med9(T* p) {
  auto sort2 = [](T& a, T& b) {
    if (a > b) std::swap(a, b);
  };
  sort2(p[1], p[2]);
  sort2(p[4], p[5]);
  sort2(p[7], p[8]);
  sort2(p[0], p[1]);
  sort2(p[3], p[4]);
  sort2(p[6], p[7]);
  sort2(p[1], p[2]);
  sort2(p[4], p[5]);
  sort2(p[7], p[8]);
  sort2(p[0], p[3]);
  sort2(p[5], p[8]);
  sort2(p[4], p[7]);
  sort2(p[3], p[6]);
  sort2(p[1], p[4]);
  sort2(p[2], p[5]);
  sort2(p[4], p[7]);
  sort2(p[4], p[2]);
  sort2(p[6], p[4]);
  sort2(p[4], p[2]);
  return p[4];
}

template short quick_select<short>(short*, int);
template unsigned short quick_select<unsigned short>(unsigned short*, int);
template short opt_med9<short>(short*);
template unsigned short opt_med9<unsigned short>(unsigned short*);

namespace {

// Bands for the read-only passes: each band is a whole number of 2 x 2 cell rows.
constexpr int kBands = 8;

// A sample is hot only when it exceeds factor times every one of the 24 others in its 5 x 5
// window, whatever their colour. With factor 2 and p = 1000, a single neighbour at 501 clears it,
// and the first neighbour that fails ends the test.
template <typename T>
bool isHot(const rawImageData<T>& m, int py, int px, double factor) {
  const double p = static_cast<double>(m.at(py, px));
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      if (dy == 0 && dx == 0) continue;
      if (factor * static_cast<double>(m.at(py + dy, px + dx)) > p) return false;
    }
  }
  return true;
}

// Median of the same-colour samples around (py, px), the sample itself included. Red and blue use
// the 3 x 3 grid at even offsets -2, 0, 2 (nine values, through opt_med9). Green adds the nine at
// odd offsets -1, 1, 3, whose offset sums are even and so keep the green parity, and takes the
// lower median of 18.
template <typename T>
T medianOf(const rawImageData<T>& m, int py, int px, bool green) {
  T values[32];
  int n = 0;
  for (int dy = -2; dy <= 2; dy += 2)
    for (int dx = -2; dx <= 2; dx += 2) values[n++] = m.at(py + dy, px + dx);
  if (!green) return opt_med9(values);
  for (int dy = -1; dy <= 3; dy += 2)
    for (int dx = -1; dx <= 3; dx += 2) values[n++] = m.at(py + dy, px + dx);
  return quick_select(values, n);
}

}  // namespace

// The removal is defined as one raster scan that reads what it already replaced. The test of
// every sample (24 comparisons) is the cost, and hot pixels are rare, so the tests run on row
// bands against the untouched mosaic, and the scan then replays in order, testing again only
// samples whose window holds a sample already changed: the result is exactly the scan's.
template <typename T>
void rawImageData<T>::removeBadPixels(int radius, double factor) {
  // With radius 1 the margin is 4, enough for the 5 x 5 test and for the green median's reach of 3
  // past a cell. Any other radius, or a frame under 9 samples on a side, leaves the mosaic
  // unchanged.
  const int margin = 2 * radius + 2;
  if (radius != 1 || height < 2 * margin + 1 || width < 2 * margin + 1) return;
  // Example: height 20 gives (20 - 8 + 1) / 2 = 6 cell rows at r = 4, 6, ..., 14, covering sample
  // rows 4 to 15.
  const int cellRows = (height - margin - margin + 1) / 2;  // r = margin, margin + 2, ... < height - margin
  std::vector<unsigned char> hot(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  std::vector<unsigned char> rowHasHot(static_cast<size_t>(cellRows), 0);
  const rawImageData<T>& view = *this;
  // Read-only pass: each k writes only rows r and r + 1 of hot and its own rowHasHot entry, so the
  // bands need no locking. The mosaic is not written until this pass ends.
  cv::parallel_for_(
      cv::Range(0, cellRows),
      [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
          const int r = margin + 2 * k;
          bool any = false;
          for (int y = r; y <= r + 1; ++y) {
            unsigned char* flags = hot.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
            for (int c = margin; c < width - margin; c += 2) {
              for (int x = c; x <= c + 1; ++x) {
                if (isHot(view, y, x, factor)) {
                  flags[x] = 1;
                  any = true;
                }
              }
            }
          }
          rowHasHot[static_cast<size_t>(k)] = any ? 1 : 0;
        }
      },
      kBands);

  // dirty marks samples whose 5 x 5 window holds a value the replay has already changed; only
  // those are tested again, against the current mosaic.
  std::vector<unsigned char> dirty(hot.size(), 0);
  std::vector<unsigned char> rowDirty(static_cast<size_t>(cellRows), 0);
  auto markChanged = [&](int py, int px) {
    for (int y = py - 2; y <= py + 2; ++y) {
      unsigned char* d = dirty.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
      for (int x = px - 2; x <= px + 2; ++x) d[x] = 1;
      // The y >= margin check is needed because integer division rounds toward zero, so y = margin
      // - 1 would also give k = 0.
      const int k = (y - margin) / 2;
      if (y >= margin && k < cellRows) rowDirty[static_cast<size_t>(k)] = 1;
    }
  };
  auto visit = [&](int py, int px, bool green) {
    const size_t i = static_cast<size_t>(py) * static_cast<size_t>(width) + static_cast<size_t>(px);
    // A clean sample reuses its verdict from the untouched mosaic, which equals a fresh test
    // because nothing in its window has changed.
    const bool bad = dirty[i] ? isHot(view, py, px, factor) : hot[i] != 0;
    if (!bad) return;
    // The median always comes from the current mosaic, so earlier replacements feed later ones
    // exactly as in a plain raster scan.
    const T median = medianOf(view, py, px, green);
    // An unchanged value marks nothing dirty, since no neighbour's test could come out
    // differently.
    if (median == at(py, px)) return;
    at(py, px) = median;
    markChanged(py, px);
  };
  for (int k = 0; k < cellRows; ++k) {
    // In a cell row with no hot sample from the first pass and nothing dirty, every visit would
    // return early, so skipping the row matches the scan.
    if (!rowHasHot[static_cast<size_t>(k)] && !rowDirty[static_cast<size_t>(k)]) continue;
    const int r = margin + 2 * k;
    for (int c = margin; c < width - margin; c += 2) {
      // The visiting order inside a cell (top-left, bottom-left, top-right, bottom-right) is part
      // of the defined scan; changing it changes which replaced values later tests see.
      visit(r, c, false);
      visit(r + 1, c, true);
      visit(r, c + 1, true);
      visit(r + 1, c + 1, false);
    }
  }
}

template struct rawImageData<short>;
template struct rawImageData<unsigned short>;

namespace {

void requireMosaic(const cv::Mat& m, const char* what) {
  if (m.dims != 2 || m.channels() != 1 || (m.depth() != CV_16U && m.depth() != CV_16S))
    CV_Error(cv::Error::StsUnsupportedFormat, std::string(what) + " must be a one-channel 16-bit mosaic");
}

void requireMap(const cv::Mat& map, int type, const char* what) {
  if (map.dims != 2 || map.type() != type)
    CV_Error(cv::Error::StsUnsupportedFormat, std::string(what) + " has the wrong type");
}

// Views the mosaic as unsigned short whatever its depth; removeBadPixels is the only caller that
// picks the signed view for CV_16S.
rawImageData<unsigned short> unsignedView(const cv::Mat& m) {
  return rawImageData<unsigned short>(m.cols, m.rows, static_cast<int>(m.step[0]), m.data);
}

// Creates dst as type at rows x cols when it does not already have that size; a dst of that size
// but another type is refused rather than written through the wrong element size.
void prepareDestination(cv::Mat& dst, int rows, int cols, int type) {
  if (dst.rows != rows || dst.cols != cols || dst.dims != 2) dst.create(rows, cols, type);
  if (dst.type() != type) CV_Error(cv::Error::StsUnmatchedFormats, "destination of the wrong type");
}

template <typename GetPoint>
void remapCells(const cv::Mat& src, cv::Mat& dst, int rows, int cols, GetPoint point) {
  requireMosaic(src, "the source");
  if (dst.empty()) dst.create(2 * rows, 2 * cols, CV_16UC1);
  if (dst.type() != CV_16UC1 || dst.rows < 2 * rows || dst.cols < 2 * cols)
    CV_Error(cv::Error::StsBadSize, "the destination is smaller than twice the map");
  const rawImageData<unsigned short> s = unsignedView(src);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const cv::Point2f p = point(i, j);
      const float xf = std::floor(p.x), yf = std::floor(p.y);
      // The negated test also skips NaN positions. Skipped cells keep whatever dst held, which is
      // uninitialised when dst was just created.
      if (!(xf >= 0.0f && yf >= 0.0f)) continue;
      // The +3 keeps the neighbouring cell X + 1 inside src: with width 100, xf = 48 passes (99 <
      // 100) and xf = 49 is skipped.
      if (!(2.0f * xf + 3.0f < static_cast<float>(s.width) &&
            2.0f * yf + 3.0f < static_cast<float>(s.height)))
        continue;
      const int X = static_cast<int>(xf), Y = static_cast<int>(yf);
      const float fx = p.x - xf, fy = p.y - yf;
      static const int kOrder[4][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}};
      for (const auto& o : kOrder) {
        const int dy = o[0], dx = o[1];
        dst.at<unsigned short>(2 * i + dy, 2 * j + dx) = s.sameColourBilinear(2 * Y + dy, 2 * X + dx, fx, fy);
      }
    }
  }
}

}  // namespace

void remap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map) {
  requireMap(map, CV_32FC2, "the map");
  remapCells(src, dst, map.rows, map.cols, [&](int i, int j) { return map.at<cv::Point2f>(i, j); });
}

void remap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mapX, const cv::Mat& mapY) {
  requireMap(mapX, CV_32FC1, "the x map");
  requireMap(mapY, CV_32FC1, "the y map");
  if (mapX.size() != mapY.size()) CV_Error(cv::Error::StsUnmatchedSizes, "the two maps differ in size");
  remapCells(src, dst, mapX.rows, mapX.cols,
             [&](int i, int j) { return cv::Point2f(mapX.at<float>(i, j), mapY.at<float>(i, j)); });
}

void remap2(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map) {
  requireMosaic(src, "the source");
  requireMap(map, CV_32FC2, "the map");
  // The map has one entry per output sample and is walked in 2 x 2 blocks, so odd sizes are
  // refused.
  if ((map.rows & 1) || (map.cols & 1)) CV_Error(cv::Error::BadImageSize, "image size should be even");
  if (dst.empty()) dst.create(map.rows, map.cols, CV_16UC1);
  if (dst.type() != CV_16UC1 || dst.rows < map.rows || dst.cols < map.cols)
    CV_Error(cv::Error::StsBadSize, "the destination is smaller than the map");
  const rawImageData<unsigned short> s = unsignedView(src);
  for (int i = 0; i < map.rows; i += 2) {
    const cv::Point2f* m0 = map.ptr<cv::Point2f>(i);
    const cv::Point2f* m1 = map.ptr<cv::Point2f>(i + 1);
    unsigned short* d0 = dst.ptr<unsigned short>(i);
    unsigned short* d1 = dst.ptr<unsigned short>(i + 1);
    for (int j = 0; j < map.cols; j += 2) {
      // The output is again a mosaic: R2 at each block's top-left, B2 at its bottom-right and GG2
      // at the two other sites.
      d0[j] = s.R2(m0[j].x, m0[j].y);
      d0[j + 1] = s.GG2(m0[j + 1].x, m0[j + 1].y);
      d1[j] = s.GG2(m1[j].x, m1[j].y);
      d1[j + 1] = s.B2(m1[j + 1].x, m1[j + 1].y);
    }
  }
}

void remap_raw2rgb(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, const cv::Rect_<int>& rect) {
  requireMosaic(src, "the source");
  requireMap(map, CV_32FC2, "the map");
  // Only the rectangle's size is used: the map is read from its top-left corner for rect.height
  // rows and rect.width columns.
  if (rect.width < 0 || rect.height < 0 || map.rows < rect.height || map.cols < rect.width)
    CV_Error(cv::Error::StsBadSize, "the map is smaller than the rectangle");
  prepareDestination(dst, rect.height, rect.width, CV_8UC3);
  const rawImageData<unsigned short> s = unsignedView(src);
  for (int y = 0; y < rect.height; ++y) {
    const cv::Point2f* m = map.ptr<cv::Point2f>(y);
    unsigned char* out = dst.ptr<unsigned char>(y);
    for (int x = 0; x < rect.width; ++x) {
      const cv::Point2f p = m[x];
      out[3 * x] = redBlueTo8(s.B2(p.x, p.y));
      out[3 * x + 1] = greenTo8(s.GG2(p.x, p.y));
      out[3 * x + 2] = redBlueTo8(s.R2(p.x, p.y));
    }
  }
}

void remap_raw2rgb_withScaledMap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map,
                                 const cv::Rect_<int>& rect) {
  requireMosaic(src, "the source");
  requireMap(map, CV_32FC2, "the map");
  if (rect.width <= 0 || rect.height <= 0) CV_Error(cv::Error::StsBadSize, "empty rectangle");
  prepareDestination(dst, rect.height, rect.width, CV_8UC3);
  // The map is sampled at frame coordinates times map size over rectangle size. A 960-column map
  // with a 1920-wide rectangle gives sx = 0.5, so x = 10 with rect.x = 0 reads the map at 5.
  const float sx = static_cast<float>(map.cols) / static_cast<float>(rect.width);
  const float sy = static_cast<float>(map.rows) / static_cast<float>(rect.height);
  const MAPData<cv::Point2f> lookup(map);
  const rawImageData<unsigned short> s = unsignedView(src);
  for (int y = 0; y < rect.height; ++y) {
    unsigned char* out = dst.ptr<unsigned char>(y);
    for (int x = 0; x < rect.width; ++x) {
      const cv::Point2f p = lookup(static_cast<float>(rect.x + x) * sx, static_cast<float>(rect.y + y) * sy);
      out[3 * x] = redBlueTo8(s.R2(p.x, p.y));
      out[3 * x + 1] = greenTo8(s.GG2(p.x, p.y));
      out[3 * x + 2] = redBlueTo8(s.B2(p.x, p.y));
    }
  }
}

void remap_withScaledMap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, const cv::Rect_<int>& rect) {
  requireMosaic(src, "the source");
  requireMap(map, CV_32FC2, "the map");
  // Aligning down to even values keeps the output on the mosaic's 2 x 2 phase: x = 5 and width = 7
  // become 4 and 6.
  const int x0 = rect.x & ~1, y0 = rect.y & ~1, w = rect.width & ~1, h = rect.height & ~1;
  if (w <= 0 || h <= 0) CV_Error(cv::Error::StsBadSize, "empty rectangle");
  prepareDestination(dst, h, w, CV_16UC1);
  const float sx = static_cast<float>(map.cols) / static_cast<float>(w);
  const float sy = static_cast<float>(map.rows) / static_cast<float>(h);
  const MAPData<cv::Point2f> lookup(map);
  const rawImageData<unsigned short> s = unsignedView(src);
  for (int b = 0; b < h; b += 2) {
    unsigned short* d0 = dst.ptr<unsigned short>(b);
    unsigned short* d1 = dst.ptr<unsigned short>(b + 1);
    const float y = static_cast<float>(y0 + b);
    for (int a = 0; a < w; a += 2) {
      const float x = static_cast<float>(x0 + a);
      // Each output site looks up its own map position, so the four samples of a block may come
      // from different places.
      const cv::Point2f p00 = lookup(x * sx, y * sy), p01 = lookup((x + 1) * sx, y * sy);
      const cv::Point2f p10 = lookup(x * sx, (y + 1) * sy), p11 = lookup((x + 1) * sx, (y + 1) * sy);
      d0[a] = s.R2(p00.x, p00.y);
      d0[a + 1] = s.GG2(p01.x, p01.y);
      d1[a] = s.GG2(p10.x, p10.y);
      d1[a + 1] = s.B2(p11.x, p11.y);
    }
  }
}

void raw2rgb(const cv::Mat& src, cv::Mat& dst, const cv::Mat& scale, const cv::Mat& matrix) {
  requireMosaic(src, "the source");
  const uvRawImageData<unsigned short> s(src.cols, src.rows, static_cast<int>(src.step[0]), src.data);
  // An empty scale selects the plain 8-bit output; a non-empty one selects CV_32FC3 output and
  // must come with the 3 x 3 matrix.
  const bool calibrated = !scale.empty() && scale.total() > 0;
  float sc[3] = {1, 1, 1}, mx[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (calibrated) {
    if (scale.total() < 3 || matrix.total() < 9 || scale.depth() != CV_32F || matrix.depth() != CV_32F ||
        !scale.isContinuous() || !matrix.isContinuous())
      CV_Error(cv::Error::StsBadArg, "the colour calibration needs 3 float scales and a 3 x 3 float matrix");
    std::copy(scale.ptr<float>(), scale.ptr<float>() + 3, sc);
    std::copy(matrix.ptr<float>(), matrix.ptr<float>() + 9, mx);
  }
  dst.create(src.rows, src.cols, calibrated ? CV_32FC3 : CV_8UC3);
  for (int y = 0; y < src.rows; ++y) {
    for (int x = 0; x < src.cols; ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      const unsigned short r = s.R(fx / 2.0f, fy / 2.0f);
      const unsigned short g = s.GG2(fx, fy);
      const unsigned short b = s.B(fx / 2.0f - 0.5f, fy / 2.0f - 0.5f);
      if (calibrated) {
        const float R = r, G = g, B = b;
        float* out = dst.ptr<float>(y) + 3 * x;
        // The matrix is row-major, with its first row forming red; each result is divided by its
        // channel's scale and stored blue first. With the identity matrix and unit scales, R 400,
        // G 500, B 600 is stored as (600, 500, 400).
        out[2] = (mx[0] * R + mx[1] * G + mx[2] * B) / sc[0];
        out[1] = (mx[3] * R + mx[4] * G + mx[5] * B) / sc[1];
        out[0] = (mx[6] * R + mx[7] * G + mx[8] * B) / sc[2];
      } else {
        unsigned char* out = dst.ptr<unsigned char>(y) + 3 * x;
        out[0] = redBlueTo8(b);
        out[1] = greenTo8(g);
        out[2] = redBlueTo8(r);
      }
    }
  }
}

void raw_alfaBlender(const cv::Mat& a, const cv::Mat& b, const cv::Mat& alphaA, const cv::Mat& alphaB,
                     cv::Mat& dst) {
  requireMosaic(a, "the first mosaic");
  requireMosaic(b, "the second mosaic");
  requireMap(alphaA, CV_8UC1, "the first weight map");
  requireMap(alphaB, CV_8UC1, "the second weight map");
  // The destination is never created here: it must already be a 16-bit mosaic at least twice the
  // weight map's size.
  if (dst.empty()) CV_Error(cv::Error::StsNullPtr, "the destination must exist");
  requireMosaic(dst, "the destination");
  const int rows = alphaA.rows, cols = alphaA.cols;
  for (const cv::Mat* m : {&a, &b, const_cast<const cv::Mat*>(&dst)})
    if (m->rows < 2 * rows || m->cols < 2 * cols)
      CV_Error(cv::Error::StsBadSize, "a mosaic is smaller than the weight map implies");
  if (alphaB.rows < rows || alphaB.cols < cols)
    CV_Error(cv::Error::StsBadSize, "the second weight map is too small");
  const rawImageData<unsigned short> sa = unsignedView(a), sb = unsignedView(b);
  rawImageData<unsigned short> d = unsignedView(dst);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      // One pair of 8-bit weights serves all four samples of the cell at (2i, 2j). With wa = 255
      // and wb = 0, a sample of 1000 becomes 255000 >> 8 = 996.
      const unsigned int wa = alphaA.at<unsigned char>(i, j), wb = alphaB.at<unsigned char>(i, j);
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const int y = 2 * i + dy, x = 2 * j + dx;
          // Weights that add up to more than 256 would push a bright sample past 65535; it is held
          // at white instead of wrapping round to a dark value.
          const unsigned int v = (wa * sa.at(y, x) + wb * sb.at(y, x)) >> 8;
          d.at(y, x) = static_cast<unsigned short>(std::min(v, 65535u));
        }
    }
  }
}

// Picks the element type by depth, so a CV_16S mosaic is compared as signed values in the hot test
// and the median; every other mosaic that passes requireMosaic is CV_16U.
void removeBadPixels(cv::Mat& mosaic, double factor) {
  requireMosaic(mosaic, "the mosaic");
  if (mosaic.depth() == CV_16S) {
    rawImageData<short>(mosaic.cols, mosaic.rows, static_cast<int>(mosaic.step[0]), mosaic.data)
        .removeBadPixels(1, factor);
  } else {
    unsignedView(mosaic).removeBadPixels(1, factor);
  }
}

}  // namespace raw
}  // namespace ksv
