/*
 * Compresses RGB frames to JPEG through TurboJPEG. create makes the library handle, which the
 * encoder owns and gives up when moved from. encode checks the size, picks the chroma sampling,
 * lets the library fill its own buffer and copies that into a vector. Size and library failures
 * come back as errors with one common prefix.
 */
#include "video/jpeg_encoder.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace pelmor::video {
namespace {

base::Error encode_failed(std::string_view reason) {
  return base::Error(fmt::format("jpeg encode failed: {}", reason));
}

// TurboJPEG's own text for the last failure of `handle`.
std::string turbojpeg_text(tjhandle handle) {
  const char* text = tjGetErrorStr2(handle);
  return text != nullptr ? text : "unknown TurboJPEG error";
}

// TurboJPEG allocates this memory, so it is released with tjFree; the destructor does so on the
// failure path too.
struct TurboBuffer {
  unsigned char* data = nullptr;
  ~TurboBuffer() { tjFree(data); }
};

}  // namespace

base::Result<void> check_jpeg_dimensions(std::uint64_t width, std::uint64_t height) {
  // Passing this limit is also what lets encode cast both sides to int without loss.
  if (width > max_jpeg_dimension || height > max_jpeg_dimension) {
    return base::fail(encode_failed(
        fmt::format("picture of {}x{} pixels exceeds the JPEG limit of {} pixels a side", width,
                    height, max_jpeg_dimension)));
  }
  std::size_t pixels = 0;
  std::size_t bytes = 0;
  // At 65535x65535 the pixel count, 4,294,836,225, still fits 32 bits, but three bytes a pixel
  // make 12,884,508,675, so within the limit above only a 32-bit std::size_t can overflow.
  if (width > std::numeric_limits<std::size_t>::max() ||
      height > std::numeric_limits<std::size_t>::max() ||
      __builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                             &pixels) ||
      __builtin_mul_overflow(pixels, std::size_t{3}, &bytes)) {
    return base::fail(encode_failed(
        fmt::format("picture of {}x{} pixels is too large to hold in memory", width, height)));
  }
  return {};
}

struct JpegEncoder::Handle {
  tjhandle tj = nullptr;
  ~Handle() {
    if (tj != nullptr) {
      tjDestroy(tj);
    }
  }
};

base::Result<JpegEncoder> JpegEncoder::create() {
  auto handle = std::make_unique<Handle>();
  handle->tj = tjInitCompress();
  if (handle->tj == nullptr) {
    // There is no handle to ask, so null requests the library's general error text.
    return base::fail(encode_failed(turbojpeg_text(nullptr)));
  }
  return JpegEncoder(std::move(handle));
}

JpegEncoder::JpegEncoder(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defined here because destroying the unique_ptr needs Handle complete. A moved-from encoder holds
// no handle and must not encode.
JpegEncoder::JpegEncoder(JpegEncoder&&) noexcept = default;
JpegEncoder& JpegEncoder::operator=(JpegEncoder&&) noexcept = default;
JpegEncoder::~JpegEncoder() = default;

base::Result<std::vector<std::uint8_t>> JpegEncoder::encode(const Frame& frame,
                                                            std::uint8_t quality) {
  if (auto fits = check_jpeg_dimensions(frame.width(), frame.height()); !fits) {
    return base::fail(std::move(fits.error()));
  }
  // TurboJPEG takes qualities 1 to 100: 0 is encoded as 1 and anything above 100 as 100.
  const int q = std::clamp<int>(quality, 1, 100);
  // Chosen from the quality as given: 89 halves the chroma both ways, 90 keeps it whole.
  const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;

  // Left to TurboJPEG's own buffer, which grows as the image does instead of reserving the
  // worst case up front.
  TurboBuffer out;
  unsigned long size = 0;
  // The pitch of 0 means tightly packed rows, width * 3 bytes each. The library may move the
  // buffer as it grows, hence the addresses of data and size.
  if (tjCompress2(handle_->tj, frame.bytes().data(), static_cast<int>(frame.width()), 0,
                  static_cast<int>(frame.height()), TJPF_RGB, &out.data, &size, subsampling, q,
                  0) != 0) {
    return base::fail(encode_failed(turbojpeg_text(handle_->tj)));
  }
  return std::vector<std::uint8_t>(out.data, out.data + size);
}

base::Result<std::vector<std::uint8_t>> encode_jpeg(const Frame& frame, std::uint8_t quality) {
  // The compressor lasts for this one call; for a series of pictures, keep a JpegEncoder instead.
  auto encoder = JpegEncoder::create();
  if (!encoder) {
    return base::fail(std::move(encoder.error()));
  }
  return encoder->encode(frame, quality);
}

}  // namespace pelmor::video
