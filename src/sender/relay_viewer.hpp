#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "protocol/stream_meta.hpp"
#include "quic/stream.hpp"
#include "video/picture_settings.hpp"

namespace pelmor::sender {

// Serves one viewer on a stream the relay opened: prints the "+" line, runs the
// pump on the send half until it ends, prints the "-" line. The relay's opening
// of the stream is the whole request: what it sends on its half is read and
// dropped, and its resetting that half ends the viewer as well. Runs as a task
// of its own, started and forgotten; it may outlive the session that started it.
asio::awaitable<void> serve_relay_viewer(quic::BiStream stream,
                                         std::shared_ptr<const protocol::StreamMeta> meta,
                                         video::PictureSettings picture);

}  // namespace pelmor::sender
