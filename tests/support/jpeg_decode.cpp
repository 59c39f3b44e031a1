/*
 * Reads a JPEG's header for size and subsampling, then decodes its pixels into tightly packed RGB.
 */
#include "support/jpeg_decode.hpp"

#include <turbojpeg.h>

namespace pelmor::testing {

DecodedJpeg decode_jpeg(std::span<const std::uint8_t> jpeg) {
  DecodedJpeg out;
  tjhandle tj = tjInitDecompress();
  int colourspace = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &out.width, &out.height, &out.subsampling,
                          &colourspace) == 0) {
    // Three bytes per pixel: 320x240 takes 230400. The pitch of 0 below means rows without
    // padding, which matches this size.
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height,
                      TJPF_RGB, 0) != 0) {
      out.rgb.clear();
    }
  }
  tjDestroy(tj);
  return out;
}

}  // namespace pelmor::testing
