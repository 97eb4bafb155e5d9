#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "zubUtil/AlgorithmUtil.h"

inline std::string Lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The payload key in the forms in which it could leak: as it is, as hex in either case,
// and as Base64 at each of the three alignments it can have inside a longer
// text (only the characters that the key's bytes alone decide).
inline std::vector<std::string> KeyForms(const std::string& key)
{
    std::vector<std::string> forms = {key, zub::CAlgorithmUtil::toHex(key)};
    for (size_t offset = 0; offset < 3; ++offset) {
        const std::string encoded = zub::CAlgorithmUtil::toBase64(std::string(offset, '\0') + key);
        const size_t first = (8 * offset + 5) / 6;
        const size_t end = (8 * offset + 8 * key.size()) / 6;
        forms.push_back(encoded.substr(first, end - first));
    }
    return forms;
}

// Where in text one of the forms occurs; hex is matched in either case.
inline std::string FindKey(const std::string& text, const std::vector<std::string>& forms)
{
    const std::string lower = Lowercase(text);
    for (size_t i = 0; i < forms.size(); ++i) {
        const bool isHex = i == 1;
        if ((isHex ? lower : text).find(forms[i]) != std::string::npos) {
            return forms[i];
        }
    }
    return {};
}
