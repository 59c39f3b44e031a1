// Time per render, per encode, per full pass (render + encode, as one pump does it) and, as
// the reference, per bare TurboJPEG encode of the same picture with a kept compressor and
// output buffer. Compare the full pass with BareTurboJpeg at the same size and quality.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <utility>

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

}  // namespace

BENCHMARK_MAIN();
