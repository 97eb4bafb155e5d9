#pragma once

#include <string>

namespace console {

// How the console's pages reach the browser: HTTPS of its own, or behind a
// proxy that terminates TLS, or plain HTTP (loopback only). Off loopback
// the token and the session would otherwise cross the network in clear
// text.
struct ConsoleTransport {
    std::string certificateFile;  // console_tls_cert: the PEM chain
    std::string keyFile;          // console_tls_key: its PEM key, readable by its owner only
    bool behindTlsProxy = false;  // console_behind_proxy = yes

    bool OwnTls() const { return !certificateFile.empty(); }
    // What the browser speaks: HTTPS, so a change's Origin is an https one.
    bool Secure() const { return OwnTls() || behindTlsProxy; }
};

// The settings keys above; value as the settings file gives it ("yes" or
// "no" for console_behind_proxy). False and why when the key is one of them
// and the value is not right; unknown keys are not this function's.
bool IsConsoleTransportKey(const std::string& key);
bool ApplyConsoleTransportSetting(const std::string& key, const std::string& value,
                                  ConsoleTransport& transport, std::string& why);

// Both files or neither.
bool CheckConsoleTransport(const ConsoleTransport& transport, std::string& why);

// The certificate chain and key as PEM texts; the key file must be a
// regular file no one but its owner may read. why names the file, never
// its content.
bool ReadConsoleTls(const ConsoleTransport& transport, std::string& certificatePem,
                    std::string& keyPem, std::string& why);

}  // namespace console
