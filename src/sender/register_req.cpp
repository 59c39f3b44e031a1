#include "sender/register_req.hpp"

#include <nlohmann/json.hpp>

namespace pelmor::sender {
namespace {

using Json = nlohmann::ordered_json;

Json json_of(const DirectInfo& direct) {
  Json object = Json::object();
  object["url"] = direct.url;
  object["hash"] = direct.hash ? Json(*direct.hash) : Json(nullptr);
  return object;
}

// Compact, with non-ASCII text as is. Text that is not UTF-8 (which the command line does not
// let through) would be written with replacement characters rather than throw.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string to_json(const DirectInfo& direct) {
  return dump(json_of(direct));
}

std::string to_json(const RegisterReq& request) {
  Json object = Json::object();
  object["name"] = request.name;
  object["direct"] = request.direct ? json_of(*request.direct) : Json(nullptr);
  object["relay_ok"] = request.relay_ok;
  return dump(object);
}

}  // namespace pelmor::sender
