#pragma once

#include <string>

// {"version":1,"data":<data>}, compact. On false, envelope is untouched.
bool BuildPostEnvelope(const std::string& data, std::string& envelope);
