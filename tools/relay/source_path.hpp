#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmor::relay {

// The source name a viewer asks for with the request path "/<name>": the path after its one
// leading slash, up to a query, with %XX escapes decoded (browsers escape spaces and non-ASCII
// letters). nullopt for an empty name, a name holding a further slash, or a malformed escape.
std::optional<std::string> source_name_of_path(std::string_view path);

}  // namespace pelmor::relay
