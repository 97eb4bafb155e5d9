// End to end, on loopback:
//  - error reports through the library vs bare keep-alive libcurl POSTs of an
//    envelope of the same size, with and without an identity IP, to a sink
//    that answers at once, and (fewer) to the receiver (vexil-report serve);
//  - a real core dump through SendDumpFile vs the shell pipeline a user would
//    write, with the peak memory of each.
// Prints one JSON object; medians, minima and maxima over the runs.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDump.h"
#include "ReportError.h"
#include "SinkServer.h"
#include "vexilCommon/Config.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string receiver;  // vexil-report
    std::string uploader;  // vexil_dump_upload
    int reports = 2000;
    int runs = 5;
    size_t dumpMib = 48;
};

struct Stats {
    double min = 0, median = 0, max = 0;
};

Stats Summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    Stats stats;
    if (values.empty()) {
        return stats;
    }
    stats.min = values.front();
    stats.max = values.back();
    const size_t n = values.size();
    stats.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return stats;
}

std::string Json(const Stats& s)
{
    char text[160];
    std::snprintf(text, sizeof text, "{\"min\":%.6g,\"median\":%.6g,\"max\":%.6g}", s.min, s.median,
                  s.max);
    return text;
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The receiver as a child process; stopped when this goes.
class Receiver {
public:
    Receiver(const std::string& binary, const std::string& conf, const std::string& out)
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            close(pipeFds[1]);
            const int devNull = ::open("/dev/null", O_WRONLY);
            dup2(devNull, STDERR_FILENO);
            execl(binary.c_str(), binary.c_str(), "serve", "--listen", "127.0.0.1:0", "--conf",
                  conf.c_str(), "--out", out.c_str(), "--sink", "journal",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeFds[1]);
        m_stdout = fdopen(pipeFds[0], "r");
        char line[256];
        const std::string prefix = "listening on 127.0.0.1:";
        while (m_stdout != nullptr && std::fgets(line, sizeof line, m_stdout) != nullptr) {
            if (std::strncmp(line, prefix.c_str(), prefix.size()) == 0) {
                m_port = std::atoi(line + prefix.size());
                break;
            }
        }
        // Keep draining its report lines so it never blocks on a full pipe.
        if (m_port > 0) {
            m_drain = fork();
            if (m_drain == 0) {
                while (std::fgets(line, sizeof line, m_stdout) != nullptr) {
                }
                _exit(0);
            }
        }
    }
    ~Receiver()
    {
        for (pid_t pid : {m_pid, m_drain}) {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
        if (m_stdout != nullptr) {
            std::fclose(m_stdout);
        }
    }
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    pid_t m_drain = -1;
    FILE* m_stdout = nullptr;
    int m_port = 0;
};

size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

double ThreadCpuSeconds()
{
    struct timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Keep-alive POSTs of one body on one handle, as a hand-written client
// would; the connection stays open between calls of Seconds.
class BareClient {
public:
    BareClient(const std::string& url, const std::string& body) : m_body(body)
    {
        m_curl = curl_easy_init();
        m_headers = curl_slist_append(nullptr, "Content-Type: application/json");
        m_headers = curl_slist_append(m_headers, "Expect:");
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_body.data());
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(m_body.size()));
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 30000L);
    }
    ~BareClient()
    {
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_curl);
    }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    double Seconds(int count)
    {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            curl_easy_perform(m_curl);
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    std::string m_body;
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
};

// Runs argv in a child with its standard output captured; its wall time.
bool RunChild(const std::vector<std::string>& argv, double& seconds, std::string& output)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return false;
    }
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    output.clear();
    char chunk[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0) {
        output.append(chunk, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The uploader prints its own peak ("VmHWM: N kB"), in MiB.
double UploaderPeakMib(const std::string& output)
{
    const size_t at = output.find("VmHWM:");
    return at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + 6) / 1024.0;
}

void PointLibraryAt(const std::string& dir, const std::string& server, const std::string& key)
{
    WriteFile(dir + "/conf/report.conf", "server = " + server + "\npayload_key = " + key + "\n");
}

// agent.conf as a deployed agent writes it, with or without an identity IP,
// and a configuration object that has read it.
void UseAgentConf(const std::string& dir, const std::string& identityIp)
{
    std::string conf =
        "machine_uuid = 00000000-0000-4000-8000-000000000000\nclient_version = 1.0.0\n";
    if (!identityIp.empty()) {
        conf += "identity_ip = " + identityIp + "\n";
    }
    WriteFile(dir + "/conf/agent.conf", conf);
    // The bench's own thread is the only one: the object can be replaced.
    CConfig* old = CSingleton<CConfig>::m_pInstance;
    CSingleton<CConfig>::m_pInstance = new CConfig();
    delete old;
}

// Per-report times of one configuration: the library's, and bare keep-alive
// POSTs of an envelope of the same size, measured right after.
struct ErrorSeries {
    std::string identityIp;  // empty: none in agent.conf
    std::vector<double> library, bare, ratio;
    // The same on the thread's processor time, which a busy machine
    // disturbs far less than the wall clock.
    std::vector<double> cpuRatio;
    std::string envelope;
    int posted = 0;
    int attempted = 0;
};

std::string IdentityOfConfig()
{
    std::string identity;
    if (!CSingleton<CConfig>::GetInstance()->GetIdentityIp(identity)) {
        std::vector<std::string> list;
        CSingleton<CConfig>::GetInstance()->GetLocalIpList(list, 512);
        for (const std::string& address : list) {
            if (address.find("127.0.0.1") == std::string::npos &&
                address.find("0.0.0.0") == std::string::npos) {
                identity = address;
                break;
            }
        }
    }
    return identity.empty() ? "vexil_00_00" : identity;
}

// The same bytes a report of the current configuration carries: an
// encrypted record of that size.
std::string EnvelopeLike(const std::string& text)
{
    std::string hex;
    const std::string record =
        "{\"type\":\"err_log\",\"vm_id\":\"\",\"app_name\":\"vexil_e2e_bench\","
        "\"identity_ip\":\"" +
        IdentityOfConfig() + "\",\"error_no\":7,\"app_version\":\"1.0.0\",\"logdata\":\"" + text +
        "0/0\",\"uuid\":\"00000000-0000-4000-8000-000000000000\"}";
    CReportError::EncryptPostBuffer(record, hex);
    return "{\"version\":1,\"data\":\"" + hex + "\"}";
}

// Error reports in blocks, each followed by as many bare POSTs, so that a
// load that comes and goes on the machine falls on both alike. Distinct
// texts, so that the report gate lets every one through; the first run warms
// up and is not kept. A server that may refuse (the receiver, under its own
// limits) counts what got through; against the sink every report must.
bool MeasureErrorReports(ErrorSeries* series, const std::string& server, const std::string& text,
                         int run, int reports, bool everyOne)
{
    constexpr int kBlock = 50;
    if (series->envelope.empty()) {
        series->envelope = EnvelopeLike(text);
    }
    BareClient bare("http://" + server + "/update", series->envelope);
    double seconds = 0;
    double bareSeconds = 0;
    double cpu = 0;
    double bareCpu = 0;
    int sent = 0;
    for (int done = 0; done < reports;) {
        const int block = std::min(kBlock, reports - done);
        const double cpuStart = ThreadCpuSeconds();
        const auto start = Clock::now();
        for (int i = done; i < done + block; ++i) {
            const std::string errInfo = text + std::to_string(run) + "/" + std::to_string(i);
            sent +=
                CReportError::SendErrInfo(errInfo, static_cast<CReportError::_enErrNo>(7)) ? 1 : 0;
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        const double cpuBetween = ThreadCpuSeconds();
        cpu += cpuBetween - cpuStart;
        bareSeconds += bare.Seconds(block);
        bareCpu += ThreadCpuSeconds() - cpuBetween;
        done += block;
    }
    if (run > 0) {
        series->posted += sent;
        series->attempted += reports;
    }
    if (everyOne && sent != reports) {
        std::fprintf(stderr, "only %d of %d error reports were posted\n", sent, reports);
        return false;
    }
    if (run > 0) {
        series->library.push_back(seconds / reports * 1e6);
        series->bare.push_back(bareSeconds / reports * 1e6);
        series->ratio.push_back(seconds / bareSeconds);
        series->cpuRatio.push_back(cpu / bareCpu);
    }
    return true;
}

std::string SeriesJson(const ErrorSeries& series)
{
    return "{\"error_report_us\":" + Json(Summarise(series.library)) +
           ",\"bare_post_us\":" + Json(Summarise(series.bare)) +
           ",\"error_vs_bare\":" + Json(Summarise(series.ratio)) +
           ",\"cpu_error_vs_bare\":" + Json(Summarise(series.cpuRatio)) +
           ",\"envelope_bytes\":" + std::to_string(series.envelope.size()) +
           ",\"posted\":" + std::to_string(series.posted) +
           ",\"attempted\":" + std::to_string(series.attempted) + "}";
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--receiver") {
            options.receiver = value;
        } else if (name == "--uploader") {
            options.uploader = value;
        } else if (name == "--reports") {
            options.reports = std::atoi(value.c_str());
        } else if (name == "--runs") {
            options.runs = std::atoi(value.c_str());
        } else if (name == "--dump-mib") {
            options.dumpMib = std::strtoul(value.c_str(), nullptr, 10);
        } else {
            return false;
        }
    }
    return !options.receiver.empty() && !options.uploader.empty() && options.runs > 0 &&
           options.reports > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: vexil_e2e_bench --receiver VEXIL_REPORT --uploader VEXIL_DUMP_UPLOAD "
                     "[--reports N] [--runs N] [--dump-mib N]\n");
        return 2;
    }
    char pattern[] = "/tmp/vexil-e2e-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    // Dumps are large: the directory goes on every way out.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::system(("rm -rf " + dir).c_str()); }
    } const cleanup{dir};
    mkdir((dir + "/conf").c_str(), 0700);
    const std::string key = "e2eB3nch";
    const std::string serverConf = dir + "/server.conf";
    WriteFile(serverConf, "payload_key = " + key + "\n");
    Receiver receiver(options.receiver, serverConf, dir + "/received");
    if (receiver.port() <= 0) {
        std::fprintf(stderr, "the receiver did not start\n");
        return 1;
    }
    const std::string server = "127.0.0.1:" + std::to_string(receiver.port());
    PointLibraryAt(dir, server, key);
    setenv("VEXIL_APP_DIR", dir.c_str(), 1);
    setenv("VEXIL_REPORT_CONF", (dir + "/conf/report.conf").c_str(), 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Error reports in the two configurations an agent runs in, side by side
    // in every run: a deployed agent names its identity in agent.conf; one
    // that does not takes the first local address as its identity. They go
    // to a sink that answers at once, so that the figures are what the
    // sender pays; the receiver, which makes each report durable before it
    // answers, is measured apart with fewer reports.
    bench::SinkServer sink;
    const std::string sinkServer = "127.0.0.1:" + std::to_string(sink.port());
    const std::string text(200, 'e');
    ErrorSeries named;
    named.identityIp = "10.20.30.40";
    ErrorSeries unnamed;
    ErrorSeries toReceiver;
    toReceiver.identityIp = "10.20.30.40";
    for (int run = 0; run <= options.runs; ++run) {
        PointLibraryAt(dir, sinkServer, key);
        for (ErrorSeries* series : {&named, &unnamed}) {
            UseAgentConf(dir, series->identityIp);
            if (!MeasureErrorReports(series, sinkServer, text, run, options.reports, true)) {
                return 1;
            }
        }
        PointLibraryAt(dir, server, key);
        UseAgentConf(dir, toReceiver.identityIp);
        MeasureErrorReports(&toReceiver, server, text + "r", run, std::max(1, options.reports / 4),
                            false);
    }

    // The core dump.
    const std::string dump = bench::MakeCoreDump(options.dumpMib << 20, dir, true);
    if (dump.empty()) {
        std::fprintf(stderr, "no core dump could be made (is gdb installed?)\n");
        return 1;
    }
    const std::string dumpPath = dir + "/core.bench";
    const std::string keyFile = dir + "/key";
    WriteFile(keyFile, key);
    // Both uploads go to the sink, so that the figures are what the sender
    // pays; the receiver's own work is measured apart.
    PointLibraryAt(dir, sinkServer, key);
    std::vector<double> uploadSeconds, pipelineSeconds, uploadPeak, pipelinePeak, speedup;
    std::string output;
    for (int run = 0; run <= options.runs; ++run) {
        WriteFile(dumpPath, dump);
        double seconds = 0;
        if (!RunChild({options.uploader, dumpPath, "bench"}, seconds, output)) {
            std::fprintf(stderr, "SendDumpFile failed\n");
            return 1;
        }
        const double peak = UploaderPeakMib(output);
        WriteFile(dumpPath, dump);
        const std::string pipeline =
            "gzip -6 < " + dumpPath +
            " | base64 -w0 | openssl enc -aes-256-cbc -pbkdf2 -pass file:" + keyFile +
            " | xxd -p | tr -d '\\n' | curl -s -o /dev/null --data-binary @- http://" + sinkServer +
            "/update";
        const std::string timeFile = dir + "/pipeline.time";
        double shellSeconds = 0;
        RunChild({"/usr/bin/time", "-f", "%M", "-o", timeFile, "/bin/sh", "-c", pipeline},
                 shellSeconds, output);
        std::ifstream timeText(timeFile);
        double shellPeakKib = 0;
        timeText >> shellPeakKib;
        if (run > 0) {
            uploadSeconds.push_back(seconds);
            uploadPeak.push_back(peak);
            pipelineSeconds.push_back(shellSeconds);
            pipelinePeak.push_back(shellPeakKib / 1024.0);
            speedup.push_back(shellSeconds / seconds);
        }
    }

    // The same upload to the receiver, which inflates and stores the dump
    // before it answers.
    PointLibraryAt(dir, server, key);
    std::vector<double> receiverSeconds;
    for (int run = 0; run < options.runs; ++run) {
        WriteFile(dumpPath, dump);
        double seconds = 0;
        if (RunChild({options.uploader, dumpPath, "bench"}, seconds, output)) {
            receiverSeconds.push_back(seconds);
        }
    }

    // A busy process's dump of the same size, whose body turns out over the
    // limit: refused, but what did packing it cost?
    const std::string busyDump = bench::MakeCoreDump(options.dumpMib << 20, dir, false);
    std::vector<double> refusedPeak;
    for (int run = 0; run < options.runs && !busyDump.empty(); ++run) {
        WriteFile(dumpPath, busyDump);
        double seconds = 0;
        if (RunChild({options.uploader, dumpPath, "bench"}, seconds, output)) {
            std::fprintf(stderr, "note: the busy dump fitted the body limit\n");
        }
        refusedPeak.push_back(UploaderPeakMib(output));
    }

    std::printf(
        "{\"reports\":%d,\"runs\":%d,\"identity_named\":%s,\"identity_local\":%s,"
        "\"to_receiver\":%s,"
        "\"dump_bytes\":%zu,"
        "\"send_dump_s\":%s,\"pipeline_s\":%s,\"pipeline_vs_send_dump\":%s,"
        "\"send_dump_peak_mib\":%s,\"pipeline_peak_mib\":%s,\"busy_dump_bytes\":%zu,"
        "\"refused_dump_peak_mib\":%s,\"send_dump_to_receiver_s\":%s}\n",
        options.reports, options.runs, SeriesJson(named).c_str(), SeriesJson(unnamed).c_str(),
        SeriesJson(toReceiver).c_str(), dump.size(), Json(Summarise(uploadSeconds)).c_str(),
        Json(Summarise(pipelineSeconds)).c_str(), Json(Summarise(speedup)).c_str(),
        Json(Summarise(uploadPeak)).c_str(), Json(Summarise(pipelinePeak)).c_str(), busyDump.size(),
        Json(Summarise(refusedPeak)).c_str(), Json(Summarise(receiverSeconds)).c_str());
    return 0;
}
