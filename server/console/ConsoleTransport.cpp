/*
 * Applies the console's transport settings one key at a time and loads the PEM files they name.
 * Settings are stored without touching the disk; the pairing of certificate and key is checked
 * separately, because either may be set first. The files are opened only when ReadConsoleTls runs,
 * and every failure returns false with a reason in why.
 */
#include "ConsoleTransport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace console {

namespace {

constexpr size_t kMaxPemBytes = 1024 * 1024;

// A regular file's whole text; with privateOnly, refused when its group or
// others may read it.
bool ReadPem(const std::string& path, bool privateOnly, std::string& text, std::string& why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status;
    // Checking the open descriptor instead of the path ensures that the file examined is the same
    // one that is read.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<size_t>(status.st_size) > kMaxPemBytes) {
        why = path + " is not a PEM file of at most 1 MiB";
        return false;
    }
    // The mask covers every group and other permission bit, not just reading: mode 0640 leaves 040
    // and is refused, 0600 leaves 0 and passes.
    if (privateOnly && (status.st_mode & 077) != 0) {
        why = path + " may be read by others than its owner: chmod 600 it";
        return false;
    }
    text.assign(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    // A read may return fewer bytes than asked for, so it repeats until the size from fstat is
    // reached. End of file before that, as when the file shrinks meanwhile, counts as a failure.
    while (done < text.size()) {
        const ssize_t got = ::read(fd, &text[done], text.size() - done);
        if (got <= 0) {
            why = "cannot read " + path;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    if (text.find("-----BEGIN ") == std::string::npos) {
        why = path + " holds no PEM block";
        return false;
    }
    return true;
}

}  // namespace

bool IsConsoleTransportKey(const std::string& key)
{
    return key == "console_tls_cert" || key == "console_tls_key" || key == "console_behind_proxy";
}

bool ApplyConsoleTransportSetting(const std::string& key, const std::string& value,
                                  ConsoleTransport& transport, std::string& why)
{
    if (key == "console_tls_cert" || key == "console_tls_key") {
        if (value.empty()) {
            why = key + " wants a file";
            return false;
        }
        (key == "console_tls_cert" ? transport.certificateFile : transport.keyFile) = value;
        return true;
    }
    if (key == "console_behind_proxy") {
        if (value != "yes" && value != "no") {
            why = "console_behind_proxy is yes or no";
            return false;
        }
        transport.behindTlsProxy = value == "yes";
        return true;
    }
    why = "not a console transport setting: " + key;
    return false;
}

bool CheckConsoleTransport(const ConsoleTransport& transport, std::string& why)
{
    // True when exactly one of the two paths is set; both empty is valid and means no TLS of its
    // own.
    if (transport.certificateFile.empty() != transport.keyFile.empty()) {
        why = "console_tls_cert and console_tls_key go together";
        return false;
    }
    return true;
}

bool ReadConsoleTls(const ConsoleTransport& transport, std::string& certificatePem,
                    std::string& keyPem, std::string& why)
{
    // Stops at the first failure, so certificatePem may already be filled when the key is refused.
    // With neither file set the pair check passes, but opening the empty path fails.
    return CheckConsoleTransport(transport, why) &&
           ReadPem(transport.certificateFile, false, certificatePem, why) &&
           ReadPem(transport.keyFile, true, keyPem, why);
}

}  // namespace console
