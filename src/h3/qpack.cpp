/*
 * Converts between header lists and QPACK header blocks through nghttp3, with no dynamic table on
 * either side. Each call creates its own encoder or decoder and frees it on return, so no state
 * passes from one block to the next. Small owning wrappers release the library's objects on every
 * return path, errors included.
 */
#include "h3/qpack.hpp"

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

#include <memory>

namespace pelmor::h3 {
namespace {

struct DecoderDelete {
  void operator()(nghttp3_qpack_decoder* d) const { nghttp3_qpack_decoder_del(d); }
};
struct StreamContextDelete {
  void operator()(nghttp3_qpack_stream_context* c) const { nghttp3_qpack_stream_context_del(c); }
};
struct EncoderDelete {
  void operator()(nghttp3_qpack_encoder* e) const { nghttp3_qpack_encoder_del(e); }
};

// Owns the two reference-counted buffers of a decoded field.
struct FieldRefs {
  nghttp3_qpack_nv nv{};
  FieldRefs() = default;
  FieldRefs(const FieldRefs&) = delete;
  FieldRefs& operator=(const FieldRefs&) = delete;
  ~FieldRefs() {
    // Both pointers start null and stay so when a pass emits no field.
    if (nv.name != nullptr) {
      nghttp3_rcbuf_decref(nv.name);
    }
    if (nv.value != nullptr) {
      nghttp3_rcbuf_decref(nv.value);
    }
  }
};

// Copies the bytes, so the text outlives the buffer's reference.
std::string rcbuf_text(const nghttp3_rcbuf* buf) {
  const nghttp3_vec vec = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(vec.base), vec.len};
}

// A buffer nghttp3 grows with its default allocator.
struct OwnedBuf {
  nghttp3_buf buf{};
  OwnedBuf() { nghttp3_buf_init(&buf); }
  OwnedBuf(const OwnedBuf&) = delete;
  OwnedBuf& operator=(const OwnedBuf&) = delete;
  // Must name the same allocator the encoder is created with, since the encoder grows this memory.
  ~OwnedBuf() { nghttp3_buf_free(&buf, nghttp3_mem_default()); }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return {buf.pos, static_cast<std::size_t>(buf.last - buf.pos)};
  }
};

}  // namespace

base::Result<HeaderList> decode_header_block(std::span<const std::uint8_t> block) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* raw_decoder = nullptr;
  // The two zeros are the dynamic table capacity and the number of streams that may block on it.
  if (const int rv = nghttp3_qpack_decoder_new(&raw_decoder, 0, 0, mem); rv != 0) {
    return base::fail(fmt::format("QPACK decoder: {}", nghttp3_strerror(rv)));
  }
  const std::unique_ptr<nghttp3_qpack_decoder, DecoderDelete> decoder(raw_decoder);
  nghttp3_qpack_stream_context* raw_context = nullptr;
  if (const int rv = nghttp3_qpack_stream_context_new(&raw_context, 0, mem); rv != 0) {
    return base::fail(fmt::format("QPACK decoder: {}", nghttp3_strerror(rv)));
  }
  const std::unique_ptr<nghttp3_qpack_stream_context, StreamContextDelete> context(raw_context);

  HeaderList headers;
  const std::uint8_t* pos = block.data();
  std::size_t left = block.size();
  for (;;) {
    // A fresh holder for each pass drops the previous field's references before the next one is
    // decoded.
    FieldRefs field;
    std::uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
    // One call decodes at most one field. The whole block is at hand, so fin is set each time and
    // `pos` and `left` carry the progress.
    const nghttp3_ssize nread = nghttp3_qpack_decoder_read_request(
        decoder.get(), context.get(), &field.nv, &flags, pos, left, /*fin=*/1);
    if (nread < 0) {
      return base::fail(
          fmt::format("malformed header block: {}", nghttp3_strerror(static_cast<int>(nread))));
    }
    pos += nread;
    left -= static_cast<std::size_t>(nread);
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0) {
      headers.push_back({rcbuf_text(field.nv.name), rcbuf_text(field.nv.value)});
    }
    // Tested after the emit flag, so a field delivered together with the final flag is still kept.
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0) {
      return headers;
    }
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) != 0) {
      return base::fail("malformed header block: it refers to a dynamic table we never allowed");
    }
    // No byte taken and no field emitted means no progress; without this exit the loop would never
    // end. A pass that takes no bytes but emits a field may continue.
    if (nread == 0 && (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) == 0) {
      return base::fail("malformed header block: truncated");
    }
  }
}

base::Result<std::vector<std::uint8_t>> encode_header_block(std::span<const Header> headers) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_encoder* raw_encoder = nullptr;
  if (const int rv = nghttp3_qpack_encoder_new(&raw_encoder, 0, mem); rv != 0) {
    return base::fail(fmt::format("QPACK encoder: {}", nghttp3_strerror(rv)));
  }
  const std::unique_ptr<nghttp3_qpack_encoder, EncoderDelete> encoder(raw_encoder);

  std::vector<nghttp3_nv> fields;
  fields.reserve(headers.size());
  for (const Header& h : headers) {
    // The C struct wants non-const pointers, hence the casts. The entries point into `headers`
    // without copying, so those strings must stay alive through the encode call.
    fields.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.name.data())),
                                reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.value.data())),
                                h.name.size(), h.value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  OwnedBuf prefix;
  OwnedBuf body;
  OwnedBuf encoder_stream;
  if (const int rv =
          nghttp3_qpack_encoder_encode(encoder.get(), &prefix.buf, &body.buf, &encoder_stream.buf,
                                       0, fields.data(), fields.size());
      rv != 0) {
    return base::fail(fmt::format("QPACK encoder: {}", nghttp3_strerror(rv)));
  }
  // Such instructions belong on a separate stream, and the caller gets only the header block. A
  // block that depended on them could not be decoded, so this is an error.
  if (!encoder_stream.bytes().empty()) {
    return base::fail("QPACK encoder: produced encoder-stream instructions without a table");
  }
  // The prefix must come first: a decoder reads it before any field line.
  std::vector<std::uint8_t> out(prefix.bytes().begin(), prefix.bytes().end());
  out.insert(out.end(), body.bytes().begin(), body.bytes().end());
  return out;
}

}  // namespace pelmor::h3
