#pragma once

#include <string>

// The stand-in's hex and Base64 encoders, for its own CAlgorithmUtil and for
// fakes that build on them.
namespace zub {
namespace encoding {

std::string Hex(const std::string& bytes, bool upperCase);
// Standard alphabet, with padding, on one line.
std::string Base64(const std::string& bytes);

}  // namespace encoding
}  // namespace zub
