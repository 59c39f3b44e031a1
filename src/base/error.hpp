#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace pelmor::base {

// An error value: a message, an optional machine-readable code and an optional cause.
// Errors are immutable and cheap to copy (one shared node per link of the chain).
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {});
  // An error that carries the code's own text as its message.
  static Error from_code(std::error_code code);

  // A new error with `message` as its outermost text and this error as its cause.
  [[nodiscard]] Error context(std::string message) const;

  // The outermost message, as one-line event lines show it.
  [[nodiscard]] const std::string& message() const { return node_->message; }
  // The code of this link; empty when this link carries none.
  [[nodiscard]] std::error_code code() const { return node_->code; }
  // The first code found walking from this link towards the root cause.
  [[nodiscard]] std::error_code any_code() const;
  [[nodiscard]] std::optional<Error> cause() const;

  // The process-level report: "Error: ..." and, when there are causes, "Caused by:" and
  // one line per cause (numbered when there are two or more). No trailing newline.
  [[nodiscard]] std::string report() const;

 private:
  struct Node {
    std::string message;
    std::error_code code;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

}  // namespace pelmor::base
