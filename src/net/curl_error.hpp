#pragma once

#include <curl/curl.h>

#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace pelmor::net {

// The error category of libcurl's easy-interface result codes (CURLcode).
const std::error_category& curl_category();

std::error_code make_curl_error_code(CURLcode code);

// An error carrying libcurl's text for `code` and the transfer's own detail (the contents of
// its error buffer) when there is one: "<text>: <detail>", or the detail alone when it already
// contains the text.
base::Error curl_error(CURLcode code, std::string_view detail = {});

}  // namespace pelmor::net
