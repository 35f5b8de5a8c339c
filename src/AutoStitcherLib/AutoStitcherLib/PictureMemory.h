// Memory for whole pictures. Every 4 KiB page of a fresh buffer costs a trap into the kernel on its
// first touch, and under a hypervisor a costly one: filling a 16-Mpixel picture that way takes
// longer than decoding or blending it. Buffers of a huge page and more are therefore placed on
// transparent huge pages where the system offers them (a 2 MiB page takes one trap); smaller ones
// come from the usual heap.
#pragma once

#include <opencv2/core.hpp>

namespace ksv {

// Stateless and never destroyed; a Mat that holds its memory may outlive any caller.
cv::MatAllocator* pictureAllocator();

// An uninitialised rows x cols picture of the given type from pictureAllocator(); later create()
// calls on it use the same allocator.
cv::Mat newPicture(int rows, int cols, int type);

// Lets the heap keep what the program frees, up to 32 MiB per block and 512 MiB in all, for reuse
// instead of handing it back to the system: the per-frame buffers of the optical flow would
// otherwise be mapped afresh, page by page, for every video frame. Called once at start-up,
// before any worker thread exists.
void keepFreedMemory();

}  // namespace ksv
