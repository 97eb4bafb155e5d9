// The processor time the sending process pays per error report, beside a
// bare keep-alive POST of a body of the same size:
//  - library: CReportError::SendErrInfo, distinct texts (the gate lets each
//    one through);
//  - client:  the host's HTTP client (GetHttpInstance()->HttpPost) posting
//    a ready envelope, as the library's own post does;
//  - bare:    one libcurl handle set up once, curl_easy_perform per POST.
// The sink answering them runs in a child process, so that the process's
// processor time (CLOCK_PROCESS_CPUTIME_ID) is the sender's alone. The three
// alternate in blocks, so that a load that comes and goes falls on all alike.
//
// usage: vexil_report_cost_bench [--reports N] [--runs N] [--json]
//                                [--only library|client|bare] [--sink-cpus LIST]
// --only sends that kind alone (for a profiler), prints its figures.
// --sink-cpus pins the sink's process to those CPUs (comma-separated), so
// that with the sender pinned elsewhere (taskset) neither preempts the other.
#include <curl/curl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ReportError.h"
#include "SinkServer.h"
#include "vexilCommon/Config.h"
#include "vexilCommon/HttpClient.h"

namespace {

// Posts of one kind before the next kind has its turn: with 2000 reports, each run makes 40
// rounds.
constexpr int kBlock = 50;
constexpr size_t kTextSize = 200;
const char kPayloadKey[] = "c0stB3nc";

// An empty only means all three kinds, and an empty sinkCpus leaves the sink unpinned.
struct Options {
    int reports = 2000;
    int runs = 7;
    bool json = false;
    std::string only;
    std::vector<int> sinkCpus;
};

// Counts every thread of this process, so work that a sender hands to a thread of its own is
// included. The sink's child process is not.
double ProcessCpuSeconds()
{
    struct timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The stream is closed on return, so the content has left its buffer before anything reads the
// file.
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The sink in a child process; its port comes back through a pipe. The
// child ends when this goes.
class SinkProcess {
public:
    // The child never returns from here: it serves in RunSink and leaves by _exit. The parent
    // waits until the port arrives, and if the pipe, the fork or the sink fails the port stays 0,
    // which main tests.
    explicit SinkProcess(const std::vector<int>& cpus)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            // Before the sink is made, since threads inherit the affinity of the thread that
            // starts them.
            PinTo(cpus);
            RunSink(fds[1]);
            // Reached only when the port could not be written. _exit runs no destructors or exit
            // handlers and flushes no stdio buffers copied from the parent.
            _exit(0);
        }
        // The parent must drop its writing end: if the child dies without a port, the read then
        // sees the end of the pipe instead of blocking for good.
        close(fds[1]);
        int port = 0;
        if (m_pid > 0 && read(fds[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) {
            m_port = port;
        }
        close(fds[0]);
    }
    // The wait reaps the child, so none is left behind as a zombie. Without a child, m_pid is -1,
    // which kill would take to mean every process it may signal: hence the test.
    ~SinkProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same child a second time.
    SinkProcess(const SinkProcess&) = delete;
    SinkProcess& operator=(const SinkProcess&) = delete;

    int port() const { return m_port; }

private:
    static void PinTo(const std::vector<int>& cpus)
    {
        if (cpus.empty()) {
            return;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) {
            CPU_SET(cpu, &set);
        }
        // A failure is only reported: the benchmark goes on with the sink unpinned.
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::perror("sched_setaffinity");
        }
    }

    // Serves until SIGTERM (or until the parent is gone, checked each second).
    static void RunSink(int portPipe)
    {
        bench::SinkServer sink;
        const int port = sink.port();
        if (write(portPipe, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
            return;
        }
        // The port has been passed on, and the parent reads nothing more from the pipe.
        close(portPipe);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigprocmask(SIG_BLOCK, &stop, nullptr);
        const struct timespec second {
            1, 0
        };
        // Without a signal the wait returns -1 after a second, and the parent is looked at. An
        // orphan is handed to process 1, which ends the loop even if the parent died without
        // running its destructor.
        while (sigtimedwait(&stop, nullptr, &second) < 0 && getppid() != 1) {
        }
        // The sink's threads end with the process; no need to join them.
        _exit(0);
    }

    pid_t m_pid = -1;
    int m_port = 0;
};

// Must return the full size, since libcurl takes a smaller number as a failed write. Without a
// callback the answers would go to stdout, among the figures.
size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Keep-alive POSTs of one body on one handle whose options are set once.
class BareClient {
public:
    // libcurl does not copy the data given as CURLOPT_POSTFIELDS, so the handle points into
    // m_body, which must stay unchanged as long as the handle posts. This is also why the class
    // cannot be copied.
    BareClient(const std::string& url, const std::string& body) : m_body(body)
    {
        m_curl = curl_easy_init();
        m_headers = curl_slist_append(nullptr, "Content-Type: application/json");
        // A header with nothing after the colon takes out libcurl's own, so no post waits for a
        // 100 Continue.
        m_headers = curl_slist_append(m_headers, "Expect:");
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_body.data());
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(m_body.size()));
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_PROXY, "");
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 30000L);
    }
    ~BareClient()
    {
        // The handle only refers to the list, and cleaning up the handle does not free it.
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_curl);
    }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    // Uses the one handle again, so its connection stays open between posts. Anything but a
    // completed transfer with status 200 counts as a failure.
    bool Post()
    {
        long status = 0;
        return curl_easy_perform(m_curl) == CURLE_OK &&
               curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
               status == 200;
    }

private:
    std::string m_body;
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
};

// An envelope of the size the library posts: the same record, encrypted the
// same way.
std::string EnvelopeLike(const std::string& errInfo)
{
    // The configuration instance must exist and name the identity by now, so main calls this after
    // NewInstance.
    CConfig* config = CSingleton<CConfig>::GetInstance();
    std::string identity;
    std::string version;
    config->GetIdentityIp(identity);
    config->GetClientVersion(version);
    // errInfo goes in unescaped, which holds for the texts of TextsOfRun: digits, a slash, a space
    // and the letter e. The error number 7 is the one SendOne passes to the library.
    const std::string record = "{\"type\":\"err_log\",\"vm_id\":\"\",\"app_name\":\"" +
                               std::string(program_invocation_short_name) +
                               "\",\"identity_ip\":\"" + identity +
                               "\",\"error_no\":7,\"app_version\":\"" + version +
                               "\",\"logdata\":\"" + errInfo + "\",\"uuid\":\"" + GetUuid() + "\"}";
    std::string hex;
    // An empty result stands for a failed encryption; main stops on it.
    if (!CReportError::EncryptPostBuffer(record, hex)) {
        return {};
    }
    return "{\"version\":1,\"data\":\"" + hex + "\"}";
}

// Sums over all blocks of one kind in one run: Send adds to them and never resets them.
struct Figures {
    double cpu = 0;   // seconds of the process's processor time
    double wall = 0;  // seconds
    int ok = 0;
};

// kKinds is the number of kinds and sizes the arrays indexed by Kind. kKindNames, and labels in
// main, must keep the same order.
enum Kind { kLibrary, kClient, kBare, kKinds };
const char* const kKindNames[kKinds] = {"library", "client", "bare"};

// Lives through all runs, so the bare handle keeps its connection from the warm-up on.
class Senders {
public:
    Senders(const std::string& url, const std::string& envelope)
        : m_url(url), m_envelope(envelope), m_bare(url, envelope)
    {
    }

    // count sends of one kind; texts[first..] are the library's.
    void Send(Kind kind, const std::vector<std::string>& texts, size_t first, int count,
              Figures& figures)
    {
        // The clocks are read around the whole block and not around each post, so that their own
        // cost is shared by up to 50 posts.
        const double cpu = ProcessCpuSeconds();
        const double wall = WallSeconds();
        int ok = 0;
        for (int i = 0; i < count; ++i) {
            // The text is looked up for every kind, though only the library uses it, so that the
            // loop costs each kind the same.
            ok += SendOne(kind, texts[first + static_cast<size_t>(i)]) ? 1 : 0;
        }
        figures.wall += WallSeconds() - wall;
        figures.cpu += ProcessCpuSeconds() - cpu;
        figures.ok += ok;
    }

private:
    bool SendOne(Kind kind, const std::string& text)
    {
        switch (kind) {
            case kLibrary:
                return CReportError::SendErrInfo(text, static_cast<CReportError::_enErrNo>(7));
            case kClient: {
                std::string response;
                return GetHttpInstance()->HttpPost(m_url, m_envelope, response, 30000, 1, 1);
            }
            // Stands for kBare.
            default:
                return m_bare.Post();
        }
    }

    std::string m_url;
    std::string m_envelope;
    BareClient m_bare;
};

struct Stats {
    double min = 0, median = 0, max = 0;
};

// Sorts its own copy. Seven runs give the fourth value as the median; an even number gives the
// mean of the middle two, so 1, 2, 3 and 4 give 2.5. No values give zeros.
Stats Summarise(std::vector<double> values)
{
    Stats stats;
    if (values.empty()) {
        return stats;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    stats.min = values.front();
    stats.max = values.back();
    stats.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return stats;
}

// Four significant digits, whatever the size: 123.456 is written as 123.5.
std::string Json(const Stats& s)
{
    char text[160];
    std::snprintf(text, sizeof text, "{\"min\":%.4g,\"median\":%.4g,\"max\":%.4g}", s.min, s.median,
                  s.max);
    return text;
}

// Only --json stands alone; every other name takes the next argument as its value. False makes
// main print the usage.
bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--json") {
            options.json = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        if (name == "--reports") {
            options.reports = std::atoi(value.c_str());
        } else if (name == "--runs") {
            options.runs = std::atoi(value.c_str());
        } else if (name == "--only") {
            options.only = value;
        } else if (name == "--sink-cpus") {
            // For "2,5" the first pass takes "2" and moves to position 2. There find meets no
            // comma, min turns that into the length 3, and "5" is taken. Position 4 then ends the
            // loop.
            for (size_t at = 0; at < value.size();) {
                const size_t comma = std::min(value.find(',', at), value.size());
                options.sinkCpus.push_back(std::atoi(value.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        } else {
            return false;
        }
    }
    const bool knownOnly = options.only.empty() || options.only == "library" ||
                           options.only == "client" || options.only == "bare";
    // atoi gives 0 for text that is not a number, so such counts are refused here too.
    return knownOnly && options.reports > 0 && options.runs > 0;
}

// Distinct texts of one size for a run, made before the clock starts.
std::vector<std::string> TextsOfRun(int run, int count)
{
    // The run and the index in front make each text unique in the whole program: run 3, index 12
    // starts with "3/12 " and is filled up with 195 letters to 200.
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string text = std::to_string(run) + "/" + std::to_string(i) + " ";
        text.resize(kTextSize, 'e');
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: vexil_report_cost_bench [--reports N] [--runs N] [--json] "
                     "[--only library|client|bare] [--sink-cpus LIST]\n");
        return 2;
    }
    // Before any thread: the sink's process is forked from this one.
    SinkProcess sink(options.sinkCpus);
    if (sink.port() <= 0) {
        std::fprintf(stderr, "the sink did not start\n");
        return 1;
    }
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/vexil-cost-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string dir = pattern;
    // Removes the directory on every return from main after this point, the early ones included.
    // It is declared after the sink and before the senders, so the senders go first and the sink's
    // process last.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::system(("rm -rf " + dir).c_str()); }
    } const cleanup{dir};
    mkdir((dir + "/conf").c_str(), 0700);
    const std::string server = "127.0.0.1:" + std::to_string(sink.port());
    WriteFile(dir + "/conf/report.conf",
              "server = " + server + "\npayload_key = " + kPayloadKey + "\n");
    // As a deployed agent writes it: its identity named.
    WriteFile(dir + "/conf/agent.conf",
              "identity_ip = 10.20.30.40\nmachine_uuid = 00000000-0000-4000-8000-000000000000\n"
              "client_version = 1.0.0\n");
    // Set before the configuration instance is made, so that whatever it reads while being made
    // finds these paths.
    setenv("VEXIL_APP_DIR", dir.c_str(), 1);
    setenv("VEXIL_REPORT_CONF", (dir + "/conf/report.conf").c_str(), 1);
    setenv("VEXIL_AGENT_CONF", (dir + "/conf/agent.conf").c_str(), 1);
    CSingleton<CConfig>::NewInstance();

    const std::string url = "http://" + server + "/update";
    // All texts have the same length, so one envelope stands for the size of them all.
    const std::string envelope = EnvelopeLike(TextsOfRun(0, 1)[0]);
    if (envelope.empty()) {
        std::fprintf(stderr, "no envelope could be made\n");
        return 1;
    }
    Senders senders(url, envelope);
    std::vector<Kind> kinds = {kLibrary, kClient, kBare};
    if (!options.only.empty()) {
        kinds.assign(1, options.only == "library"  ? kLibrary
                        : options.only == "client" ? kClient
                                                   : kBare);
    }

    // Run 0 warms up (the key's derivation, the connections) and is not kept.
    std::vector<double> cpuUs[kKinds], wallUs[kKinds], cpuRatio, clientRatio, wallRatio;
    // One pass more than asked for, as run 0 is dropped: 7 runs make 8 passes.
    for (int run = 0; run <= options.runs; ++run) {
        const std::vector<std::string> texts = TextsOfRun(run, options.reports);
        Figures figures[kKinds];
        // The last block takes what is left: 120 reports go as 50, 50 and 20.
        for (int done = 0; done < options.reports; done += kBlock) {
            const int block = std::min(kBlock, options.reports - done);
            // Each kind sends the same stretch of reports before any moves on, so a passing load
            // touches them about equally.
            for (Kind kind : kinds) {
                senders.Send(kind, texts, static_cast<size_t>(done), block, figures[kind]);
            }
        }
        for (Kind kind : kinds) {
            // One failed post ends the benchmark: a failure costs a different amount of time than
            // a success, and the figures are divided by the full number of reports.
            if (figures[kind].ok != options.reports) {
                std::fprintf(stderr, "%s: only %d of %d posts succeeded\n", kKindNames[kind],
                             figures[kind].ok, options.reports);
                return 1;
            }
        }
        if (run == 0) {
            continue;
        }
        for (Kind kind : kinds) {
            // Seconds for the run become microseconds per post: 0.5 s over 2000 reports is 250.
            cpuUs[kind].push_back(figures[kind].cpu / options.reports * 1e6);
            wallUs[kind].push_back(figures[kind].wall / options.reports * 1e6);
        }
        // Ratios need all three kinds, so --only yields none. They are taken within a run, whose
        // kinds shared the same load, and only then summarised; a ratio of the medians could mix
        // different runs.
        if (kinds.size() == kKinds) {
            cpuRatio.push_back(figures[kLibrary].cpu / figures[kBare].cpu);
            clientRatio.push_back(figures[kClient].cpu / figures[kBare].cpu);
            wallRatio.push_back(figures[kLibrary].wall / figures[kBare].wall);
        }
    }

    double load[1] = {0};
    // If the load cannot be read, the 0 set above is what gets printed.
    getloadavg(load, 1);
    if (options.json) {
        std::string out = "{\"reports\":" + std::to_string(options.reports) +
                          ",\"runs\":" + std::to_string(options.runs) +
                          ",\"envelope_bytes\":" + std::to_string(envelope.size());
        for (Kind kind : kinds) {
            // The keys are built from the kind's name, as in library_cpu_us, so renaming a kind
            // changes the output for whoever parses it.
            out += std::string(",\"") + kKindNames[kind] +
                   "_cpu_us\":" + Json(Summarise(cpuUs[kind])) + ",\"" + kKindNames[kind] +
                   "_wall_us\":" + Json(Summarise(wallUs[kind]));
        }
        if (kinds.size() == kKinds) {
            out += ",\"cpu_library_vs_bare\":" + Json(Summarise(cpuRatio)) +
                   ",\"cpu_client_vs_bare\":" + Json(Summarise(clientRatio)) +
                   ",\"wall_library_vs_bare\":" + Json(Summarise(wallRatio));
        }
        char tail[64];
        // Also closes the object opened with the report count.
        std::snprintf(tail, sizeof tail, ",\"load_average_end\":%.1f}", load[0]);
        std::printf("%s%s\n", out.c_str(), tail);
        return 0;
    }
    std::printf("%d runs of %d posts each, %zu-byte envelope, load average %.1f at the end\n",
                options.runs, options.reports, envelope.size(), load[0]);
    std::printf("%-44s %10s %10s %10s\n", "per post (µs)", "median", "min", "max");
    const char* const labels[kKinds] = {"library: SendErrInfo, process CPU",
                                        "host client: HttpPost, process CPU",
                                        "bare libcurl keep-alive POST, process CPU"};
    for (Kind kind : kinds) {
        const Stats s = Summarise(cpuUs[kind]);
        std::printf("%-44s %10.2f %10.2f %10.2f\n", labels[kind], s.median, s.min, s.max);
    }
    for (Kind kind : kinds) {
        const Stats s = Summarise(wallUs[kind]);
        // The joined string is a temporary that lives until the call ends, so its pointer holds
        // while printf reads it.
        std::printf("%-44s %10.2f %10.2f %10.2f\n",
                    (std::string(kKindNames[kind]) + ", wall").c_str(), s.median, s.min, s.max);
    }
    if (kinds.size() == kKinds) {
        // These are medians of the ratios per run, so they need not equal the quotient of the
        // medians printed above.
        const Stats cpu = Summarise(cpuRatio);
        const Stats client = Summarise(clientRatio);
        const Stats wall = Summarise(wallRatio);
        std::printf("%-44s %10.3f %10.3f %10.3f\n", "library / bare, process CPU", cpu.median,
                    cpu.min, cpu.max);
        std::printf("%-44s %10.3f %10.3f %10.3f\n", "host client / bare, process CPU",
                    client.median, client.min, client.max);
        std::printf("%-44s %10.3f %10.3f %10.3f\n", "library / bare, wall", wall.median, wall.min,
                    wall.max);
    }
    return 0;
}
