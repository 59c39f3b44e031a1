/*
 * Maps each name to its newest connection under one mutex. Generations grow with every add, which
 * lets an uplink's late remove be told apart from its successor's entry.
 */
#include "relay/source_table.hpp"

#include <utility>

namespace pelmor::relay {

SourceTable::Added SourceTable::add(const std::string& name, quic::Connection connection) {
  const std::lock_guard lock(mutex_);
  Added added{.generation = next_generation_++};
  // try_emplace leaves an existing entry untouched, so the old connection can be moved out before
  // it is overwritten.
  auto [at, inserted] = entries_.try_emplace(name);
  if (!inserted) {
    added.replaced = std::move(at->second.connection);
  }
  at->second = Entry{std::move(connection), added.generation};
  return added;
}

bool SourceTable::remove(const std::string& name, std::uint64_t generation) {
  const std::lock_guard lock(mutex_);
  const auto at = entries_.find(name);
  // After add gave 1 and then 2 for the same name, removing generation 1 changes nothing.
  if (at == entries_.end() || at->second.generation != generation) {
    return false;
  }
  entries_.erase(at);
  return true;
}

std::optional<quic::Connection> SourceTable::find(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto at = entries_.find(name);
  if (at == entries_.end()) {
    return std::nullopt;
  }
  return at->second.connection;
}

}  // namespace pelmor::relay
