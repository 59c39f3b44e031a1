/*
 * Turns a request body into a Registration, checking one member after another and stopping at the
 * first that is wrong, whose reason becomes the error. Nothing partly filled gets out, as the
 * result is returned only after the last check.
 */
#include "directory/registration.hpp"

#include <nlohmann/json.hpp>

namespace pelmor::directory {

base::Result<Registration> parse_registration(std::string_view body) {
  // With exceptions off, malformed text yields a discarded value, which has to be tested before
  // any other use.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return base::fail("the body is not JSON");
  }
  if (!json.is_object()) {
    return base::fail("the body is not a JSON object");
  }
  Registration registration;
  const auto name = json.find("name");
  // The order matters: get_ref() throws on a value that is not a string, so the type is tested
  // first.
  if (name == json.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return base::fail("\"name\" must be a non-empty string");
  }
  registration.name = name->get<std::string>();

  const auto direct = json.find("direct");
  // A missing member is an error, while an explicit null passes and means no direct door. The hash
  // below follows the same rule.
  if (direct == json.end()) {
    return base::fail("\"direct\" is missing");
  }
  if (!direct->is_null()) {
    if (!direct->is_object()) {
      return base::fail("\"direct\" must be an object or null");
    }
    const auto url = direct->find("url");
    if (url == direct->end() || !url->is_string()) {
      return base::fail("\"direct.url\" must be a string");
    }
    DirectDoor door{url->get<std::string>(), std::nullopt};
    const auto hash = direct->find("hash");
    if (hash == direct->end()) {
      return base::fail("\"direct.hash\" is missing");
    }
    if (!hash->is_null()) {
      if (!hash->is_string()) {
        return base::fail("\"direct.hash\" must be a string or null");
      }
      door.hash = hash->get<std::string>();
    }
    registration.direct = std::move(door);
  }

  const auto relay_ok = json.find("relay_ok");
  if (relay_ok == json.end() || !relay_ok->is_boolean()) {
    return base::fail("\"relay_ok\" must be true or false");
  }
  registration.relay_ok = relay_ok->get<bool>();
  return registration;
}

}  // namespace pelmor::directory
