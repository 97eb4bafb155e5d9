#pragma once

// The Prometheus text exposition format.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LatencyHistogram.h"

namespace metrics {

// The Prometheus text exposition format (version 0.0.4): each family's
// "# HELP" and "# TYPE" lines, then its samples.
//
//   PrometheusText text;
//   text.Family("vexil_reports_accepted_total", "counter", "Reports stored.");
//   text.Sample("vexil_reports_accepted_total", {{"kind", "error"}}, 12);
//   std::string page = text.Take();
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class PrometheusText {
public:
    // type: "counter", "gauge" or "histogram".
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, const MetricLabels& labels, double value);
    // A histogram family's samples: cumulative _bucket{le=…} up to +Inf,
    // _sum and _count.
    void Histogram(std::string_view name, const MetricLabels& labels,
                   const HistogramSnapshot& histogram);

    std::string Take() { return std::move(m_text); }

private:
    std::string m_text;
};

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A HELP text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: integers as they are, others in the fewest digits that
// read back as the same double; "+Inf", "-Inf", "NaN".
std::string MetricValue(double value);

// The media type of the exposition.
constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
