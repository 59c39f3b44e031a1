/*
 * Sends a burst of QUIC packets to one address in as few system calls as possible. Each round of
 * send() groups packets into messages, passes them to sendmmsg and advances by what the kernel
 * took, until the burst is finished or the socket would block. In the latter case the caller can
 * use wait_writable() and then resume with the remaining packets. The waiter list and its flag are
 * touched only on the strand; the offload flag is atomic, as send() does not go through the
 * strand.
 */
#include "quic/udp_packet_sink.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

namespace pelmor::quic::detail {

namespace {

// Messages per sendmmsg call.
constexpr std::size_t kMaxMessages = 64;
// The kernel takes at most 64 KiB per segmented send.
constexpr std::size_t kMaxTrain = 65000;

}  // namespace

// The descriptor is read from the member, since the parameter has already been moved from.
UdpPacketSink::UdpPacketSink(std::shared_ptr<asio::ip::udp::socket> socket,
                             asio::strand<asio::any_io_executor> strand)
    : socket_(std::move(socket)), fd_(socket_->native_handle()), strand_(std::move(strand)) {}

// `buffer` holds the packets back to back, with their sizes in `lengths`. Returns how many leading
// packets are dealt with, including ones dropped after an error; fewer than given means the socket
// would block.
std::size_t UdpPacketSink::send(std::span<const std::uint8_t> buffer,
                                std::span<const std::size_t> lengths,
                                const asio::ip::udp::endpoint& to) {
  std::size_t done = 0;    // packets handed over
  std::size_t offset = 0;  // their bytes
  while (done < lengths.size()) {
    // Read once per round, so that the error handling below judges the batch by the mode it was
    // built in.
    const bool gso = gso_.load(std::memory_order_relaxed);
    mmsghdr msgs[kMaxMessages];
    iovec iovs[kMaxMessages];
    alignas(cmsghdr) std::uint8_t controls[kMaxMessages][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t group_packets[kMaxMessages];
    std::size_t group_bytes[kMaxMessages];
    std::size_t groups = 0;
    std::size_t at = offset;
    for (std::size_t i = done; i < lengths.size() && groups < kMaxMessages;) {
      const std::size_t seg = lengths[i];
      std::size_t n = 1;
      std::size_t bytes = seg;
      if (gso) {
        // The kernel cuts a train every `seg` bytes, so only its last packet may be shorter. Sizes
        // 1200, 1200, 700, 1200 give a train of three (3100 bytes) and a single packet. With
        // 1200-byte packets kMaxTrain allows 54, or 64800 bytes.
        while (i + n < lengths.size() && lengths[i + n] <= seg &&
               bytes + lengths[i + n] <= kMaxTrain) {
          bytes += lengths[i + n];
          ++n;
          if (lengths[i + n - 1] < seg) {
            break;
          }
        }
      }
      std::memset(&msgs[groups], 0, sizeof msgs[groups]);
      iovs[groups].iov_base = const_cast<std::uint8_t*>(buffer.data() + at);
      iovs[groups].iov_len = bytes;
      auto& hdr = msgs[groups].msg_hdr;
      hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
      hdr.msg_namelen = static_cast<socklen_t>(to.size());
      hdr.msg_iov = &iovs[groups];
      hdr.msg_iovlen = 1;
      if (n > 1) {
        hdr.msg_control = controls[groups];
        hdr.msg_controllen = sizeof controls[groups];
        cmsghdr* cm = CMSG_FIRSTHDR(&hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg16 = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
      }
      group_packets[groups] = n;
      group_bytes[groups] = bytes;
      ++groups;
      at += bytes;
      i += n;
    }
    // Fails only if the first message could not be sent; a later failure just yields a smaller
    // count, and the next round meets that message first.
    const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(groups), MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return done;
      }
      if (errno == EINTR) {
        continue;
      }
      // Segmentation refused: nothing was sent, so the same packets are regrouped one per message.
      if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        gso_.store(false, std::memory_order_relaxed);
        continue;
      }
      // Other errors (no route, ICMP errors reported late): drop the packets; loss recovery
      // resends what matters.
      done += group_packets[0];
      offset += group_bytes[0];
      continue;
    }
    for (int g = 0; g < sent; ++g) {
      done += group_packets[g];
      offset += group_bytes[g];
    }
  }
  return done;
}

void UdpPacketSink::wait_writable(std::move_only_function<void()> writable) {
  asio::post(strand_, [self = shared_from_this(), writable = std::move(writable)]() mutable {
    self->waiters_.push_back(std::move(writable));
    if (self->armed_) {
      return;
    }
    self->armed_ = true;
    self->socket_->async_wait(asio::ip::udp::socket::wait_write,
                              asio::bind_executor(self->strand_, [self](const asio::error_code&) {
                                // Cleared before the callbacks run, so one that waits again gets a
                                // new wait armed. The error code is ignored: waiters are called
                                // even if the wait fails.
                                self->armed_ = false;
                                auto waiters = std::move(self->waiters_);
                                self->waiters_.clear();
                                for (auto& w : waiters) {
                                  w();
                                }
                              }));
  });
}

}  // namespace pelmor::quic::detail
