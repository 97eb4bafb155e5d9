/*
 * Builds a metrics page as one growing string, in the order the calls are made. A family's two
 * header lines have to be written before its samples, since nothing is sorted or checked
 * afterwards. Histograms are broken down into ordinary samples, so every sample line gets its
 * labels, escaping and number format by the same path.
 */
#include "PrometheusText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace metrics {

namespace {

void AppendLabels(std::string& out, const MetricLabels& labels)
{
    // No labels means no braces at all: the line is then just name, space, value.
    if (labels.empty()) {
        return;
    }
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += labels[i].first;
        out += "=\"";
        out += EscapeLabelValue(labels[i].second);
        out += '"';
    }
    out += '}';
}

}  // namespace

std::string EscapeLabelValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    // One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b.
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string EscapeHelp(std::string_view help)
{
    std::string out;
    out.reserve(help.size());
    // A double quote stays as it is, because HELP text is not quoted.
    for (char c : help) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string MetricValue(double value)
{
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char text[40];
    // Below 2^53 a whole number prints in full: 1e15 gives 1000000000000000, where %.15g would
    // give 1e+15.
    if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // 0.1 reads back at 15 digits and stops there; 0.1 + 0.2 needs all 17, 0.30000000000000004.
    // Seventeen digits identify any double, so the text of the last round holds even without a
    // break.
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

void PrometheusText::Family(std::string_view name, std::string_view type, std::string_view help)
{
    m_text += "# HELP ";
    m_text += name;
    m_text += ' ';
    m_text += EscapeHelp(help);
    m_text += "\n# TYPE ";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
}

void PrometheusText::Sample(std::string_view name, const MetricLabels& labels, double value)
{
    m_text += name;
    AppendLabels(m_text, labels);
    m_text += ' ';
    m_text += MetricValue(value);
    m_text += '\n';
}

void PrometheusText::Histogram(std::string_view name, const MetricLabels& labels,
                               const HistogramSnapshot& histogram)
{
    const std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    // One round more than there are bounds, the last being +Inf. Bounds 0.1 and 1 with counts 3,
    // 2, 1 give buckets of 3, 5 and 6. A missing count adds nothing.
    for (size_t i = 0; i <= histogram.bounds.size(); ++i) {
        cumulative += i < histogram.counts.size() ? histogram.counts[i] : 0;
        MetricLabels withBound = labels;
        withBound.emplace_back("le", i < histogram.bounds.size() ? MetricValue(histogram.bounds[i])
                                                                 : std::string("+Inf"));
        Sample(bucket, withBound, static_cast<double>(cumulative));
    }
    Sample(std::string(name) + "_sum", labels, histogram.sumSeconds);
    // The same running total as the +Inf bucket, so the two agree.
    Sample(std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

}  // namespace metrics
