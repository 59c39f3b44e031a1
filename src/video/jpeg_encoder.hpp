#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "video/frame.hpp"

namespace pelmor::video {

// The largest width or height a JPEG image can have.
inline constexpr std::uint64_t max_jpeg_dimension = 65535;

// Refuses, as "jpeg encode failed: ...", a picture wider or taller than JPEG allows or whose
// byte size does not fit in memory's address range.
base::Result<void> check_jpeg_dimensions(std::uint64_t width, std::uint64_t height);

// A TurboJPEG compressor that codes every picture whole. Baseline JFIF; chroma 4:2:0 below
// quality 90, 4:4:4 from 90. The reference for the pump's ChangeAwareJpegEncoder.
class JpegEncoder {
 public:
  static base::Result<JpegEncoder> create();

  JpegEncoder(JpegEncoder&&) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) noexcept;
  ~JpegEncoder();

  // One complete JPEG image of `frame`, or "jpeg encode failed: ..." with the reason.
  base::Result<std::vector<std::uint8_t>> encode(const Frame& frame, std::uint8_t quality);

 private:
  struct Handle;
  explicit JpegEncoder(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// encode with a compressor of its own.
base::Result<std::vector<std::uint8_t>> encode_jpeg(const Frame& frame, std::uint8_t quality);

}  // namespace pelmor::video
