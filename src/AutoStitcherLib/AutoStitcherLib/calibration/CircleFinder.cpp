/*
 * Forwards each call of the public finder to its CircleFinderImpl, which is made, with its worker
 * threads, in the constructor and owned through impl_. The header can then name the implementation
 * only by a forward declaration.
 */
#include "CircleFinder.h"

#include "CircleFinderImpl.h"

namespace ksv {

// If the implementation's constructor throws, for instance because a worker thread cannot start,
// the exception leaves this constructor and no finder exists.
CircleFinder::CircleFinder() : impl_(new CircleFinderImpl()) {}
// Defaulted here, where CircleFinderImpl is complete, because unique_ptr needs the full type to
// delete it; the implementation's destructor stops and joins the workers.
CircleFinder::~CircleFinder() = default;

void CircleFinder::setMask(const unsigned char* data, int width, int height) {
  impl_->setMask(data, width, height);
}
void CircleFinder::setMask(cv::Mat& mask) { impl_->setMask(mask); }
void CircleFinder::addImagePath(const std::string& path) { impl_->addImagePath(path); }
void CircleFinder::addImage(const cv::Mat& picture) { impl_->addImage(picture); }
void CircleFinder::addImage(const unsigned char* data, int width, int height, int format) {
  impl_->addImage(data, width, height, format);
}
void CircleFinder::addROI(float x, float y, float width, float height) { impl_->addROI(x, y, width, height); }
void CircleFinder::setRadius(int width, int height, int lensType, int lensVersion) {
  impl_->setRadius(width, height, lensType, lensVersion);
}
void CircleFinder::setRadius(float minRadius, float maxRadius) { impl_->setRadius(minRadius, maxRadius); }
void CircleFinder::setThreshold(int threshold) { impl_->setThreshold(threshold); }
void CircleFinder::setPhoneType(int phoneType) { impl_->setPhoneType(phoneType); }
void CircleFinder::setCirlceMode(CIRCLEMODE mode) { impl_->setCirlceMode(mode); }
void CircleFinder::setRandomSeed(std::uint32_t seed) { impl_->setRandomSeed(seed); }
int CircleFinder::getResult(std::vector<float>& x, std::vector<float>& y, std::vector<float>& r) {
  return impl_->getResult(x, y, r);
}
bool CircleFinder::lastResultFitted() const { return impl_->lastResultFitted(); }

}  // namespace ksv
