#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "quic/packet_sink.hpp"

namespace pelmor::quic::detail {

// Sends on an endpoint's UDP socket without blocking: packets go out with sendmmsg, runs of
// equal-sized ones (the last of a run may be shorter) as one datagram train with UDP
// segmentation offload, which is turned off for good the first time the system refuses it.
// Waits for writability on the endpoint's strand.
class UdpPacketSink final : public PacketSink, public std::enable_shared_from_this<UdpPacketSink> {
 public:
  UdpPacketSink(std::shared_ptr<asio::ip::udp::socket> socket,
                asio::strand<asio::any_io_executor> strand);

  std::size_t send(std::span<const std::uint8_t> buffer, std::span<const std::size_t> lengths,
                   const asio::ip::udp::endpoint& to) override;
  void wait_writable(std::move_only_function<void()> writable) override;

 private:
  std::shared_ptr<asio::ip::udp::socket> socket_;
  int fd_;
  asio::strand<asio::any_io_executor> strand_;
  std::atomic<bool> gso_{true};
  // Strand only.
  std::vector<std::move_only_function<void()>> waiters_;
  bool armed_ = false;
};

}  // namespace pelmor::quic::detail
