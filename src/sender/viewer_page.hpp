#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/http_server.hpp"
#include "protocol/stream_meta.hpp"
#include "sender/args.hpp"
#include "sender/direct_info.hpp"
#include "sender/sender_stats.hpp"
#include "sender/task_list.hpp"
#include "video/picture_settings.hpp"

namespace pelmor::sender {

// What the page's status tells that does not change while the sender runs.
struct PageFacts {
  std::shared_ptr<const protocol::StreamMeta> meta;
  video::PictureSettings settings;
  std::optional<DirectInfo> direct;
};

// /status.json: the facts and the live counts, as compact JSON.
std::string status_json(const PageFacts& facts, const SenderStats& stats);

// The page's routes: / (and /viewer.html), /viewer.js, /status.json; /favicon.ico is empty.
net::HttpResponse page_response(const net::HttpRequest& request, const PageFacts& facts,
                                const SenderStats& stats);

// The address to open: the listening host (or, for a wildcard address, the public host or
// localhost) and the bound port.
std::string page_link(const Args& args, const asio::ip::tcp::endpoint& bound);

// A page server that listens but does not serve yet, and its link.
struct ViewerPage {
  std::shared_ptr<net::HttpServer> server;
  std::string link;
};

// Binds the page's TCP port, so that a port in use ends start-up before any task exists.
base::Result<ViewerPage> open_viewer_page(const asio::any_io_executor& executor, const Args& args,
                                          PageFacts facts,
                                          const std::shared_ptr<SenderStats>& stats);

// Prints the page's banner line and starts serving it in `tasks`.
void start_viewer_page(const asio::any_io_executor& executor, ViewerPage page, TaskList& tasks);

}  // namespace pelmor::sender
