#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "video/damage.hpp"
#include "video/frame.hpp"
#include "video/shared_codings.hpp"
#include "video/strip_compressor.hpp"

namespace pelmor::video {

// A JPEG encoder for a sequence of pictures of one size that pays for what changed since its
// previous picture. The image carries a restart marker every few MCUs, which makes the coded
// bytes of each restart interval independent of the others: an interval whose pixels did not
// change keeps its bytes from the previous image, and only the changed intervals are coded
// anew, by libjpeg, as one strip image of just their pixels. Change is found by a 64-bit
// fingerprint of every MCU's pixels, or, given where the picture may have changed, of the MCUs
// there only. Each interval also keeps its last few earlier codings:
// the sweep bar and the low digits of the timecode come back to the same pixels within a few
// pictures, and an interval whose pixels match an earlier coding takes its bytes again.
//
// The output is baseline JPEG/JFIF with the plain encoder's settings (see CodingSettings): the
// same quantised coefficients as the plain encode of the same picture, plus the restart
// markers. One encoder per pump.
class ChangeAwareJpegEncoder {
 public:
  struct Options {
    // Width of a restart interval in pixels, a multiple of 16 (the MCU is 8 pixels wide at
    // 4:4:4, 16 at 4:2:0); 0 chooses 64 at 4:4:4 and 32 at 4:2:0. Narrower intervals code
    // fewer unchanged pixels anew but add a marker each (about 5 bytes with the DC values
    // coded whole).
    std::size_t interval_pixels = 0;
    // The widest strip libjpeg codes at once; more changed intervals take several strips.
    std::size_t strip_pixels = 2048;
    // Whether intervals keep earlier codings for pixels that come back.
    bool keep_earlier = true;
    // Whether codings are shared with the other encoders of this size and coding that share
    // theirs (SharedCodings): an interval coming to hold pixels one of them coded takes its
    // bytes instead of coding them again.
    bool share_codings = false;
    // Bytes kept free in front of the image (see image_with_room), for a frame header that
    // then goes out with the image without copying it.
    std::size_t room_in_front = 0;
  };

  static base::Result<ChangeAwareJpegEncoder> create();
  static base::Result<ChangeAwareJpegEncoder> create(Options options);

  // One complete JPEG image of `frame`, valid until the next call, or "jpeg encode failed:
  // ..." with the reason. Quality 0 is coded as 1 and above 100 as 100; chroma 4:2:0 below 90,
  // 4:4:4 from 90. A new size or quality starts afresh.
  base::Result<std::span<const std::uint8_t>> encode(const Frame& frame, std::uint8_t quality);
  // The same image, when every pixel in which `frame` differs from the picture this encoder
  // coded last lies in `damage`: only the MCUs that meet a damage rectangle are looked at.
  // A new size or quality, or a first picture, looks at every MCU whatever the damage says.
  base::Result<std::span<const std::uint8_t>> encode(const Frame& frame, std::uint8_t quality,
                                                     const Damage& damage);

  // The image of the last successful encode with Options::room_in_front bytes in front of it,
  // which the caller may overwrite; valid, like the image, until the next call.
  [[nodiscard]] std::span<std::uint8_t> image_with_room() { return jpeg_; }

  // Intervals of the last image and how many of them were coded anew.
  [[nodiscard]] std::size_t intervals() const { return segments_.size(); }
  [[nodiscard]] std::size_t recoded_intervals() const { return recoded_; }
  // Bytes this encoder keeps between pictures.
  [[nodiscard]] std::size_t retained_bytes() const;

 private:
  struct Segment {
    std::size_t begin;
    std::size_t size;
  };
  // An earlier coding of one interval and the fingerprint of its pixels; none while empty
  // (every interval codes to at least one byte).
  struct Earlier {
    std::uint64_t fingerprint = 0;
    std::vector<std::uint8_t> bytes;
  };
  static constexpr std::size_t earlier_per_interval = 3;
  // The codings an interval keeps: its current one, in a buffer of its own once the interval
  // has changed since its first picture (before that, empty: the bytes are only in the image),
  // and its earlier ones, newest first. A new current coding takes over the buffer of the
  // earlier one it replaces, so that changes move buffers between slots rather than copy bytes.
  struct Codings {
    std::vector<std::uint8_t> current;
    std::array<Earlier, earlier_per_interval> earlier;
  };
  // MCUs first..end-1 of MCU row `row`.
  struct McuRun {
    std::size_t row;
    std::size_t first;
    std::size_t end;
    friend auto operator<=>(const McuRun&, const McuRun&) = default;
  };
  // `length` bytes of the image that move from offset `from` to offset `to`.
  struct ByteMove {
    std::size_t from;
    std::size_t to;
    std::size_t length;
  };
  // What becomes of an interval in this picture (interval_changed_): kept, coded anew, taken
  // from earlier coding number (value - from_earlier), or taken from the shared codings.
  static constexpr std::uint8_t unchanged = 0;
  static constexpr std::uint8_t code_anew = 1;
  static constexpr std::uint8_t from_earlier = 2;
  static constexpr std::uint8_t from_shared = from_earlier + earlier_per_interval;
  // The MCU grid and interval layout of one picture size and coding.
  struct Layout {
    std::size_t width = 0;
    std::size_t height = 0;
    CodingSettings coding;
    std::size_t mcu = 8;
    std::size_t mcus_x = 0;
    std::size_t mcus_y = 0;
    bool separate_bottom = false;  // the bottom MCU row is coded in strips of its own
    [[nodiscard]] std::size_t mcu_count() const { return mcus_x * mcus_y; }
    [[nodiscard]] std::size_t interval_count() const {
      return (mcu_count() + coding.restart_interval - 1) / coding.restart_interval;
    }
    friend bool operator==(const Layout&, const Layout&) = default;
  };

  ChangeAwareJpegEncoder(Options options, StripCompressor strip);

  // Both encodes; without damage (null) every MCU is looked at.
  base::Result<std::span<const std::uint8_t>> encode(const Frame& frame, std::uint8_t quality,
                                                     const Damage* damage);
  // Fingerprints the MCUs of `frame` into fingerprints_ (every MCU, or only those that meet
  // `damage` when something is kept) and marks the intervals whose fingerprints changed (all
  // of them when nothing is kept).
  void find_changes(const Frame& frame, const Damage* damage);
  // Fingerprints MCUs mx0..mx1-1 of MCU row `my` and marks the intervals of those that changed.
  void fingerprint_mcus(const std::uint8_t* pixels, std::size_t my, std::size_t mx0,
                        std::size_t mx1);
  // Codes the changed intervals from `first` on, as many as one strip holds, and appends
  // their segments to strip_segments_; the strip's image carries libjpeg's tables only when
  // asked.
  base::Result<std::span<const std::uint8_t>> code_strip(const Frame& frame, std::size_t first,
                                                         std::size_t& next,
                                                         StripCompressor::Tables tables);
  // The fingerprint of interval `i`, from those of its MCUs.
  [[nodiscard]] std::uint64_t interval_fingerprint(std::size_t i) const;
  // Marks the changed intervals whose new pixels match an earlier coding, or a shared one,
  // which then becomes the interval's current coding (the image still holds the bytes of those
  // changing for the first time).
  void find_earlier();
  // Interval `i` takes new bytes: its current coding becomes its newest earlier one in place of
  // earlier coding `slot` (the oldest when it is coded anew), whose buffer it takes over as its
  // current one (without keeping earlier codings, the current coding just stays in its buffer).
  void retire(std::size_t i, std::size_t slot);
  // Copies `rows` rows of the `count` MCUs from number `mcu` on, all in one MCU row, to strip
  // positions from `slot` on, repeating the last column and row where they run past the
  // picture's edge.
  void copy_mcus(const Frame& frame, std::size_t mcu, std::size_t count, std::size_t slot,
                 std::size_t strip_width, std::size_t rows);
  // Builds the image of a first picture into jpeg_, coded whole.
  base::Result<void> assemble_first(const Frame& frame);
  // Codes the changed intervals into their current codings, then updates jpeg_ in place: runs
  // of unchanged intervals move only when the sizes before them changed, and the changed ones
  // are written from their current codings.
  base::Result<void> assemble_changes(const Frame& frame);
  // Writes the picture size into the baseline frame header; false when there is none.
  static bool patch_size(std::vector<std::uint8_t>& header, std::size_t width, std::size_t height);

  Options options_;
  StripCompressor strip_;
  Layout layout_;
  bool primed_ = false;  // jpeg_, segments_ and fingerprints_ hold the previous picture
  std::vector<std::uint64_t> fingerprints_;  // one per MCU, in raster order
  std::vector<std::uint64_t> row_states_;    // the fingerprints of one MCU row being made
  // The MCU runs the damage meets.
  std::vector<McuRun> damaged_runs_;
  std::vector<std::uint8_t> interval_changed_;
  std::vector<std::uint64_t> interval_fingerprints_;  // of each interval's current coding
  std::vector<Codings> codings_;
  std::vector<std::uint8_t> header_;
  // The room in front and the image.
  std::vector<std::uint8_t> jpeg_;
  std::vector<Segment> segments_;
  // The runs of unchanged intervals one update moves.
  std::vector<ByteMove> moves_;
  std::shared_ptr<SharedCodings> shared_;  // with share_codings, those of the layout
  // The intervals looked up in the shared codings for this picture, their keys, and what was
  // found: the codings one after the other and the size of each (0 when not found).
  std::vector<std::size_t> shared_asked_;
  std::vector<SharedCodings::Key> shared_keys_;
  std::vector<std::uint8_t> shared_bytes_;
  std::vector<std::size_t> shared_sizes_;
  std::vector<std::uint8_t> strip_pixels_;
  std::vector<Segment> strip_segments_;
  std::size_t recoded_ = 0;
};

}  // namespace pelmor::video
