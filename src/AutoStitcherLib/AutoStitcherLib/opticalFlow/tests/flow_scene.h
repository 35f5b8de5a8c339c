// Strip pairs with an exactly known displacement for the flow tests: the texture is a sum of
// sinusoids, so a shifted copy is computed, not resampled.
#pragma once

#include <cmath>
#include <opencv2/core.hpp>
#include <random>

namespace ksv {
namespace test {

class WaveTexture {
 public:
  explicit WaveTexture(unsigned seed, float minWavelength = 10.0f, float maxWavelength = 40.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> wavelength(minWavelength, maxWavelength);
    std::uniform_real_distribution<float> turn(0.0f, 6.2831853f);
    for (int i = 0; i < 12; ++i) {
      Wave& w = waves_[i];
      const float a = 0.5235988f * static_cast<float>(i) + 0.4f * turn(rng) / 6.2831853f;
      const float l = wavelength(rng);
      w.u = std::cos(a) / l;
      w.v = std::sin(a) / l;
      for (float& p : w.phase) p = turn(rng);
    }
  }

  // Pixel (x, y) shows the texture at (x + shiftX, y + shiftY); channels 3 holds alpha 255 when four.
  cv::Mat render(int rows, int cols, float shiftX, float shiftY, int channels = 3) const {
    cv::Mat image(rows, cols, CV_8UC(channels));
    for (int y = 0; y < rows; ++y) {
      uchar* p = image.ptr<uchar>(y);
      for (int x = 0; x < cols; ++x) {
        for (int c = 0; c < 3; ++c) {
          float v = 128.0f;
          for (const Wave& w : waves_) {
            v += 11.0f * std::sin(6.2831853f * (w.u * (x + shiftX) + w.v * (y + shiftY)) + w.phase[c]);
          }
          p[x * channels + c] = cv::saturate_cast<uchar>(v);
        }
        if (channels == 4) p[x * channels + 3] = 255;
      }
    }
    return image;
  }

 private:
  struct Wave {
    float u, v, phase[3];
  };
  // Evenly spread orientations, so that no region of the texture is close to one-dimensional (where
  // the flow along the stripes would be undetermined).
  Wave waves_[12];
};

}  // namespace test
}  // namespace ksv
