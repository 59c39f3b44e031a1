#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quic/connection.hpp"

namespace pelmor::relay {

// The connected sources by name, shared by the uplink side (which adds and removes) and the
// viewer side (which looks up). Thread safe. A second uplink with a name already present
// replaces the first: a sender that restarts reconnects before the relay has noticed that the
// old connection is dead, and the newer one is the one that can serve.
class SourceTable {
 public:
  struct Added {
    // Names this entry for remove().
    std::uint64_t generation = 0;
    // The uplink that held the name before, now out of the table.
    std::optional<quic::Connection> replaced;
  };

  Added add(const std::string& name, quic::Connection connection);
  // Removes `name` if it is still the entry `generation`; false when a newer uplink holds the
  // name (or it is gone).
  bool remove(const std::string& name, std::uint64_t generation);
  [[nodiscard]] std::optional<quic::Connection> find(const std::string& name) const;

 private:
  struct Entry {
    quic::Connection connection;
    std::uint64_t generation = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_generation_ = 1;
};

}  // namespace pelmor::relay
