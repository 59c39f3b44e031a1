/*
 * Builds error chains as linked immutable nodes and renders them as text. Adding context allocates
 * a new head node that points at the existing chain, so copies and wrapped errors share their
 * tails. Code lookup and the report both walk from the newest message towards the root cause.
 */
#include "base/error.hpp"

#include <fmt/format.h>

#include <vector>

namespace pelmor::base {

Error::Error(std::string message, std::error_code code)
    : node_(std::make_shared<const Node>(Node{std::move(message), code, nullptr})) {}

Error Error::from_code(std::error_code code) {
  return Error(code.message(), code);
}

Error Error::context(std::string message) const {
  // The new link carries no code of its own; any_code() still finds one further down.
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, node_}));
}

std::error_code Error::any_code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // A code whose value is 0 tests false, so it counts as absent and the walk goes on.
    if (n->code) {
      return n->code;
    }
  }
  return {};
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) {
    return std::nullopt;
  }
  return Error(node_->cause);
}

namespace {

// Appends `text` with its first line after `first_prefix` and every further line indented
// by `indent` spaces.
void append_indented(std::string& out, std::string_view first_prefix, std::size_t indent,
                     std::string_view text) {
  out += first_prefix;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) {
      break;
    }
    out += '\n';
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  append_indented(out, "", 7, node_->message);

  std::vector<const Node*> causes;
  for (const Node* n = node_->cause.get(); n != nullptr; n = n->cause.get()) {
    causes.push_back(n);
  }
  if (causes.empty()) {
    return out;
  }
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += '\n';
    append_indented(out, "    ", 4, causes.front()->message);
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += '\n';
    // Five columns for the index plus ": " make seven, so continuation lines indented by 7 align
    // with the text.
    append_indented(out, fmt::format("{:>5}: ", i), 7, causes[i]->message);
  }
  return out;
}

}  // namespace pelmor::base
