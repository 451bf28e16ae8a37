// The imaging layer under image decoding: encoded image bytes (PNG, JPEG, GIF or WebP) to
// frames of 8-bit premultiplied RGBA, rows top to bottom without gaps, resampled to a requested
// size. Frames are addressed by index from 0; PNG and JPEG hold one frame, GIF and animated
// WebP may hold several, each delivered as stored (its own rectangle, not composited over the
// frames before it). A JPEG's frame is turned as its EXIF orientation says; CMYK JPEGs (Adobe's
// inverted values) become RGB. Every frame's area is bounded before its pixels are decoded. Every
// call opens the bytes anew and shares nothing, so calls from several threads need no lock.
//
// Failures raise std::runtime_error with the layer's own texts:
//   "WIC: cannot wrap image bytes"            the buffer is 4 GiB or more
//   "WIC: unsupported or corrupt image data"  no decoder reads the bytes' header
//   "WIC: no such frame"                      the frame index does not exist
//   "WIC: scale failed"                       the frame cannot be resampled to the size asked
//   "WIC: pixel conversion failed"            the pixel data cannot be decoded or converted, or
//                                             ends before the image does
// and, for a frame of more pixels than the layer decodes,
//   "image of W x H pixels is larger than the server decodes (N pixels at most)"
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quon {

// The number of frames; 0 when the decoder cannot tell. Errors of opening still raise.
int32_t image_frame_count(const uint8_t* bytes, size_t size);

// Raises the too-large error above for a frame of width x height.
void check_decodable_area(int32_t width, int32_t height);

// The frame's own width and height (a JPEG's as its EXIF orientation shows it).
void image_frame_size(const uint8_t* bytes, size_t size, int32_t index, int32_t& width,
                      int32_t& height);

// The frame as premultiplied RGBA at width x height. A width or height of 0 or less asks for
// the frame's own size, which is then stored into both. Resampling, when the size changes, is
// separable per axis: area averaging where an axis shrinks, linear interpolation between pixel
// centres where it grows, on premultiplied values.
std::vector<uint8_t> image_frame_rgba(const uint8_t* bytes, size_t size, int32_t index,
                                      int32_t& width, int32_t& height);

// The resampling of image_frame_rgba on its own: premultiplied RGBA of src_w x src_h to
// dst_w x dst_h (all positive).
std::vector<uint8_t> resample_rgba(const uint8_t* rgba, int32_t src_w, int32_t src_h,
                                   int32_t dst_w, int32_t dst_h);

}  // namespace quon
