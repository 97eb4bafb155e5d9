#pragma once

// A secret's working copy (for a libcurl option, a header), wiped when it goes.

#include <openssl/crypto.h>

#include <string>
#include <string_view>

namespace alerts {

struct WipedText {
    explicit WipedText(std::string_view secret) : text(secret) {}
    ~WipedText()
    {
        if (!text.empty()) {
            OPENSSL_cleanse(&text[0], text.size());
        }
    }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    std::string text;
};

}  // namespace alerts
