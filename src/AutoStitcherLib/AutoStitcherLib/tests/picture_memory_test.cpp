#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "PictureMemory.h"

namespace {

// A picture from the picture allocator must be laid out exactly as OpenCV lays out its own (the
// blender and the encoders walk rows by their step), hold every byte it claims, and be released
// through the same allocator by whichever copy lets go last.
struct Shape {
  const char* name;
  std::vector<int> sizes;
  int type;
};

TEST(PictureMemoryTest, LayoutMatchesOpenCvAndEveryByteIsUsable) {
  const Shape shapes[] = {
      {"one pixel", {1, 1}, CV_8UC3},
      {"odd row of colour", {7, 13}, CV_8UC3},
      {"float map", {256, 512}, CV_32FC2},
      {"just under a huge page", {1, 2 * 1024 * 1024 - 1}, CV_8UC1},
      {"camera picture", {2880, 5760}, CV_8UC3},
      {"three dimensions", {3, 700, 1100}, CV_16UC3},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    cv::Mat ours;
    ours.allocator = ksv::pictureAllocator();
    ours.create(static_cast<int>(s.sizes.size()), s.sizes.data(), s.type);
    const cv::Mat standard(static_cast<int>(s.sizes.size()), s.sizes.data(), s.type);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.u->currAllocator, ksv::pictureAllocator());
    EXPECT_TRUE(ours.isContinuous());
    for (int i = 0; i < ours.dims; ++i) EXPECT_EQ(ours.step[i], standard.step[i]) << "dimension " << i;
    ASSERT_EQ(ours.u->size, ours.total() * ours.elemSize());
    // A pattern over every byte, then read back through a copy that outlives the original.
    uint8_t* bytes = ours.data;
    const size_t n = ours.total() * ours.elemSize();
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    cv::Mat kept = ours;
    ours.release();
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) wrong += kept.data[i] != static_cast<uint8_t>(i * 131 + 7);
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(PictureMemoryTest, NewPictureKeepsItsAllocatorAndWrapsCallerDataUntouched) {
  cv::Mat picture = ksv::newPicture(480, 640, CV_8UC3);
  ASSERT_EQ(picture.rows, 480);
  ASSERT_EQ(picture.cols, 640);
  ASSERT_EQ(picture.type(), CV_8UC3);
  EXPECT_EQ(picture.u->currAllocator, ksv::pictureAllocator());
  // A resize through create() stays with the same allocator.
  picture.create(2000, 3000, CV_32FC1);
  EXPECT_EQ(picture.u->currAllocator, ksv::pictureAllocator());
  picture.setTo(cv::Scalar(0.25));
  EXPECT_EQ(cv::countNonZero(picture != 0.25f), 0);

  // Caller-owned rows with padding: wrapped, never freed, the caller's step kept.
  std::vector<uint8_t> rows(10 * 40, 9);
  const int sizes[] = {10, 30};
  size_t steps[] = {40, 1};
  cv::UMatData* u = ksv::pictureAllocator()->allocate(2, sizes, CV_8UC1, rows.data(), steps, cv::ACCESS_RW,
                                                      cv::USAGE_DEFAULT);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->data, rows.data());
  EXPECT_EQ(steps[0], 40u);
  EXPECT_EQ(u->size, 400u);
  EXPECT_TRUE(u->flags & cv::UMatData::USER_ALLOCATED);
  ksv::pictureAllocator()->deallocate(u);
  EXPECT_EQ(rows[399], 9);
}

}  // namespace
