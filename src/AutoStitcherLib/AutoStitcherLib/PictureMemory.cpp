#include "PictureMemory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace ksv {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// The standard allocator's bookkeeping (rows laid out without padding, a caller's own data
// wrapped as it is), with the storage above.
class PictureAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step) {
        if (data0 && step[i] != cv::Mat::AUTO_STEP) {
          CV_Assert(total <= step[i]);
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<size_t>(sizes[i]);
    }
    void* data = data0 ? data0 : storage(total);
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = static_cast<uchar*>(data);
    u->size = total;
    if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) std::free(u->origdata);
    delete u;
  }

 private:
  static void* storage(size_t bytes) {
    void* p = nullptr;
    if (bytes >= kHugePage) {
      const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      if (rounded < bytes || posix_memalign(&p, kHugePage, rounded) != 0) throw std::bad_alloc();
      // Only advice: without transparent huge pages the buffer works as it is.
      madvise(p, rounded, MADV_HUGEPAGE);
      return p;
    }
    // Aligned as OpenCV aligns its own buffers.
    if (posix_memalign(&p, 64, bytes ? bytes : 1) != 0) throw std::bad_alloc();
    return p;
  }
};

}  // namespace

cv::MatAllocator* pictureAllocator() {
  static PictureAllocator* const allocator = new PictureAllocator;
  return allocator;
}

void keepFreedMemory() {
  // The largest block size the heap may serve itself; larger ones (whole camera pictures) stay
  // separate mappings, which pictureAllocator() puts on huge pages.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

cv::Mat newPicture(int rows, int cols, int type) {
  cv::Mat m;
  m.allocator = pictureAllocator();
  m.create(rows, cols, type);
  return m;
}

}  // namespace ksv
