// The grey picture the circle finder and the matcher queue for a picture handed to them.
#pragma once

#include <opencv2/core.hpp>

namespace ksv {

// An 8-bit grey copy of an 8-bit picture of 1 (copied), 3 (BGR) or 4 (BGRA) channels; an empty
// matrix for anything else, which the callers drop without a word.
cv::Mat greyPicture(const cv::Mat& picture);

}  // namespace ksv
