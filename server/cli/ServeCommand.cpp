#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Commands.h"
#include "FileStore.h"
#include "PayloadKeyFile.h"
#include "ReportIntake.h"
#include "ReportJournal.h"
#include "ReportServer.h"

namespace {

struct ServeOptions {
    std::string host;
    int port = -1;
    std::string confPath;
    std::string outDir;
};

bool ParsePort(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(text);
    return port <= 65535;
}

// HOST:PORT or [V6]:PORT.
bool ParseListen(const std::string& text, std::string& host, int& port)
{
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos || close == 1) {
            return false;
        }
        host = text.substr(1, close - 1);
        return ParsePort(text.substr(close + 2), port);
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    host = text.substr(0, colon);
    return host.find(':') == std::string::npos && ParsePort(text.substr(colon + 1), port);
}

bool ParseOptions(const std::vector<std::string>& args, ServeOptions& options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--listen" && hasValue) {
            if (!ParseListen(args[++i], options.host, options.port)) {
                std::fprintf(stderr, "vexil-report serve: --listen wants HOST:PORT\n");
                return false;
            }
        } else if (arg == "--conf" && hasValue) {
            options.confPath = args[++i];
        } else if (arg == "--out" && hasValue) {
            options.outDir = args[++i];
        } else {
            std::fprintf(stderr, "vexil-report serve: unexpected argument \"%s\"\n", arg.c_str());
            return false;
        }
    }
    if (options.host.empty() || options.confPath.empty() || options.outDir.empty()) {
        std::fprintf(stderr,
                     "usage: vexil-report serve --listen HOST:PORT --conf FILE --out DIR\n");
        return false;
    }
    return true;
}

std::string ListenText(const std::string& host, int port)
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Waits for SIGINT or SIGTERM (blocked in every thread) and stops the server.
class SignalStopper {
public:
    explicit SignalStopper(ReportServer& server) : m_server(server)
    {
        m_thread = std::thread([this] { WaitAndStop(); });
    }
    ~SignalStopper()
    {
        m_served = true;
        ::pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }
    SignalStopper(const SignalStopper&) = delete;
    SignalStopper& operator=(const SignalStopper&) = delete;

private:
    void WaitAndStop()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int signal = 0;
        sigwait(&set, &signal);
        if (m_served) {
            return;
        }
        std::fprintf(stderr, "vexil-report serve: signal %d, stopping\n", signal);
        // The server may still be starting; bounded wait until it runs.
        for (int i = 0; i < 500 && !m_served; ++i) {
            if (m_server.IsRunning()) {
                m_server.Stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ReportServer& m_server;
    std::atomic<bool> m_served{false};
    std::thread m_thread;
};

void BlockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int RunServe(const std::vector<std::string>& args)
{
    ServeOptions options;
    if (!ParseOptions(args, options)) {
        return kExitUsage;
    }
    std::string key;
    std::string error;
    if (!LoadPayloadKey(options.confPath, key, error)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitFailed;
    }

    std::error_code ignored;
    std::filesystem::create_directories(options.outDir, ignored);
    const std::string outDir = std::filesystem::absolute(options.outDir, ignored).string();
    FileStore files;
    ReportJournal journal;
    if (!files.Open(outDir + "/files", error) ||
        !journal.Open(outDir + "/reports.jsonl", stdout, error)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitFailed;
    }

    // Before any thread starts, so that only the stopper receives them.
    BlockStopSignals();
    ReportIntake intake(key, files, journal);
    ReportServer server(intake, ReportServerLimits{});
    if (!server.Bind(options.host, options.port)) {
        std::fprintf(stderr, "vexil-report serve: cannot listen on %s\n",
                     ListenText(options.host, options.port).c_str());
        return kExitFailed;
    }
    std::printf("listening on %s\n", ListenText(options.host, server.port()).c_str());
    std::printf("reports: %s/reports.jsonl  files: %s/files\n", outDir.c_str(), outDir.c_str());
    std::fflush(stdout);

    bool served = false;
    {
        SignalStopper stopper(server);
        served = server.Run();
    }
    std::printf("stopped\n");
    std::fflush(stdout);
    return served ? kExitOk : kExitFailed;
}
