/*
 * Facade that chooses the blender at construction, the colour one for type 0 and the Bayer one for
 * any other type, and forwards each call to it. Every forwarder checks impl first. A moved-from
 * blender, whose impl the defaulted move leaves null, therefore does nothing and returns empty
 * matrices.
 */
#include "SeamlessBlender.h"

#include "RawSeamlessBlenderImpl.h"
#include "SeamlessBlenderImpl.h"

namespace ksv {

SeamlessBlender::SeamlessBlender(int type) {
  if (type == 0)
    impl = std::make_unique<SeamlessBlenderImpl>();
  else
    impl = std::make_unique<raw::SeamlessBlenderImpl>();
}

SeamlessBlender::~SeamlessBlender() = default;
SeamlessBlender::SeamlessBlender(SeamlessBlender&&) noexcept = default;
SeamlessBlender& SeamlessBlender::operator=(SeamlessBlender&&) noexcept = default;

void SeamlessBlender::init(const std::string& offset, int srcWidth, int srcHeight, int outWidth,
                           int outHeight) {
  // The map type is always MAPTYPE_NORMALIZED here, and the implementations accept it without
  // reading it.
  if (impl) impl->init(offset, srcWidth, srcHeight, outWidth, outHeight, MAPTYPE_NORMALIZED);
}

bool SeamlessBlender::offsetUsable(const std::string& offset, std::string* why) {
  // Answered by the colour implementation's static check, so it works even on a moved-from
  // blender.
  return SeamlessBlenderImpl::offsetUsable(offset, why);
}

void SeamlessBlender::setMapSize(int width, int height) {
  if (impl) impl->setMapSize(width, height);
}

void SeamlessBlender::setImage(const cv::Mat& picture) {
  if (impl) impl->setImage(picture);
}

void SeamlessBlender::setFrame(const cv::Mat& frame) {
  if (impl) impl->setFrame(frame);
}

void SeamlessBlender::setRotation(const cv::Mat& rotation) {
  if (impl) impl->setRotation(rotation);
}

void SeamlessBlender::setBlendAngle(float angle) {
  if (impl) impl->setBlendAngle(angle);
}

void SeamlessBlender::resetFrame() {
  if (impl) impl->resetFrame();
}

cv::Mat SeamlessBlender::blendImage(const cv::Mat& picture) {
  return impl ? impl->blendImage(picture) : cv::Mat();
}

cv::Mat SeamlessBlender::blendFrame(const cv::Mat& frame) {
  return impl ? impl->blendFrame(frame) : cv::Mat();
}

cv::Mat SeamlessBlender::getLeftMap() { return impl ? impl->getLeftMap() : cv::Mat(); }
cv::Mat SeamlessBlender::getRightMap() { return impl ? impl->getRightMap() : cv::Mat(); }
cv::Mat SeamlessBlender::getLeftAlpha() { return impl ? impl->getLeftAlpha() : cv::Mat(); }

}  // namespace ksv
