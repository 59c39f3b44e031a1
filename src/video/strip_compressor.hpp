#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.hpp"

namespace pelmor::video {

// The largest width or height libjpeg codes.
inline constexpr std::size_t max_coded_dimension = 65500;

// How a picture is coded: the settings the plain TurboJPEG encode uses (quality 1 to 100,
// chroma 4:2:0 below 90 and 4:4:4 from 90, the fast integer DCT below 96 and the accurate
// one from 96, the standard Huffman tables), plus a restart marker every
// `restart_interval` MCUs (0: none).
struct CodingSettings {
  int quality = 90;
  bool subsample_420 = false;
  unsigned restart_interval = 0;

  // What an 8-bit quality asks for: 0 is coded as 1 and above 100 as 100.
  static CodingSettings for_quality(std::uint8_t quality, unsigned restart_interval);
  [[nodiscard]] std::size_t mcu_size() const { return subsample_420 ? 16 : 8; }
  friend bool operator==(const CodingSettings&, const CodingSettings&) = default;
};

// A libjpeg compressor kept for many images: compresses an RGB image, `width` x `height`
// pixels held in rows of width x 3 bytes, into one complete JPEG/JFIF image. Its coding
// parameters (quantisation and Huffman tables, sampling) are set up again only when the
// settings change.
class StripCompressor {
 public:
  // Whether an image carries its quantisation and Huffman tables (DQT and DHT segments); an
  // image without them is complete but for those, which is all a caller that keeps only its
  // scan needs.
  enum class Tables : std::uint8_t { written, left_out };

  static base::Result<StripCompressor> create();

  StripCompressor(StripCompressor&&) noexcept;
  StripCompressor& operator=(StripCompressor&&) noexcept;
  ~StripCompressor();

  // The image's bytes, valid until the next call; or "jpeg encode failed: ..." with libjpeg's
  // message.
  base::Result<std::span<const std::uint8_t>> compress(std::span<const std::uint8_t> rgb,
                                                       std::size_t width, std::size_t height,
                                                       const CodingSettings& settings,
                                                       Tables tables = Tables::written);

  // Bytes held between calls (the output buffer; libjpeg frees its per-image memory when an
  // image is done).
  [[nodiscard]] std::size_t retained_bytes() const;

 private:
  struct Handle;
  explicit StripCompressor(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace pelmor::video
