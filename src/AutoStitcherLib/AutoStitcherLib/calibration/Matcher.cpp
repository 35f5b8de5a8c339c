/*
 * Forwards each call to the MatcherImpl it owns, which holds the worker threads, the view tables,
 * the pools of matched pairs and the offset text.
 */
#include "Matcher.h"

#include "MatcherImpl.h"

namespace ksv {

// Construction throws if a worker thread of the implementation cannot start.
Matcher::Matcher() : impl_(new MatcherImpl()) {}
// Destroying the implementation stops its workers, which finish any queued pictures first, and
// joins them.
Matcher::~Matcher() = default;

void Matcher::setType(int lensType, int lensVersion) { impl_->setType(lensType, lensVersion); }
void Matcher::setFeatureType(int type) { impl_->setFeatureType(type); }
void Matcher::init(std::vector<float>& centreX, std::vector<float>& centreY, std::vector<float>& radius,
                   int srcWidth, int srcHeight, ProgressFn progress) {
  impl_->init(centreX, centreY, radius, srcWidth, srcHeight, std::move(progress));
}
void Matcher::init(const std::string& offset, ProgressFn progress) {
  impl_->init(offset, std::move(progress));
}
void Matcher::addImagePath(const std::string& path) { impl_->addImagePath(path); }
void Matcher::addImage(const cv::Mat& picture) { impl_->addImage(picture); }
void Matcher::addImage(const unsigned char* data, int width, int height, int format) {
  impl_->addImage(data, width, height, format);
}
int Matcher::getOffset(std::string& offset) { return impl_->getOffset(offset); }
void Matcher::getEuler(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                       std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw) {
  impl_->getEuler(cx, cy, radius, roll, pitch, yaw);
}
void Matcher::clearMatchPoints() { impl_->clearMatchPoints(); }

}  // namespace ksv
