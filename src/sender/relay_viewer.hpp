#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>

#include "protocol/stream_meta.hpp"
#include "quic/stream.hpp"
#include "sender/sender_stats.hpp"
#include "video/picture_settings.hpp"

namespace pelmor::sender {

// Serves one viewer on a stream the relay opened: prints the "+" line, runs the
// pump on the send half until it ends, prints the "-" line. The relay's opening
// of the stream is the whole request: what it sends on its half is read and
// dropped, and its resetting that half ends the viewer as well. Runs as a task
// of its own, started and forgotten; it may outlive the session that started it.
// Must be awaited on a strand (its pump and its watch of the relay's half race).
asio::awaitable<void> serve_relay_viewer(quic::BiStream stream,
                                         std::shared_ptr<const protocol::StreamMeta> meta,
                                         video::PictureSettings picture,
                                         std::shared_ptr<SenderStats> stats = {});

// Runs serve_relay_viewer as a task of its own on `executor`; an exception escaping it is
// reported as the viewer's "-" line.
void spawn_relay_viewer(const asio::any_io_executor& executor, quic::BiStream stream,
                        std::shared_ptr<const protocol::StreamMeta> meta,
                        video::PictureSettings picture, std::shared_ptr<SenderStats> stats = {});

}  // namespace pelmor::sender
