// Time per render, per encode, per full pass (render + encode, as one pump does it) and, as
// the reference, per bare TurboJPEG encode of the same picture with a kept compressor and
// output buffer. After the table every figure is printed again as a ratio to BareTurboJpeg
// at the same size and quality, measured in the same run.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "ratio_reporter.hpp"
#include "video/change_aware_encoder.hpp"
#include "video/jpeg_encoder.hpp"
#include "video/timecode_source.hpp"

namespace {

using pelmor::video::Frame;
using pelmor::video::JpegEncoder;
using pelmor::video::TimecodeSource;

TimecodeSource make_source(const benchmark::State& state) {
  auto source = TimecodeSource::create(static_cast<std::size_t>(state.range(0)),
                                       static_cast<std::size_t>(state.range(1)), 30);
  if (!source) {
    std::abort();
  }
  return std::move(*source);
}

void label(benchmark::State& state) {
  state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)) +
                 (state.range(2) != 0 ? " q" + std::to_string(state.range(2)) : ""));
}

void BM_Render(benchmark::State& state) {
  TimecodeSource source = make_source(state);
  std::uint64_t t = 0;
  for (auto _ : state) {
    Frame frame = source.render(t += 33);
    benchmark::DoNotOptimize(frame.bytes().data());
  }
  label(state);
}

void BM_EncodeJpeg(benchmark::State& state) {
  TimecodeSource source = make_source(state);
  const Frame frame = source.render(3'723'004);
  const auto quality = static_cast<std::uint8_t>(state.range(2));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = pelmor::video::encode_jpeg(frame, quality);
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg->data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  label(state);
}

void BM_FullPass(benchmark::State& state) {
  TimecodeSource source = make_source(state);
  auto encoder = JpegEncoder::create();
  const auto quality = static_cast<std::uint8_t>(state.range(2));
  std::uint64_t t = 0;
  for (auto _ : state) {
    const Frame frame = source.render(t += 33);
    auto jpeg = encoder->encode(frame, quality);
    benchmark::DoNotOptimize(jpeg->data());
  }
  label(state);
}

void BM_BareTurboJpeg(benchmark::State& state) {
  TimecodeSource source = make_source(state);
  const Frame frame = source.render(3'723'004);
  const auto quality = static_cast<int>(state.range(2));
  const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    if (tjCompress2(tj, frame.bytes().data(), static_cast<int>(frame.width()), 0,
                    static_cast<int>(frame.height()), TJPF_RGB, &out, &size, subsampling, quality,
                    0) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  tjFree(out);
  tjDestroy(tj);
  label(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480, 0})->Args({1280, 720, 0})->Unit(benchmark::kMicrosecond);
}
void sizes_and_qualities(benchmark::internal::Benchmark* b) {
  for (const int q : {90, 85}) {
    b->Args({640, 480, q})->Args({1280, 720, q});
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Render)->Apply(sizes);
BENCHMARK(BM_EncodeJpeg)->Apply(sizes_and_qualities);
BENCHMARK(BM_FullPass)->Apply(sizes_and_qualities);
BENCHMARK(BM_BareTurboJpeg)->Apply(sizes_and_qualities);

// The render a pump does: each picture drawn over the previous one in one kept frame (compare
// with BM_Render, the plain render, and BM_BareTurboJpeg at the same size).
void BM_RenderInto(benchmark::State& state) {
  TimecodeSource source = make_source(state);
  Frame frame(0, 0);  // sized by the first picture
  std::uint64_t t = 0;
  for (auto _ : state) {
    source.render_into(frame, t += 33);
    // Read-only access: writing access would make the next picture redraw it all.
    benchmark::DoNotOptimize(std::as_const(frame).bytes().data());
  }
  label(state);
}
BENCHMARK(BM_RenderInto)->Apply(sizes);

// ---- The change-aware encoder: on consecutive pictures at the times a 30 fps pump shows
// them (1000 / 30 ms apart, in whole milliseconds), each rendered with the timer paused just
// before it is encoded, as the pump does; and as the pump runs it (render + encode).
// Arguments: width, height, quality, restart interval in pixels (0: the encoder's default, 64
// at 4:4:4, 32 at 4:2:0), whether earlier codings are kept (1, the default) or not (0).

pelmor::video::ChangeAwareJpegEncoder make_change_aware(const benchmark::State& state) {
  auto encoder = pelmor::video::ChangeAwareJpegEncoder::create(
      {.interval_pixels = static_cast<std::size_t>(state.range(3)),
       .keep_earlier = state.range(4) != 0});
  if (!encoder) {
    std::abort();
  }
  return std::move(*encoder);
}

void BM_ChangeAwareEncode(benchmark::State& state) {
  TimecodeSource source = make_source(state);
  auto encoder = make_change_aware(state);
  const auto quality = static_cast<std::uint8_t>(state.range(2));
  std::uint64_t picture = 0;
  double bytes = 0;
  double recoded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Frame frame = source.render(3'723'004 + picture++ * 1000 / 30);
    state.ResumeTiming();
    auto jpeg = encoder.encode(frame, quality);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().message().c_str());
      break;
    }
    bytes += static_cast<double>(jpeg->size());
    recoded +=
        static_cast<double>(encoder.recoded_intervals()) / static_cast<double>(encoder.intervals());
    benchmark::DoNotOptimize(jpeg->data());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["jpeg_bytes"] = bytes / n;
  state.counters["recoded"] = recoded / n;
  state.counters["kept_bytes"] = static_cast<double>(encoder.retained_bytes());
  label(state);
}

void BM_ChangeAwareFullPass(benchmark::State& state) {
  TimecodeSource source = make_source(state);
  auto encoder = make_change_aware(state);
  const auto quality = static_cast<std::uint8_t>(state.range(2));
  Frame frame(0, 0);  // sized by the first picture, then drawn over as the pump does
  std::uint64_t n = 0;
  for (auto _ : state) {
    source.render_into(frame, n++ * 1000 / 30);
    auto jpeg = encoder.encode(std::as_const(frame), quality, source.damage());
    benchmark::DoNotOptimize(jpeg->data());
  }
  label(state);
}

// The full pass of many pumps taking turns, one picture each, as a sender with many viewers
// runs them: with one pump its frame and encoder stay in the caches, with many each picture
// starts from memory. The sixth argument is the number of pumps; each shows its own times.
void BM_ChangeAwarePumps(benchmark::State& state) {
  struct Pump {
    TimecodeSource source;
    pelmor::video::ChangeAwareJpegEncoder encoder;
    Frame frame{0, 0};
    std::uint64_t start = 0;
  };
  std::vector<Pump> pumps;
  const auto count = static_cast<std::size_t>(state.range(5));
  for (std::size_t k = 0; k < count; ++k) {
    pumps.push_back({make_source(state), make_change_aware(state), Frame(0, 0), 7 * k});
  }
  const auto quality = static_cast<std::uint8_t>(state.range(2));
  // Every pump's first picture, drawn and coded whole, before the timing starts.
  for (Pump& pump : pumps) {
    pump.source.render_into(pump.frame, pump.start);
    if (!pump.encoder.encode(std::as_const(pump.frame), quality, pump.source.damage())) {
      std::abort();
    }
  }
  std::uint64_t n = count;
  for (auto _ : state) {
    Pump& pump = pumps[n % count];
    pump.source.render_into(pump.frame, pump.start + n / count * 1000 / 30);
    auto jpeg = pump.encoder.encode(std::as_const(pump.frame), quality, pump.source.damage());
    benchmark::DoNotOptimize(jpeg->data());
    ++n;
  }
  label(state);
}
void pump_cases(benchmark::internal::Benchmark* b) {
  for (const int q : {90, 85}) {
    for (const int pumps : {1, 64}) {
      b->Args({640, 480, q, 0, 1, pumps});
    }
  }
  b->Unit(benchmark::kMicrosecond);
}

void change_aware_cases(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h, q] : {std::tuple{640, 480, 90}, {640, 480, 85}, {1280, 720, 90}}) {
    b->Args({w, h, q, 0, 1});  // the encoder's own choice, as the pump uses it
  }
  b->Unit(benchmark::kMicrosecond);
}
// Other restart intervals, to weigh bytes against time; and no earlier codings kept.
void interval_cases(benchmark::internal::Benchmark* b) {
  for (const int q : {90, 85}) {
    for (const int interval : {16, 32, 64, 128, 640}) {
      b->Args({640, 480, q, interval, 1});
    }
    b->Args({640, 480, q, 0, 0});
  }
  b->Unit(benchmark::kMicrosecond);
}

// Entropy coding alone: libjpeg's jpeg_write_coefficients of the picture's own coefficients
// (read back from its plain encode). The least an encoder pays that keeps coefficients but
// codes every block's bits anew for each picture.
void BM_WriteCoefficients(benchmark::State& state) {
  TimecodeSource source = make_source(state);
  const auto jpeg = pelmor::video::encode_jpeg(source.render(3'723'004),
                                               static_cast<std::uint8_t>(state.range(2)));
  jpeg_decompress_struct in{};
  jpeg_error_mgr in_errors{};
  in.err = jpeg_std_error(&in_errors);
  jpeg_create_decompress(&in);
  jpeg_mem_src(&in, jpeg->data(), jpeg->size());
  jpeg_read_header(&in, TRUE);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
  std::vector<unsigned char> buffer(jpeg->size() * 2);
  unsigned long size = 0;
  for (auto _ : state) {
    jpeg_compress_struct out{};
    jpeg_error_mgr out_errors{};
    out.err = jpeg_std_error(&out_errors);
    jpeg_create_compress(&out);
    jpeg_copy_critical_parameters(&in, &out);
    unsigned char* data = buffer.data();
    size = buffer.size();
    jpeg_mem_dest(&out, &data, &size);
    jpeg_write_coefficients(&out, coefficients);
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    if (data != buffer.data()) {
      std::free(data);  // grown by libjpeg: cannot happen at twice the size
    }
  }
  jpeg_finish_decompress(&in);
  jpeg_destroy_decompress(&in);
  state.counters["jpeg_bytes"] = static_cast<double>(size);
  label(state);
}

BENCHMARK(BM_WriteCoefficients)->Apply(sizes_and_qualities);
BENCHMARK(BM_ChangeAwareEncode)->Apply(change_aware_cases);
BENCHMARK(BM_ChangeAwareFullPass)->Apply(change_aware_cases);
BENCHMARK(BM_ChangeAwarePumps)->Apply(pump_cases);
BENCHMARK(BM_ChangeAwareEncode)->Apply(interval_cases);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  pelmor::bench::RatioReporter reporter("BM_BareTurboJpeg");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
