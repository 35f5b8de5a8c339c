// OpenCL C source of the kernel "opencl_blend", compiled at run time.
#pragma once

extern const char BLEND_KERNEL_STRING[];
