#include "BlendKernel.h"

// One work item per output pixel. The global range is rounded up to whole 16 x 16 groups, so items
// beyond the destination image return at once.
//
// Arguments: source image, destination image, left and right maps (x, y float pairs per output
// pixel, in source pixels), the parameter block (seam band columns, map row width in floats, twice
// the output height), 1 / source width, 1 / source height, blender type.
//
// A map entry is sampled at its integer position through a normalised, clamped, linearly filtered
// sampler. An entry outside the source has no colour: in a seam band the other lens takes over,
// elsewhere the pixel is opaque black.
const char BLEND_KERNEL_STRING[] = R"CLC(
__constant sampler_t blendSampler = CLK_NORMALIZED_COORDS_TRUE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_LINEAR;

typedef struct {
  float4 colour;
  int found;
} Sample;

Sample sampleEntry(read_only image2d_t imgSrc, __global const float* map, int index, float fwidthFactor,
                   float fheightFactor) {
  Sample s;
  const float mx = map[index];
  const float my = map[index + 1];
  const int2 size = get_image_dim(imgSrc);
  s.found = mx >= 0.0f && my >= 0.0f && mx < (float)size.x && my < (float)size.y;
  s.colour = (float4)(0.0f, 0.0f, 0.0f, 1.0f);
  if (s.found) {
    const int u = (int)mx;
    const int v = (int)my;
    s.colour = read_imagef(imgSrc, blendSampler, (float2)((float)u * fwidthFactor, (float)v * fheightFactor));
  }
  return s;
}

float4 crossFade(Sample left, Sample right, float ratio) {
  if (left.found && right.found) {
    float4 c = right.colour * ratio + left.colour * (1.0f - ratio);
    c.w = left.colour.w + right.colour.w;
    return c;
  }
  if (left.found) return left.colour;
  if (right.found) return right.colour;
  return (float4)(0.0f, 0.0f, 0.0f, 1.0f);
}

__kernel void opencl_blend(read_only image2d_t imgSrc, write_only image2d_t imgDst,
                           __global const float* fLeftMapBuffer, __global const float* fRightMapBuffer,
                           __global const int* _params, float fwidthFactor, float fheightFactor, int type) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int2 dstSize = get_image_dim(imgDst);
  if (x >= dstSize.x || y >= dstSize.y) return;

  const int blendr_start1 = _params[0];
  const int blendr_end1 = _params[1];
  const int blendr_start2 = _params[2];
  const int blendr_end2 = _params[3];
  const int map_width_step = _params[4];
  const int index = y * map_width_step + 2 * x;
  float4 colour;

  if (type == 1 || type == 3) {
    const int bandWidth = blendr_end1 - blendr_start1;
    if (x < blendr_start1 || x > blendr_end2) {
      colour = crossFade(sampleEntry(imgSrc, fLeftMapBuffer, index, fwidthFactor, fheightFactor),
                         (Sample){(float4)(0.0f), 0}, 0.0f);
    } else if (x > blendr_end1 && x < blendr_start2) {
      colour = crossFade((Sample){(float4)(0.0f), 0},
                         sampleEntry(imgSrc, fRightMapBuffer, index, fwidthFactor, fheightFactor), 1.0f);
    } else {
      const int start = x <= blendr_end1 ? blendr_start1 : blendr_start2;
      float ratio = bandWidth > 0 ? (float)(x - start) / (float)bandWidth : 0.0f;
      if (x > blendr_end1) ratio = 1.0f - ratio;
      colour = crossFade(sampleEntry(imgSrc, fLeftMapBuffer, index, fwidthFactor, fheightFactor),
                         sampleEntry(imgSrc, fRightMapBuffer, index, fwidthFactor, fheightFactor), ratio);
    }
  } else {
    const Sample s = sampleEntry(imgSrc, fLeftMapBuffer, index, fwidthFactor, fheightFactor);
    colour = s.found ? s.colour : (float4)(0.0f, 0.0f, 0.0f, 1.0f);
  }
  write_imagef(imgDst, (int2)(x, y), colour);
}
)CLC";
