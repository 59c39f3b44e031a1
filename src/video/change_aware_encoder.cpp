#include "video/change_aware_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace pelmor::video {
namespace {

base::Error encode_failed(std::string_view reason) {
  return base::Error(fmt::format("jpeg encode failed: {}", reason));
}

// One step of an MCU's fingerprint. For a given state the step is a bijection of the word,
// so a change confined to one word always changes the fingerprint; the multiply and the
// rotation spread every bit over the state for the words that follow.
constexpr std::uint64_t mix(std::uint64_t state, std::uint64_t word) {
  return std::rotl((state ^ word) * 0x9E3779B97F4A7C15ULL, 29);
}
// Two words in one step, a multiply fewer: still a bijection of each word when the other and
// the state are fixed.
constexpr std::uint64_t mix2(std::uint64_t state, std::uint64_t first, std::uint64_t second) {
  return std::rotl((state ^ first) * 0x9E3779B97F4A7C15ULL + second, 29);
}

std::uint64_t load_word(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Folds one pixel row's part of every MCU of an MCU row into `states`: `words` whole 8-byte
// words per MCU, the last MCU cut to the `row_bytes` the row holds.
template <std::size_t Words>
void fingerprint_row(const std::uint8_t* row, std::size_t row_bytes,
                     std::span<std::uint64_t> states) {
  constexpr std::size_t mcu_bytes = Words * 8;
  const std::size_t whole = row_bytes / mcu_bytes;
  for (std::size_t x = 0; x < whole; ++x) {
    std::uint64_t state = states[x];
    const std::uint8_t* bytes = row + x * mcu_bytes;
    std::size_t k = 0;
    for (; k + 2 <= Words; k += 2) {
      state = mix2(state, load_word(bytes + k * 8), load_word(bytes + k * 8 + 8));
    }
    if constexpr (Words % 2 == 1) {
      state = mix(state, load_word(bytes + k * 8));
    }
    states[x] = state;
  }
  if (whole < states.size()) {
    // The cut MCU at the right edge; its byte count is the same in every row.
    std::uint64_t state = states[whole];
    const std::uint8_t* bytes = row + whole * mcu_bytes;
    std::size_t left = row_bytes - whole * mcu_bytes;
    for (; left >= 8; left -= 8, bytes += 8) {
      state = mix(state, load_word(bytes));
    }
    if (left > 0) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes, left);
      state = mix(state, word);
    }
    states[whole] = state;
  }
}

std::size_t big_endian_16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::size_t{bytes[at]} << 8) | bytes[at + 1];
}

// Where the entropy-coded data of a libjpeg image starts: just past its SOS segment.
base::Result<std::size_t> scan_start(std::span<const std::uint8_t> image) {
  std::size_t at = 2;  // past SOI
  while (at + 4 <= image.size() && image[at] == 0xFF) {
    const std::uint8_t marker = image[at + 1];
    const std::size_t end = at + 2 + big_endian_16(image, at + 2);
    if (marker == 0xDA) {
      if (end <= image.size()) {
        return end;
      }
      break;
    }
    at = end;
  }
  return base::fail(encode_failed("libjpeg's image has no scan"));
}

}  // namespace

base::Result<ChangeAwareJpegEncoder> ChangeAwareJpegEncoder::create() {
  return create(Options{});
}

base::Result<ChangeAwareJpegEncoder> ChangeAwareJpegEncoder::create(Options options) {
  if (options.interval_pixels % 16 != 0 || options.strip_pixels < 64 ||
      options.strip_pixels < options.interval_pixels) {
    return base::fail(encode_failed(
        "restart intervals must be a multiple of 16 pixels, no wider than a strip of at least "
        "64"));
  }
  auto strip = StripCompressor::create();
  if (!strip) {
    return base::fail(std::move(strip.error()));
  }
  return ChangeAwareJpegEncoder(options, std::move(*strip));
}

ChangeAwareJpegEncoder::ChangeAwareJpegEncoder(Options options, StripCompressor strip)
    : options_(options), strip_(std::move(strip)) {}

base::Result<std::span<const std::uint8_t>> ChangeAwareJpegEncoder::encode(const Frame& frame,
                                                                           std::uint8_t quality) {
  return encode(frame, quality, nullptr);
}

base::Result<std::span<const std::uint8_t>> ChangeAwareJpegEncoder::encode(const Frame& frame,
                                                                           std::uint8_t quality,
                                                                           const Damage& damage) {
  return encode(frame, quality, &damage);
}

base::Result<std::span<const std::uint8_t>> ChangeAwareJpegEncoder::encode(const Frame& frame,
                                                                           std::uint8_t quality,
                                                                           const Damage* damage) {
  const std::size_t w = frame.width();
  const std::size_t h = frame.height();
  if (w == 0 || h == 0 || w > max_coded_dimension || h > max_coded_dimension) {
    return base::fail(encode_failed(
        fmt::format("a picture of {}x{} pixels cannot be coded (1 to {} pixels a side)", w, h,
                    max_coded_dimension)));
  }
  Layout layout;
  layout.width = w;
  layout.height = h;
  layout.coding = CodingSettings::for_quality(quality, 0);
  layout.mcu = layout.coding.mcu_size();
  layout.mcus_x = (w + layout.mcu - 1) / layout.mcu;
  layout.mcus_y = (h + layout.mcu - 1) / layout.mcu;
  // Measured on the test picture: 64 pixels at 4:4:4 and 32 at 4:2:0 balance the time spent
  // on unchanged MCUs against the bytes of the markers.
  const std::size_t interval_pixels = options_.interval_pixels != 0
                                          ? options_.interval_pixels
                                          : (layout.coding.subsample_420 ? 32 : 64);
  std::size_t interval = interval_pixels / layout.mcu;
  const std::size_t bottom_rows = h - (layout.mcus_y - 1) * layout.mcu;
  // libjpeg fills a cut bottom MCU row at 4:2:0 by repeating the last chroma row it made from
  // the picture's rows. Repeating the last pixel row instead gives the same chroma only when
  // that row is alone in its pair; otherwise the bottom MCUs are coded from strips of just
  // their real rows, so that libjpeg fills them itself, and no interval may span two MCU rows.
  layout.separate_bottom = layout.coding.subsample_420 && bottom_rows % 2 == 0 && bottom_rows < 16;
  if (layout.separate_bottom) {
    while (layout.mcus_x % interval != 0) {
      --interval;
    }
  }
  layout.coding.restart_interval = static_cast<unsigned>(interval);
  if (!primed_ || !(layout == layout_)) {
    layout_ = layout;
    primed_ = false;
    fingerprints_.assign(layout.mcu_count(), 0);
    interval_fingerprints_.assign(layout.interval_count(), 0);
    codings_.clear();
    codings_.resize(layout.interval_count());
    shared_.reset();
    if (options_.share_codings) {
      shared_ = SharedCodings::in_use(w, h, layout.coding);
    }
  }
  find_changes(frame, damage);
  find_earlier();
  if (auto assembled = primed_ ? assemble_changes(frame) : assemble_first(frame); !assembled) {
    primed_ = false;  // what is kept may be half updated
    return base::fail(std::move(assembled.error()));
  }
  primed_ = true;
  return std::span<const std::uint8_t>(jpeg_).subspan(options_.room_in_front);
}

void ChangeAwareJpegEncoder::find_changes(const Frame& frame, const Damage* damage) {
  const Layout& l = layout_;
  interval_changed_.assign(l.interval_count(), primed_ ? 0 : 1);
  row_states_.resize(l.mcus_x);
  const std::uint8_t* pixels = frame.bytes().data();
  if (!primed_ || damage == nullptr) {
    for (std::size_t my = 0; my < l.mcus_y; ++my) {
      fingerprint_mcus(pixels, my, 0, l.mcus_x);
    }
    return;
  }
  // The runs of MCUs each rectangle meets, row by row; overlapping runs of a row are merged so
  // that no MCU is read twice.
  damaged_runs_.clear();
  for (const DamageRect& rect : damage->rects) {
    const std::size_t x1 = std::min(rect.x + rect.width, l.width);
    const std::size_t y1 = std::min(rect.y + rect.height, l.height);
    if (rect.x >= x1 || rect.y >= y1) {
      continue;
    }
    const std::size_t mx0 = rect.x / l.mcu;
    const std::size_t mx1 = (x1 + l.mcu - 1) / l.mcu;
    for (std::size_t my = rect.y / l.mcu; my < (y1 + l.mcu - 1) / l.mcu; ++my) {
      damaged_runs_.push_back({my, mx0, mx1});
    }
  }
  std::sort(damaged_runs_.begin(), damaged_runs_.end());
  for (std::size_t i = 0; i < damaged_runs_.size();) {
    const McuRun& run = damaged_runs_[i];
    std::size_t end = run.end;
    std::size_t next = i + 1;
    for (; next < damaged_runs_.size() && damaged_runs_[next].row == run.row &&
           damaged_runs_[next].first <= end;
         ++next) {
      end = std::max(end, damaged_runs_[next].end);
    }
    fingerprint_mcus(pixels, run.row, run.first, end);
    i = next;
  }
}

void ChangeAwareJpegEncoder::fingerprint_mcus(const std::uint8_t* pixels, std::size_t my,
                                              std::size_t mx0, std::size_t mx1) {
  const Layout& l = layout_;
  const std::size_t interval = l.coding.restart_interval;
  const std::size_t row_bytes = l.width * 3;
  const std::size_t begin = mx0 * l.mcu * 3;
  const std::size_t end = std::min(mx1 * l.mcu, l.width) * 3;
  const std::span<std::uint64_t> states(row_states_.data(), mx1 - mx0);
  std::fill(states.begin(), states.end(), 0x243F6A8885A308D3ULL);
  const std::size_t y_end = std::min((my + 1) * l.mcu, l.height);
  for (std::size_t y = my * l.mcu; y < y_end; ++y) {
    const std::uint8_t* row = pixels + y * row_bytes + begin;
    if (l.mcu == 8) {
      fingerprint_row<3>(row, end - begin, states);
    } else {
      fingerprint_row<6>(row, end - begin, states);
    }
  }
  std::uint64_t* kept = fingerprints_.data() + my * l.mcus_x;
  for (std::size_t mx = mx0; mx < mx1; ++mx) {
    if (kept[mx] != states[mx - mx0]) {
      kept[mx] = states[mx - mx0];
      interval_changed_[(my * l.mcus_x + mx) / interval] = code_anew;
    }
  }
}

std::uint64_t ChangeAwareJpegEncoder::interval_fingerprint(std::size_t i) const {
  const std::size_t interval = layout_.coding.restart_interval;
  const std::size_t end = std::min((i + 1) * interval, fingerprints_.size());
  std::uint64_t state = 0x13198A2E03707344ULL;
  for (std::size_t mcu = i * interval; mcu < end; ++mcu) {
    state = mix(state, fingerprints_[mcu]);
  }
  return state;
}

void ChangeAwareJpegEncoder::find_earlier() {
  shared_asked_.clear();
  shared_keys_.clear();
  shared_bytes_.clear();
  if (!primed_ || (!options_.keep_earlier && !shared_)) {
    return;
  }
  for (std::size_t i = 0; i < interval_changed_.size(); ++i) {
    if (interval_changed_[i] != code_anew) {
      continue;
    }
    const std::uint64_t fingerprint = interval_fingerprint(i);
    if (options_.keep_earlier) {
      for (std::size_t slot = 0; slot < earlier_per_interval; ++slot) {
        const Earlier& earlier = codings_[i].earlier[slot];
        if (!earlier.bytes.empty() && earlier.fingerprint == fingerprint) {
          interval_changed_[i] = static_cast<std::uint8_t>(from_earlier + slot);
          break;
        }
      }
    }
    if (interval_changed_[i] == code_anew && shared_) {
      shared_asked_.push_back(i);
      shared_keys_.push_back(SharedCodings::Key{fingerprint, i});
    }
  }
  if (shared_asked_.empty()) {
    return;
  }
  shared_->find_all(shared_keys_, shared_bytes_, shared_sizes_);
  std::size_t at = 0;
  for (std::size_t k = 0; k < shared_asked_.size(); ++k) {
    const std::size_t size = shared_sizes_[k];
    if (size == 0) {
      continue;
    }
    const std::size_t i = shared_asked_[k];
    interval_changed_[i] = from_shared;
    retire(i, earlier_per_interval - 1);
    const auto from = shared_bytes_.begin() + static_cast<std::ptrdiff_t>(at);
    codings_[i].current.assign(from, from + static_cast<std::ptrdiff_t>(size));
    at += size;
  }
}

void ChangeAwareJpegEncoder::retire(std::size_t i, std::size_t slot) {
  if (!options_.keep_earlier) {
    return;  // the current coding's buffer takes the new bytes
  }
  Codings& codings = codings_[i];
  Earlier& into = codings.earlier[slot];
  const bool own = !codings.current.empty();
  std::swap(codings.current, into.bytes);
  if (!own) {
    // The interval's first change: its bytes so far are only in the image.
    const Segment segment = segments_[i];
    const auto from = jpeg_.begin() + static_cast<std::ptrdiff_t>(segment.begin);
    into.bytes.assign(from, from + static_cast<std::ptrdiff_t>(segment.size));
  }
  into.fingerprint = interval_fingerprints_[i];
  // Newest first.
  std::rotate(codings.earlier.begin(), codings.earlier.begin() + static_cast<std::ptrdiff_t>(slot),
              codings.earlier.begin() + static_cast<std::ptrdiff_t>(slot) + 1);
}

void ChangeAwareJpegEncoder::copy_mcus(const Frame& frame, std::size_t mcu, std::size_t count,
                                       std::size_t slot, std::size_t strip_width,
                                       std::size_t rows) {
  const Layout& l = layout_;
  const std::size_t m = l.mcu;
  const std::size_t x0 = (mcu % l.mcus_x) * m;
  const std::size_t y0 = (mcu / l.mcus_x) * m;
  const std::size_t wide = count * m;
  // Only the row's last MCU can run past the right edge.
  const std::size_t columns = std::min(wide, l.width - x0);
  const std::uint8_t* pixels = frame.bytes().data();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t y = std::min(y0 + r, l.height - 1);
    const std::uint8_t* from = pixels + (y * l.width + x0) * 3;
    std::uint8_t* to = strip_pixels_.data() + (r * strip_width + slot * m) * 3;
    std::memcpy(to, from, columns * 3);
    for (std::size_t c = columns; c < wide; ++c) {
      std::memcpy(to + c * 3, from + (columns - 1) * 3, 3);
    }
  }
}

base::Result<std::span<const std::uint8_t>> ChangeAwareJpegEncoder::code_strip(
    const Frame& frame, std::size_t first, std::size_t& next, StripCompressor::Tables tables) {
  const Layout& l = layout_;
  const std::size_t interval = l.coding.restart_interval;
  const std::size_t total = l.mcu_count();
  const std::size_t capacity = options_.strip_pixels / l.mcu / interval * interval;
  // The changed intervals that fit, in picture order; the short last interval, if any, can
  // only come last.
  const std::size_t bottom_start = (l.mcus_y - 1) * l.mcus_x;
  const auto in_bottom_strip = [&](std::size_t k) {
    return l.separate_bottom && k * interval >= bottom_start;
  };
  const bool bottom = in_bottom_strip(first);
  const std::size_t rows = bottom ? l.height - (l.mcus_y - 1) * l.mcu : l.mcu;
  std::size_t mcus = 0;
  std::size_t count = 0;
  std::size_t i = first;
  for (; i < interval_changed_.size(); ++i) {
    if (interval_changed_[i] != code_anew) {
      continue;
    }
    const std::size_t length = std::min(interval, total - i * interval);
    if (mcus + length > capacity || in_bottom_strip(i) != bottom) {
      break;
    }
    mcus += length;
    ++count;
  }
  next = i;
  const std::size_t strip_width = mcus * l.mcu;
  strip_pixels_.resize(strip_width * rows * 3);
  std::size_t slot = 0;
  for (std::size_t k = first; k < next; ++k) {
    if (interval_changed_[k] != code_anew) {
      continue;
    }
    // The interval's MCUs, a run per MCU row they lie in.
    const std::size_t end = std::min((k + 1) * interval, total);
    for (std::size_t mcu = k * interval; mcu < end;) {
      const std::size_t run_end = std::min(end, (mcu / l.mcus_x + 1) * l.mcus_x);
      copy_mcus(frame, mcu, run_end - mcu, slot, strip_width, rows);
      slot += run_end - mcu;
      mcu = run_end;
    }
  }

  auto image = strip_.compress(strip_pixels_, strip_width, rows, l.coding, tables);
  if (!image) {
    return base::fail(std::move(image.error()));
  }
  auto start = scan_start(*image);
  if (!start) {
    return base::fail(std::move(start.error()));
  }
  // Split the entropy-coded data at its restart markers. A coded 0xFF byte is followed by a
  // stuffed 0x00, so every other 0xFF starts a marker.
  const std::uint8_t* bytes = image->data();
  const std::size_t size = image->size();
  strip_segments_.clear();
  std::size_t begin = *start;
  std::size_t at = begin;
  while (true) {
    const void* found = at + 1 < size ? std::memchr(bytes + at, 0xFF, size - 1 - at) : nullptr;
    if (found == nullptr) {
      return base::fail(encode_failed("libjpeg's image ends inside its scan"));
    }
    const auto ff = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
    const std::uint8_t marker = bytes[ff + 1];
    if (marker == 0x00) {
      at = ff + 2;
      continue;
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0xD9) {
      strip_segments_.push_back({begin, ff - begin});
      begin = at = ff + 2;
      if (marker == 0xD9) {
        break;
      }
      continue;
    }
    return base::fail(
        encode_failed(fmt::format("unexpected marker 0xFF{:02X} in libjpeg's scan", marker)));
  }
  if (strip_segments_.size() != count) {
    return base::fail(encode_failed(
        fmt::format("libjpeg coded {} intervals for {}", strip_segments_.size(), count)));
  }
  return image;
}

namespace {

// The two bytes after interval `i` of `n`: its restart marker, or the end of the image.
void put_marker(std::uint8_t* at, std::size_t i, std::size_t n) {
  at[0] = 0xFF;
  at[1] = i + 1 < n ? static_cast<std::uint8_t>(0xD0 + i % 8) : std::uint8_t{0xD9};
}

}  // namespace

base::Result<void> ChangeAwareJpegEncoder::assemble_first(const Frame& frame) {
  const std::size_t n = layout_.interval_count();
  jpeg_.assign(options_.room_in_front, 0);
  segments_.clear();
  segments_.reserve(n);
  recoded_ = 0;
  std::span<const std::uint8_t> strip;
  std::size_t strip_used = 0;
  std::size_t strip_end = 0;  // the first interval past the current strip
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= strip_end) {
      // The first strip's tables make the image's header.
      auto coded =
          code_strip(frame, i, strip_end,
                     i == 0 ? StripCompressor::Tables::written : StripCompressor::Tables::left_out);
      if (!coded) {
        return base::fail(std::move(coded.error()));
      }
      strip = *coded;
      strip_used = 0;
      if (i == 0) {
        // The image's header is the first strip's, but for its size.
        const std::size_t scan = *scan_start(strip);
        header_.assign(strip.begin(), strip.begin() + static_cast<std::ptrdiff_t>(scan));
        if (!patch_size(header_, layout_.width, layout_.height)) {
          return base::fail(encode_failed("libjpeg's image has no baseline frame header"));
        }
        jpeg_.insert(jpeg_.end(), header_.begin(), header_.end());
      }
    }
    const Segment segment = strip_segments_[strip_used++];
    const auto from = strip.begin() + static_cast<std::ptrdiff_t>(segment.begin);
    segments_.push_back({jpeg_.size(), segment.size});
    jpeg_.insert(jpeg_.end(), from, from + static_cast<std::ptrdiff_t>(segment.size));
    jpeg_.resize(jpeg_.size() + 2);
    put_marker(jpeg_.data() + jpeg_.size() - 2, i, n);
    // The bytes are in the image alone until the interval changes.
    codings_[i].current = {};
    interval_fingerprints_[i] = interval_fingerprint(i);
    ++recoded_;
  }
  return {};
}

base::Result<void> ChangeAwareJpegEncoder::assemble_changes(const Frame& frame) {
  const std::size_t n = layout_.interval_count();
  recoded_ = 0;
  // Every changed interval takes its new coding first, while the image still holds the bytes
  // of those changing for the first time.
  std::span<const std::uint8_t> strip;
  std::size_t strip_used = 0;
  std::size_t strip_end = 0;  // the first interval past the current strip
  std::size_t first_changed = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t what = interval_changed_[i];
    if (what == unchanged) {
      continue;
    }
    first_changed = std::min(first_changed, i);
    const std::uint64_t fingerprint = interval_fingerprint(i);
    if (what == code_anew) {
      if (i >= strip_end) {
        auto coded = code_strip(frame, i, strip_end, StripCompressor::Tables::left_out);
        if (!coded) {
          return base::fail(std::move(coded.error()));
        }
        strip = *coded;
        strip_used = 0;
      }
      const Segment segment = strip_segments_[strip_used++];
      retire(i, earlier_per_interval - 1);
      const auto from = strip.begin() + static_cast<std::ptrdiff_t>(segment.begin);
      codings_[i].current.assign(from, from + static_cast<std::ptrdiff_t>(segment.size));
      if (shared_) {
        shared_->offer(SharedCodings::Key{fingerprint, i}, codings_[i].current);
      }
      ++recoded_;
    } else if (what != from_shared) {  // a shared coding is the current one already
      retire(i, what - from_earlier);
    }
    interval_fingerprints_[i] = fingerprint;
  }
  if (first_changed == n) {
    return {};  // the same image
  }

  // Where each interval goes. The intervals before the first change stay; a run of unchanged
  // ones after it moves by what the changed ones before it grew or shrank, and stays put when
  // that is nothing. Each interval's bytes are followed by its two marker bytes.
  moves_.clear();
  std::ptrdiff_t shift = 0;
  for (std::size_t i = first_changed; i < n; ++i) {
    Segment& segment = segments_[i];
    const std::size_t to =
        static_cast<std::size_t>(static_cast<std::ptrdiff_t>(segment.begin) + shift);
    if (interval_changed_[i] == unchanged) {
      if (shift != 0) {
        if (!moves_.empty() && moves_.back().from + moves_.back().length == segment.begin &&
            moves_.back().to + moves_.back().length == to) {
          moves_.back().length += segment.size + 2;
        } else {
          moves_.push_back({segment.begin, to, segment.size + 2});
        }
      }
      segment.begin = to;
      continue;
    }
    const std::size_t size = codings_[i].current.size();
    shift += static_cast<std::ptrdiff_t>(size) - static_cast<std::ptrdiff_t>(segment.size);
    segment = {to, size};
  }
  const std::size_t old_size = jpeg_.size();
  const std::size_t new_size =
      static_cast<std::size_t>(static_cast<std::ptrdiff_t>(old_size) + shift);
  if (new_size > jpeg_.capacity()) {
    jpeg_.reserve(new_size + new_size / 16);  // some room, so that growing rarely copies it all
  }
  if (new_size > old_size) {
    jpeg_.resize(new_size);
  }
  // Runs moving towards the start go first, front to back, and those moving towards the end
  // back to front: no run then writes over bytes of another that has yet to move.
  std::uint8_t* image = jpeg_.data();
  for (const auto& [from, to, length] : moves_) {
    if (to < from) {
      std::memmove(image + to, image + from, length);
    }
  }
  for (auto move = moves_.rbegin(); move != moves_.rend(); ++move) {
    const auto& [from, to, length] = *move;
    if (to > from) {
      std::memmove(image + to, image + from, length);
    }
  }
  for (std::size_t i = first_changed; i < n; ++i) {
    if (interval_changed_[i] == unchanged) {
      continue;
    }
    const Segment segment = segments_[i];
    const std::vector<std::uint8_t>& bytes = codings_[i].current;
    std::memcpy(image + segment.begin, bytes.data(), segment.size);
    put_marker(image + segment.begin + segment.size, i, n);
  }
  if (new_size < old_size) {
    jpeg_.resize(new_size);
  }
  return {};
}

bool ChangeAwareJpegEncoder::patch_size(std::vector<std::uint8_t>& header, std::size_t width,
                                        std::size_t height) {
  std::size_t at = 2;
  while (at + 9 <= header.size() && header[at] == 0xFF) {
    if (header[at + 1] == 0xC0) {
      header[at + 5] = static_cast<std::uint8_t>(height >> 8);
      header[at + 6] = static_cast<std::uint8_t>(height);
      header[at + 7] = static_cast<std::uint8_t>(width >> 8);
      header[at + 8] = static_cast<std::uint8_t>(width);
      return true;
    }
    at += 2 + big_endian_16(header, at + 2);
  }
  return false;
}

std::size_t ChangeAwareJpegEncoder::retained_bytes() const {
  const auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  std::size_t codings = bytes(codings_) + bytes(interval_fingerprints_);
  for (const Codings& interval : codings_) {
    codings += interval.current.capacity();
    for (const Earlier& coding : interval.earlier) {
      codings += coding.bytes.capacity();
    }
  }
  return codings + bytes(fingerprints_) + bytes(row_states_) + bytes(damaged_runs_) +
         bytes(interval_changed_) + bytes(header_) + bytes(jpeg_) + bytes(segments_) +
         bytes(moves_) + bytes(shared_asked_) + bytes(shared_keys_) + bytes(shared_bytes_) +
         bytes(shared_sizes_) + bytes(strip_pixels_) + bytes(strip_segments_) +
         strip_.retained_bytes();
}

}  // namespace pelmor::video
