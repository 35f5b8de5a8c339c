// The novel-view generator over many pictures: the heap a picture pair leaves behind must not add
// up (a long video prepares one pair per seam and frame).
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <string>

#include "NovelView.h"
#include "flow_scene.h"

namespace {

size_t heapInUse() { return mallinfo2().uordblks; }

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Sanitizer builds replace the allocator, whose figures mallinfo does not see; the thread count
// still holds there.
TEST(NovelViewGenerator, ManyPicturesKeepTheHeapAndTheThreadsFlat) {
  const ksv::test::WaveTexture texture(5);
  const cv::Mat left = texture.render(48, 32, 0, 0, 4);
  const cv::Mat right = texture.render(48, 32, 2, 0, 4);
  auto prepareOnce = [&] {
    surround360::optical_flow::NovelViewGeneratorAsymmetricFlow generator("pixflow_low");
    generator.prepare(left, right);
  };
  for (int i = 0; i < 20; ++i) prepareOnce();
  const size_t heap = heapInUse();
  const int threads = threadCount();
  constexpr int kPictures = 400;
  for (int i = 0; i < kPictures; ++i) prepareOnce();
  const long long grown = static_cast<long long>(heapInUse()) - static_cast<long long>(heap);
  std::printf("heap after %d more pictures: %+lld bytes (%.1f per picture), threads %d -> %d\n", kPictures,
              grown, double(grown) / kPictures, threads, threadCount());
  EXPECT_LT(grown, 100 * 1024);
  EXPECT_EQ(threads, threadCount());
}

}  // namespace
