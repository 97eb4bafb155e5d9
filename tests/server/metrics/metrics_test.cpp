// The metrics' exposition as a Prometheus server parses it: escaping,
// cumulative buckets with their bounds included, +Inf, _sum and _count;
// and the registry, whose parts leave it when they go.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LatencyHistogram.h"
#include "MetricsRegistry.h"
#include "PrometheusText.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// One raw string with its two expected forms. They differ because a label value stands between
// quotes, while help text runs to the end of its line.
struct EscapeCase {
    const char* raw;
    const char* label;
    const char* help;
};

TEST(PrometheusText, EscapesLabelValuesAndHelp)
{
    const std::vector<EscapeCase> cases = {
        {"plain", "plain", "plain"},
        {"a\"b", "a\\\"b", "a\"b"},  // quotes only in label values
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"a\nb", "a\\nb", "a\\nb"},
        {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
        {"tab\there", "tab\there", "tab\there"},
        {"", "", ""},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(metrics::EscapeLabelValue(c.raw), c.label) << c.raw;
        EXPECT_EQ(metrics::EscapeHelp(c.raw), c.help) << c.raw;
    }
}

TEST(PrometheusText, WritesValuesPrometheusReadsBack)
{
    // The text is the shortest that reads back as the same double, so 0.1 stays "0.1" and is not
    // padded to 17 digits. The infinities need the signed spelling of the exposition format.
    const std::vector<std::pair<double, const char*>> cases = {
        {0, "0"},
        {12, "12"},
        {-3, "-3"},
        {0.1, "0.1"},
        {0.0025, "0.0025"},
        {2.5, "2.5"},
        {1e300, "1e+300"},
        {0.1 + 0.2, "0.30000000000000004"},  // needs all 17 digits to read back
        {1.0 / 0.0, "+Inf"},
        {-1.0 / 0.0, "-Inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(metrics::MetricValue(c.first), c.second) << c.first;
    }
    // The sign of the NaN that 0.0 / 0.0 yields is not fixed by the language, and the text must
    // show none.
    EXPECT_EQ(metrics::MetricValue(0.0 / 0.0), "NaN");
}

TEST(PrometheusText, FamilyLinesThenSamplesWithEscapedLabels)
{
    metrics::PrometheusText text;
    text.Family("vexil_x_total", "counter", "Things\nseen.");
    text.Sample("vexil_x_total", {{"kind", "a\"b"}, {"code", "200"}}, 3);
    text.Sample("vexil_x_total", {}, 4);
    // Labels keep the order they were given in, an empty list leaves out the braces, and the
    // newline in the help is escaped so that it cannot start a line of its own.
    EXPECT_EQ(text.Take(),
              "# HELP vexil_x_total Things\\nseen.\n"
              "# TYPE vexil_x_total counter\n"
              "vexil_x_total{kind=\"a\\\"b\",code=\"200\"} 3\n"
              "vexil_x_total 4\n");
}

TEST(LatencyHistogram, BucketsAreCumulativeAndABoundIsInItsOwnBucket)
{
    // Three observations (0.0005, 0.001 and the negative one) fall in the first bucket. Each later
    // bucket adds one: 0.001001 makes 4, 0.1 makes 5, 2.5 makes 6 at +Inf. The sum is 0.0005 +
    // 0.001 + 0.001001 + 0.1 + 2.5 + 0 = 2.602501, so the negative duration must not lower it.
    metrics::LatencyHistogram histogram({0.001, 0.01, 0.1});
    histogram.Observe(microseconds(500));   // 0.0005: first bucket
    histogram.Observe(milliseconds(1));     // exactly the first bound: still the first
    histogram.Observe(microseconds(1001));  // just over: second
    histogram.Observe(milliseconds(100));   // exactly the last bound
    histogram.Observe(milliseconds(2500));  // beyond every bound: +Inf only
    histogram.Observe(milliseconds(-5));    // a clock that stepped back counts as 0
    metrics::PrometheusText text;
    text.Histogram("vexil_commit_seconds", {{"store", "s"}}, histogram.Snapshot());
    EXPECT_EQ(text.Take(),
              "vexil_commit_seconds_bucket{store=\"s\",le=\"0.001\"} 3\n"
              "vexil_commit_seconds_bucket{store=\"s\",le=\"0.01\"} 4\n"
              "vexil_commit_seconds_bucket{store=\"s\",le=\"0.1\"} 5\n"
              "vexil_commit_seconds_bucket{store=\"s\",le=\"+Inf\"} 6\n"
              "vexil_commit_seconds_sum{store=\"s\"} 2.602501\n"
              "vexil_commit_seconds_count{store=\"s\"} 6\n");
}

TEST(LatencyHistogram, AnEmptyHistogramStillHasEveryBucket)
{
    metrics::LatencyHistogram histogram(metrics::StoreLatencyBounds());
    metrics::PrometheusText text;
    text.Histogram("h", {}, histogram.Snapshot());
    const std::string page = text.Take();
    // Zero buckets are still written, so the series exist before the first observation. With no
    // labels of its own, the sample carries le alone.
    EXPECT_NE(page.find("h_bucket{le=\"0.0005\"} 0\n"), std::string::npos) << page;
    EXPECT_NE(page.find("h_bucket{le=\"10\"} 0\n"), std::string::npos) << page;
    EXPECT_NE(page.find("h_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n"), std::string::npos)
        << page;
}

TEST(LatencyHistogram, CountsFromManyThreadsAddUp)
{
    metrics::LatencyHistogram histogram(metrics::StoreLatencyBounds());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&histogram, t] {
            for (int i = 0; i < 10000; ++i) {
                // The values run from 0 to 706 microseconds, on both sides of the 0.0005 s bound,
                // so the threads compete for more than one bucket as well as for the total.
                histogram.Observe(microseconds(t * 100 + i % 7));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Taken after the joins, when no Observe is still running; only then must the numbers be
    // exact: 8 threads times 10000.
    const metrics::HistogramSnapshot snapshot = histogram.Snapshot();
    EXPECT_EQ(snapshot.count, 80000u);
    uint64_t total = 0;
    // The snapshot holds each bucket's own count. Cumulative counts would add up to more than
    // 80000 here, so the adding up belongs to the text writer.
    for (uint64_t count : snapshot.counts) {
        total += count;
    }
    EXPECT_EQ(total, 80000u);
}

TEST(MetricsRegistry, CollectorsInOrderAndGoneWithTheirRegistration)
{
    metrics::MetricsRegistry registry;
    // The returned registration keeps the collector in the registry, so it has to be held in a
    // variable; a discarded one would take the collector out at once.
    metrics::MetricsRegistration first =
        registry.AddCollector([](metrics::PrometheusText& text) { text.Sample("first", {}, 1); });
    {
        metrics::MetricsRegistration second = registry.AddCollector(
            [](metrics::PrometheusText& text) { text.Sample("second", {}, 2); });
        EXPECT_EQ(registry.Exposition(), "first 1\nsecond 2\n");
    }
    EXPECT_EQ(registry.Exposition(), "first 1\n");
    // Moving hands the entry over: the collector is still listed, once, and the emptied first has
    // nothing left to remove when it is destroyed.
    metrics::MetricsRegistration moved = std::move(first);
    EXPECT_EQ(registry.Exposition(), "first 1\n");
    // Reset takes the collector out early, without waiting for the end of the scope.
    moved.Reset();
    EXPECT_EQ(registry.Exposition(), "");
}

TEST(MetricsRegistry, HealthyUntilACheckFailsAndSaysWhy)
{
    metrics::MetricsRegistry registry;
    std::string why;
    // With no checks registered the registry counts as healthy.
    EXPECT_TRUE(registry.Healthy(why));
    // A plain bool is enough, as this test starts no threads. It must outlive the check that
    // captures it by reference.
    bool diskFull = false;
    metrics::MetricsRegistration ok = registry.AddHealthCheck([](std::string&) { return true; });
    metrics::MetricsRegistration disk = registry.AddHealthCheck([&diskFull](std::string& reason) {
        reason = "the disk is full";
        return !diskFull;
    });
    EXPECT_TRUE(registry.Healthy(why));
    diskFull = true;
    // One failing check is enough, even after another has passed, and the reason is the failing
    // one's.
    EXPECT_FALSE(registry.Healthy(why));
    EXPECT_EQ(why, "the disk is full");
    // diskFull is still true, so health returns only because the check has left the registry.
    disk.Reset();
    EXPECT_TRUE(registry.Healthy(why));
}

}  // namespace
