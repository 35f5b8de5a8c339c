#ifndef KSV_TRANSFORM_H
#define KSV_TRANSFORM_H

namespace ksv {

// Coordinate form of a remap table: pixel coordinates of the picture it points into, or those
// coordinates divided by (width - 1) and (height - 1) so that 0 and 1 are the first and last pixel.
enum MAPTYPE {
  MAPTYPE_PIXEL = 0,
  MAPTYPE_NORMALIZED = 1,
};

// Rotation matrices are 9 floats, row-major, applied to column vectors. Images are interleaved,
// rows packed back to back. Every sampler treats its image as periodic in both directions (the
// column after the last is column 0), so a panorama's seam blends across the wrap.
//
// Arrays returned by the allocating forms are zero-filled, owned by the caller and freed with
// delete[].
class Transform {
 public:
  Transform();
  ~Transform();

  // m <- m * R(angle), angle in degrees.
  static void rotRoll(float angle, float* m);
  static void rotPitch(float angle, float* m);
  static void rotYaw(float angle, float* m);
  // a <- a * b
  static void mul(float* a, const float* b);

  // Wrap-around bilinear sample at (x, y) into out[0 .. channels - 1]. A non-finite coordinate
  // samples as 0.
  static void slerpFloat(const float* image, float x, float y, float* out, int width, int height,
                         int channels);

  static void slerpColor(const unsigned char* image, float x, float y, float* out, int width, int height,
                         int channels);
  // Reads min(pixelChannels, wantedChannels) channels of pixels that are pixelChannels wide.
  static void slerpColor(const unsigned char* image, float x, float y, float* out, int width, int height,
                         int pixelChannels, int wantedChannels);
  static void slerpColor(const unsigned char* image, float x, float y, unsigned char* out, int width,
                         int height, int pixelChannels, int wantedChannels);

  // Table-driven: samples the table at (x, y), then the image at the position found there.
  static void slerpColor(const unsigned char* image, const float* table, float x, float y, float* out,
                         int imageWidth, int imageHeight, int tableWidth, int tableHeight, int channels,
                         MAPTYPE type);
  static void slerpColor(const unsigned char* image, const float* table, float x, float y, float* out,
                         int imageWidth, int imageHeight, int tableWidth, int tableHeight, int pixelChannels,
                         int wantedChannels, MAPTYPE type);
  static void slerpColor(const unsigned char* image, const float* table, float x, float y, unsigned char* out,
                         int imageWidth, int imageHeight, int tableWidth, int tableHeight, int pixelChannels,
                         int wantedChannels, MAPTYPE type);

  // out = second after first, over first's width x height grid. first holds pixel coordinates of
  // second's grid; the result keeps second's coordinate form. The type is not read.
  static void mapMerge(const float* first, const float* second, float* out, int width, int height,
                       int secondWidth, int secondHeight, MAPTYPE type);
  static float* mapMerge(const float* first, const float* second, int width, int height, int secondWidth,
                         int secondHeight, MAPTYPE type);

  // One-channel float image sampled through a width x height table of pixel coordinates.
  static void getFloat(const float* image, float* out, const float* table, int imageWidth, int imageHeight,
                       int width, int height);
  static float* getFloat(const float* image, const float* table, int imageWidth, int imageHeight, int width,
                         int height);

  // Parallel remap on six row bands. The one-count forms clear the destination first; the two-count
  // forms write min(sourceChannels, destChannels) bytes per pixel and keep the rest.
  static void getImage(const unsigned char* source, unsigned char* destination, const float* table,
                       int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, int channels,
                       MAPTYPE type);
  static unsigned char* getImage(const unsigned char* source, const float* table, int sourceWidth,
                                 int sourceHeight, int outputWidth, int outputHeight, int channels,
                                 MAPTYPE type);
  static void getImage(const unsigned char* source, unsigned char* destination, const float* table,
                       int sourceWidth, int sourceHeight, int outputWidth, int outputHeight,
                       int sourceChannels, int destChannels, MAPTYPE type);
  static unsigned char* getImage(const unsigned char* source, const float* table, int sourceWidth,
                                 int sourceHeight, int outputWidth, int outputHeight, int sourceChannels,
                                 int destChannels, MAPTYPE type);
};

}  // namespace ksv

#endif  // KSV_TRANSFORM_H
