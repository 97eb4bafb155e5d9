#pragma once

// Headers and form fields as the console reads and sets them.

#include <string>
#include <string_view>

#include "HttpMessage.h"

namespace console {

// Small helpers the console needs beside the HTTP layer's messages.

// Replaces the header's value, or adds it (names compared without case).
void SetHeader(http::HttpResponse& response, std::string name, std::string value);
std::string GetHeader(const http::HttpResponse& response, std::string_view name);

// Decodes application/x-www-form-urlencoded text (a login form's body).
http::HttpFields ParseFormText(std::string_view text);

}  // namespace console
