// Renders the timecode test picture for a given size, time and quality and writes the JPEG
// the viewers would receive to a file.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/console.hpp"
#include "video/jpeg_encoder.hpp"
#include "video/timecode_source.hpp"

namespace {

struct Options {
  std::uint64_t width = 640;
  std::uint64_t height = 480;
  std::uint32_t fps = 30;
  unsigned quality = 90;
  std::uint64_t time_ms = 0;
  std::uint64_t frame = 0;
  std::string out = "snapshot.jpg";
};

int run(const Options& options) {
  using namespace pelmor;
  if (auto fits = video::check_jpeg_dimensions(options.width, options.height); !fits) {
    base::print_err(fmt::format("Error: {}", fits.error().message()));
    return 1;
  }
  auto source = video::TimecodeSource::create(options.width, options.height, options.fps);
  if (!source) {
    base::print_err(source.error().report());
    return 1;
  }
  // The counter label shows how many pictures the source rendered before this one.
  for (std::uint64_t i = 0; i < options.frame; ++i) {
    (void)source->render(options.time_ms);
  }
  const video::Frame picture = source->render(options.time_ms);
  auto jpeg = video::encode_jpeg(picture, static_cast<std::uint8_t>(options.quality));
  if (!jpeg) {
    base::print_err(fmt::format("Error: {}", jpeg.error().message()));
    return 1;
  }
  std::ofstream file(options.out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(jpeg->data()),
             static_cast<std::streamsize>(jpeg->size()));
  file.close();
  if (!file) {
    base::print_err(fmt::format("Error: cannot write {}", options.out));
    return 1;
  }
  base::print_out(fmt::format("{}: {}x{} q{} t={} ms, {} bytes", options.out, options.width,
                              options.height, options.quality, options.time_ms, jpeg->size()));
  return 0;
}

}  // namespace

// What may throw here is option set-up, whose errors are programming faults; std::terminate
// reports them. Run-time failures are values.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  Options options;
  CLI::App app("pelmor-snapshot: one test picture as a JPEG file");
  app.add_option("--width", options.width, "Picture width in pixels")->capture_default_str();
  app.add_option("--height", options.height, "Picture height in pixels")->capture_default_str();
  app.add_option("--fps", options.fps, "Frame rate shown in the caption and used by the sweep")
      ->capture_default_str();
  app.add_option("--quality", options.quality, "JPEG quality")
      ->check(CLI::Range(0U, 255U))
      ->capture_default_str();
  app.add_option("--time-ms", options.time_ms, "Time shown, in milliseconds")
      ->capture_default_str();
  app.add_option("--frame", options.frame, "Frame counter value shown")->capture_default_str();
  app.add_option("-o,--out", options.out, "Output file")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  return run(options);
}
