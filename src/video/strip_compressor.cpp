#include "video/strip_compressor.hpp"

// jpeglib.h needs size_t and FILE declared first.
#include <fmt/format.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace pelmor::video {

static_assert(max_coded_dimension == JPEG_MAX_DIMENSION);

CodingSettings CodingSettings::for_quality(std::uint8_t quality, unsigned restart_interval) {
  return {.quality = std::clamp<int>(quality, 1, 100),
          .subsample_420 = quality < 90,
          .restart_interval = restart_interval};
}

// The libjpeg objects of one compressor. libjpeg reports errors through error_exit, which
// must not return: it jumps back to the setjmp of the call in progress. The handle stays
// where it was made (libjpeg holds pointers to its parts).
struct StripCompressor::Handle {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  std::jmp_buf jump{};
  bool created = false;
  bool out_of_memory = false;
  std::string message;
  std::vector<std::uint8_t> out;
  std::size_t used = 0;
  std::vector<JSAMPROW> rows;
  // The settings cinfo's parameters were last set up for, if any (trivially destructible, so
  // safe in the code a libjpeg error leaves by longjmp).
  std::optional<CodingSettings> parameters;

  ~Handle() {
    if (created) {
      jpeg_destroy_compress(&cinfo);
    }
  }

  // The libjpeg calls of one image. Kept free of objects with destructors, since an error
  // leaves it by longjmp.
  bool run(JDIMENSION width, JDIMENSION height, const CodingSettings& settings, bool tables) {
    Handle& h = *this;
    if (setjmp(h.jump) != 0) {
      jpeg_abort_compress(&h.cinfo);
      h.parameters.reset();
      return false;
    }
    jpeg_compress_struct& c = h.cinfo;
    c.image_width = width;
    c.image_height = height;
    // The parameters stay in cinfo from one image to the next; setting them up again makes
    // the tables anew (jpeg_set_quality scales both quantisation tables each time).
    if (h.parameters != settings) {
      set_parameters(settings);
    }
    if (!tables) {
      jpeg_suppress_tables(&c, TRUE);
    }
    jpeg_start_compress(&c, tables ? TRUE : FALSE);
    while (c.next_scanline < c.image_height) {
      jpeg_write_scanlines(&c, h.rows.data() + c.next_scanline, c.image_height - c.next_scanline);
    }
    jpeg_finish_compress(&c);
    return true;
  }

  // Sets up cinfo for `settings`. Called from run, under its setjmp.
  void set_parameters(const CodingSettings& settings) {
    Handle& h = *this;
    jpeg_compress_struct& c = h.cinfo;
    h.parameters.reset();
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, settings.quality, TRUE);
    c.dct_method = settings.quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
    jpeg_set_colorspace(&c, JCS_YCbCr);
    const int luma_sampling = settings.subsample_420 ? 2 : 1;
    c.comp_info[0].h_samp_factor = luma_sampling;
    c.comp_info[0].v_samp_factor = luma_sampling;
    for (int ci = 1; ci < 3; ++ci) {
      c.comp_info[ci].h_samp_factor = 1;
      c.comp_info[ci].v_samp_factor = 1;
    }
    c.restart_interval = settings.restart_interval;
    h.parameters = settings;
  }

  static Handle& of(j_common_ptr info) { return *static_cast<Handle*>(info->client_data); }

  [[noreturn]] static void error_exit(j_common_ptr info) {
    Handle& self = of(info);
    char text[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, text);
    self.message = self.out_of_memory ? "out of memory for the output" : text;
    std::longjmp(self.jump, 1);
  }
  // Warnings are not printed: the sender prints only its own lines.
  static void output_message(j_common_ptr /*info*/) {}

  static void init_destination(j_compress_ptr info) {
    Handle& self = of(reinterpret_cast<j_common_ptr>(info));
    if (self.out.empty()) {
      self.out.resize(16 * 1024);
    }
    self.destination.next_output_byte = self.out.data();
    self.destination.free_in_buffer = self.out.size();
  }
  static boolean empty_output_buffer(j_compress_ptr info) {
    Handle& self = of(reinterpret_cast<j_common_ptr>(info));
    // libjpeg calls this with the whole buffer full.
    const std::size_t full = self.out.size();
    try {
      self.out.resize(2 * full);
    } catch (const std::bad_alloc&) {
      self.out_of_memory = true;
      (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
    }
    self.destination.next_output_byte = self.out.data() + full;
    self.destination.free_in_buffer = self.out.size() - full;
    return TRUE;
  }
  static void term_destination(j_compress_ptr info) {
    Handle& self = of(reinterpret_cast<j_common_ptr>(info));
    self.used = self.out.size() - self.destination.free_in_buffer;
  }
};

namespace {

base::Error encode_failed(std::string_view reason) {
  return base::Error(fmt::format("jpeg encode failed: {}", reason));
}

}  // namespace

base::Result<StripCompressor> StripCompressor::create() {
  auto handle = std::make_unique<Handle>();
  Handle& h = *handle;
  h.cinfo.err = jpeg_std_error(&h.errors);
  h.errors.error_exit = &Handle::error_exit;
  h.errors.output_message = &Handle::output_message;
  h.cinfo.client_data = &h;
  if (setjmp(h.jump) != 0) {
    return base::fail(encode_failed(h.message));
  }
  jpeg_create_compress(&h.cinfo);
  h.created = true;
  // jpeg_create_compress clears the struct but for the error manager; client_data again.
  h.cinfo.client_data = &h;
  h.destination.init_destination = &Handle::init_destination;
  h.destination.empty_output_buffer = &Handle::empty_output_buffer;
  h.destination.term_destination = &Handle::term_destination;
  h.cinfo.dest = &h.destination;
  return StripCompressor(std::move(handle));
}

StripCompressor::StripCompressor(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
StripCompressor::StripCompressor(StripCompressor&&) noexcept = default;
StripCompressor& StripCompressor::operator=(StripCompressor&&) noexcept = default;
StripCompressor::~StripCompressor() = default;

base::Result<std::span<const std::uint8_t>> StripCompressor::compress(
    std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height,
    const CodingSettings& settings, Tables tables) {
  if (width == 0 || height == 0 || width > max_coded_dimension || height > max_coded_dimension) {
    return base::fail(encode_failed(
        fmt::format("a picture of {}x{} pixels cannot be coded (1 to {} pixels a side)", width,
                    height, max_coded_dimension)));
  }
  if (rgb.size() / 3 / width < height) {
    return base::fail(encode_failed("fewer pixel bytes than the picture size"));
  }
  Handle& h = *handle_;
  h.rows.resize(height);
  for (std::size_t y = 0; y < height; ++y) {
    // libjpeg takes rows as non-const pointers but only reads them.
    h.rows[y] = const_cast<JSAMPROW>(rgb.data() + y * width * 3);
  }
  h.out_of_memory = false;
  h.used = 0;
  if (!h.run(static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(height), settings,
             tables == Tables::written)) {
    return base::fail(encode_failed(h.message));
  }
  return std::span<const std::uint8_t>(h.out.data(), h.used);
}

std::size_t StripCompressor::retained_bytes() const {
  return handle_->out.capacity() + handle_->rows.capacity() * sizeof(JSAMPROW);
}

}  // namespace pelmor::video
