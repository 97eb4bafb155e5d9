/*
 * Runs the console as a process of its own: arguments first, then the settings file, then the
 * store, and last a server that answers until a signal comes. Each stage checks its input before
 * the next one begins, and a failure prints a message to stderr and returns an exit status. The
 * handler works on the open store and the server on the handler, so they are declared in that
 * order and destroyed in reverse.
 */
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "Accounts.h"
#include "AlertSetup.h"
#include "CommandTable.h"
#include "Commands.h"
#include "ConsoleServer.h"
#include "ServerSettings.h"
#include "Store.h"
#include "StoreLocation.h"

namespace cli {

namespace {

struct ConsoleCommandOptions {
    StoreLocation store;
    std::string host = "127.0.0.1";
    int port = 8090;
    bool addressGiven = false;  // --console: over the settings file's console =
};

// args is a copy because TakeStoreArguments takes the store's own arguments out of it; what is
// left has to be pairs of --console and a value. On false the message has already been printed, so
// the caller just returns a status.
bool ParseOptions(std::vector<std::string> args, ConsoleCommandOptions& options)
{
    std::string error;
    if (!TakeStoreArguments(args, options.store, error)) {
        std::fprintf(stderr, "vexil-report console: %s\n", error.c_str());
        return false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A last word without a partner is refused before its name is looked at, so a bare
        // "--console" is reported as unexpected too.
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "vexil-report console: unexpected argument \"%s\"\n", arg.c_str());
            return false;
        }
        const std::string& value = args[++i];
        if (arg == "--console") {
            options.addressGiven = true;
            if (!console::ParseConsoleAddress(value, options.host, options.port)) {
                std::fprintf(stderr, "vexil-report console: --console wants [ADDR:]PORT\n");
                return false;
            }
        } else {
            std::fprintf(stderr, "vexil-report console: unexpected argument \"%s\"\n", arg.c_str());
            return false;
        }
    }
    // Checked after the loop, so that a wrong argument is named first and the usage line is kept
    // for a call that lacks the settings file.
    if (options.store.conf.empty()) {
        PrintUsageLine("console", stderr);
        return false;
    }
    return true;
}

// The retention the settings file gives the servers that prune this store
// (retain_days, max_store_bytes, as serve reads them): shown on the server
// page. None when the file names neither: this process prunes nothing and
// cannot know what the pruning server was told.
bool ReadShownRetention(const ServerSettings& settings, std::optional<store::PrunePolicy>& shown)
{
    const settings::Entry* days = settings.Find("retain_days");
    const settings::Entry* bytes = settings.Find("max_store_bytes");
    if (days == nullptr && bytes == nullptr) {
        return true;
    }
    store::PrunePolicy policy;
    if (days != nullptr) {
        const std::string& text = days->value;
        // The length check comes before std::stoi, which throws on a number too large for int.
        // "100000" passes, "100001" is over the limit, "-5" fails on its sign and "0000030" on its
        // seven characters.
        if (text.empty() || text.size() > 6 ||
            text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) > 100000) {
            std::fprintf(stderr, "vexil-report console: %s: retain_days does not take \"%s\"\n",
                         settings.Where(*days).c_str(), text.c_str());
            return false;
        }
        policy.retainDays = std::stoi(text);
    }
    if (bytes != nullptr && !ParseBytes(bytes->value, policy.maxStoreBytes)) {
        std::fprintf(stderr, "vexil-report console: %s: max_store_bytes does not take \"%s\"\n",
                     settings.Where(*bytes).c_str(), bytes->value.c_str());
        return false;
    }
    // Set last, so a refused value leaves shown as it was. A key the file lacks keeps
    // PrunePolicy's own default.
    shown = policy;
    return true;
}

}  // namespace

// The console alone over a store that servers elsewhere fill: for a fleet's
// PostgreSQL, or to look at a store no server runs on.
int RunConsole(const std::vector<std::string>& args)
{
    ConsoleCommandOptions options;
    if (!ParseOptions(args, options)) {
        return kExitUsage;
    }
    std::string error;
    ServerSettings settings;
    if (!settings.Load(options.store.conf, error)) {
        std::fprintf(stderr, "vexil-report console: %s\n", error.c_str());
        return settings.FailureStatus();
    }
    const settings::Entry* address = settings.Find("console");
    // With --console given, the file's address is not even parsed, so a bad value there does not
    // stop the command.
    if (!options.addressGiven && address != nullptr &&
        !console::ParseConsoleAddress(address->value, options.host, options.port)) {
        std::fprintf(stderr, "vexil-report console: %s: console does not take \"%s\"\n",
                     settings.Where(*address).c_str(), address->value.c_str());
        return kExitUsage;
    }
    console::ConsoleTransport transport;
    for (const char* key : {"console_tls_cert", "console_tls_key", "console_behind_proxy"}) {
        const settings::Entry* entry = settings.Find(key);
        if (entry != nullptr &&
            !console::ApplyConsoleTransportSetting(key, entry->value, transport, error)) {
            std::fprintf(stderr, "vexil-report console: %s: %s\n", settings.Where(*entry).c_str(),
                         error.c_str());
            return kExitUsage;
        }
    }
    alerts::AlertSettings alertSettings;
    if (!ReadAlertSettings(settings, alertSettings, error)) {
        std::fprintf(stderr, "vexil-report console: %s\n", error.c_str());
        return kExitUsage;
    }
    std::optional<store::PrunePolicy> retention;
    if (!ReadShownRetention(settings, retention)) {
        return kExitUsage;
    }
    std::string token = settings.ConsoleToken();
    // Host, token and transport are judged together before the store is opened, so a refused setup
    // does not touch it.
    if (!console::CheckConsoleAccess(options.host, token, transport, error)) {
        std::fprintf(stderr, "vexil-report console: %s (%s)\n", error.c_str(),
                     options.store.conf.c_str());
        return kExitFailed;
    }
    if (!token.empty()) {
        std::fprintf(stderr, "vexil-report console: warning: %s\n",
                     console::kConsoleTokenDeprecated);
    }
    // The path is cleared in the copy because the file's values come from the settings already
    // loaded; options.store keeps it for the message about logins below.
    StoreLocation location = options.store;
    location.conf.clear();
    MergeStoreSettings(location, settings);
    store::StoreOptions storeOptions;
    if (!ResolveStore(location, storeOptions, error)) {
        std::fprintf(stderr, "vexil-report console: %s\n", error.c_str());
        return kExitUsage;
    }
    std::unique_ptr<store::Store> store = store::OpenStore(storeOptions, error);
    if (!store) {
        std::fprintf(stderr, "vexil-report console: %s\n", error.c_str());
        return kExitFailed;
    }
    // This second check has to wait for the open store, since it depends on whether the store has
    // users.
    if (!console::CheckConsoleLogins(options.host, token, accounts::StoreHasUsers(*store), error)) {
        std::fprintf(stderr, "vexil-report console: %s (%s)\n", error.c_str(),
                     options.store.conf.c_str());
        return kExitFailed;
    }

    // Blocked before any thread starts, so that only sigwait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    // Threads started later inherit this mask. Left unblocked, either signal would end the process
    // by its default action, before server.Stop() could run.
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    console::ConsoleOptions console;
    console.token = std::move(token);
    // Shown as set: the console sends nothing.
    console.api.alerts = ShownAlertSetup(alertSettings);
    console.api.retention = retention;
    console.secure = transport.Secure();
    console::ConsoleHandler handler(*store, std::move(console));
    console::ConsoleServer server(handler);
    // TLS is set up before Listen, so that the port does not open without it.
    if (transport.OwnTls() && !server.UseTls(transport, error)) {
        std::fprintf(stderr, "vexil-report console: %s\n", error.c_str());
        return kExitFailed;
    }
    if (!server.Listen(options.host, options.port, error)) {
        std::fprintf(stderr, "vexil-report console: cannot listen on %s: %s\n",
                     console::ConsoleAddressText(options.host, options.port).c_str(),
                     error.c_str());
        return kExitFailed;
    }
    std::printf("console on %s\n",
                console::ConsoleUrl(options.host, server.port(), transport).c_str());
    // The process blocks next, and a piped stdout is buffered, so without the flush a reader of
    // the pipe would not see the address.
    std::fflush(stdout);
    int signal = 0;
    // Both signals stop the server alike, so the number stored here is not looked at.
    sigwait(&stop, &signal);
    server.Stop();
    std::printf("stopped\n");
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace cli
