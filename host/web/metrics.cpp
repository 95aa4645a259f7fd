// SPDX-License-Identifier: Apache-2.0
#include "metrics.h"

#include "json_text.h"

#include <QtCore/QFile>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace tarvik::web {

using tarvik::runtime::Counters;

void RoundTrips::observe(const tarvik::runtime::Exchange &e) {
    // Requests that were not sent, or have no measured time, would distort the histogram and are
    // left out.
    if (!e.sent || e.roundTripUs < 0) return;
    const double s = double(e.roundTripUs) / 1e6;
    size_t b = 0;
    while (b < bounds.size() && s > bounds[b]) ++b;
    // Each time goes into exactly one bucket, and snapshot does the adding up. A time equal to a
    // bound belongs to that bound: 1500 us is over 0.001 but not 0.002 and lands in bucket 1,
    // while 6 s passes all twelve bounds and lands in the extra last one.
    buckets_[b].fetch_add(1, std::memory_order_relaxed);
    sumUs_.fetch_add(uint64_t(e.roundTripUs), std::memory_order_relaxed);
}

RoundTrips::Snapshot RoundTrips::snapshot() const {
    Snapshot s;
    uint64_t running = 0;
    // Buckets holding 3, 1, 0 become 3, 4, 4, since each bound also counts the faster requests.
    for (size_t b = 0; b < bounds.size(); ++b) s.cumulative[b] = running += buckets_[b].load();
    // The count is derived from the same bucket reads instead of a counter of its own, so it
    // cannot fall below the last cumulative value while observe runs on another thread. The sum is
    // read separately and may be a request ahead or behind.
    s.count = running + buckets_[bounds.size()].load();
    s.sumSeconds = double(sumUs_.load()) / 1e6;
    return s;
}

std::string labelValue(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        // The format is line based: a raw newline would end the sample in the middle of its label,
        // so it is written as a backslash and an n.
        if (c == '\n') {
            out.append("\\n");
            continue;
        }
        out.push_back(c);
    }
    return out;
}

namespace {

// Must be called once per metric name and before its samples, which is why the callers loop over
// controllers inside a family and not the other way round. The help text goes out unescaped, so it
// must hold no newline or backslash.
void family(std::string *out, const char *name, const char *type, const char *help) {
    out->append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" ");
    out->append(type).append("\n");
}

void sample(std::string *out, const std::string &name, const std::string &labels, const std::string &value) {
    out->append(name);
    // A sample without labels, such as the process's memory, is written without braces.
    if (!labels.empty()) out->append("{").append(labels).append("}");
    out->append(" ").append(value).append("\n");
}

std::string number(double v) {
    std::string s;
    appendJsonNumber(&s, v);
    // The JSON writer gives null for a value that is not finite, which this format does not know;
    // infinities therefore come out as NaN too.
    return s == "null" ? "NaN" : s;
}

// The name is the label that tells controllers apart, which is why it has to be unique in the
// list.
std::string ctlLabel(const MetricsSource &m) { return "controller=\"" + labelValue(m.entry->name) + "\""; }

// One row of the table below: a plain function pointer is enough because the lambdas capture
// nothing.
struct CounterFamily {
    const char *name, *help;
    uint64_t (*get)(const Counters &);
};

// A new counter needs just a row here; controllerFamilies walks the table. Reconnects are derived:
// 3 connects give 2, and 0 is tested first because the unsigned subtraction would wrap to a huge
// number.
const CounterFamily kCounters[] = {
    {"tarvik_requests_total", "Requests sent to the controller.", [](const Counters &c) { return c.sent; }},
    {"tarvik_replies_total", "Exchanges that brought a complete reply.", [](const Counters &c) { return c.replies; }},
    {"tarvik_timeouts_total", "Requests with no or a partial reply in time.",
     [](const Counters &c) { return c.timeouts; }},
    {"tarvik_connects_total", "Connections made.", [](const Counters &c) { return c.connects; }},
    {"tarvik_reconnects_total", "Connections made after the first.",
     [](const Counters &c) { return c.connects > 0 ? c.connects - 1 : 0; }},
    {"tarvik_connect_failures_total", "Connection attempts that failed.",
     [](const Counters &c) { return c.connectFailures; }},
    {"tarvik_abandoned_total", "Results with a failure code.", [](const Counters &c) { return c.abandoned; }},
};

// counters[i] must belong to ctls[i]; metricsText builds both in the same order.
void controllerFamilies(std::string *out, const std::vector<MetricsSource> &ctls,
                        const std::vector<Counters> &counters) {
    family(out, "tarvik_link_up", "gauge", "1 while the controller's link is up.");
    for (const MetricsSource &m : ctls) sample(out, "tarvik_link_up", ctlLabel(m), m.link.up ? "1" : "0");
    for (const CounterFamily &f : kCounters) {
        family(out, f.name, "counter", f.help);
        for (size_t i = 0; i < ctls.size(); ++i)
            sample(out, f.name, ctlLabel(ctls[i]), std::to_string(f.get(counters[i])));
    }
    family(out, "tarvik_status_total", "counter", "Result records by status.");
    // There is one line per code present in the controller's counts, so a status without an entry
    // has no line rather than a zero.
    for (size_t i = 0; i < ctls.size(); ++i)
        for (const auto &[code, n] : counters[i].statusCounts)
            sample(out, "tarvik_status_total",
                   ctlLabel(ctls[i]) + ",code=\"" + std::to_string(code) + "\",status=\"" +
                       labelValue(tarvik::runtime::statusName(code)) + "\"",
                   std::to_string(n));
}

void roundTripFamily(std::string *out, const std::vector<MetricsSource> &ctls) {
    family(out, "tarvik_round_trip_seconds", "histogram", "Time from a request's send to its reply or time-out.");
    for (const MetricsSource &m : ctls) {
        // A controller without a round-trip recorder is left out of this family but keeps its
        // lines in the others.
        if (!m.roundTrips) continue;
        const RoundTrips::Snapshot s = m.roundTrips->snapshot();
        const std::string l = ctlLabel(m);
        for (size_t b = 0; b < RoundTrips::bounds.size(); ++b)
            sample(out, "tarvik_round_trip_seconds_bucket", l + ",le=\"" + number(RoundTrips::bounds[b]) + "\"",
                   std::to_string(s.cumulative[b]));
        // A histogram must end with a +Inf bucket equal to its count, so both lines print s.count.
        sample(out, "tarvik_round_trip_seconds_bucket", l + ",le=\"+Inf\"", std::to_string(s.count));
        sample(out, "tarvik_round_trip_seconds_sum", l, number(s.sumSeconds));
        sample(out, "tarvik_round_trip_seconds_count", l, std::to_string(s.count));
    }
}

// A numeric variable's value; NaN for text, arrays and never-read values.
double gaugeValue(const tarvik::runtime::Value &v) {
    // Unlike the trend, a value of poor quality is still given here, because its quality goes out
    // beside it as a label.
    if (!v.known || v.json.empty()) return NAN;
    const size_t at = v.json[0] == '"' ? 1 : 0;
    char *end = nullptr;
    const double d = strtod(v.json.c_str() + at, &end);
    // If strtod took nothing, end is still at the start, as with true or an array. Otherwise the
    // number must fill the text, or run up to the closing quote for a 64-bit integer held as a
    // string.
    return end != v.json.c_str() + at && (*end == '\0' || (at && *end == '"')) ? d : NAN;
}

void variableFamily(std::string *out, const std::vector<MetricsSource> &ctls) {
    family(out, "tarvik_variable", "gauge", "A numeric variable's value, with its quality.");
    for (const MetricsSource &m : ctls) {
        tarvik::runtime::Controller &c = *m.entry->controller;
        for (size_t i = 0; i < c.variableCount(); ++i) {
            // Values are read straight from the controller at scrape time, not from what the live
            // feed last sent.
            const tarvik::runtime::Value v = c.value(i);
            const double d = gaugeValue(v);
            if (std::isnan(d)) continue;
            const tarvik::runtime::Variable &var = c.variable(i);
            // Quality is part of the label set, so a variable whose quality changes continues as a
            // different series.
            sample(out, "tarvik_variable",
                   ctlLabel(m) + ",station=\"" + std::to_string(c.config().stationOf(var)) + "\",name=\"" +
                       labelValue(var.name) + "\",quality=\"" + tarvik::runtime::qualityName(v.quality) + "\"",
                   number(d));
        }
    }
}

// Resident memory and CPU time from /proc, as every Prometheus client names them.
void processFamilies(std::string *out) {
    QFile statm("/proc/self/statm"), stat("/proc/self/stat");
    // The second number in statm is the resident size in pages: 2500 pages of 4096 bytes give
    // 10240000. If the file cannot be opened, 0 is reported.
    long pages = 0, rss = 0;
    if (statm.open(QIODevice::ReadOnly)) sscanf(statm.readAll().constData(), "%ld %ld", &pages, &rss);
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample(out, "process_resident_memory_bytes", "", std::to_string(rss * sysconf(_SC_PAGESIZE)));
    double cpu = 0;
    if (stat.open(QIODevice::ReadOnly)) {
        // Fields 14 and 15 (utime, stime) follow the command name's closing parenthesis.
        const QByteArray s = stat.readAll();
        // The last ')' is searched for because the command name may itself contain one. The text
        // after it starts at field 3, so fields 14 and 15 are f[11] and f[12].
        const QList<QByteArray> f = s.mid(s.lastIndexOf(')') + 2).split(' ');
        // The times are in clock ticks: 250 ticks at 100 a second are 2.5 s.
        if (f.size() > 12) cpu = double(f[11].toLongLong() + f[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    family(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    sample(out, "process_cpu_seconds_total", "", number(cpu));
}

}  // namespace

std::string metricsText(const std::vector<MetricsSource> &controllers, const ServerGauges &server,
                        bool variables) {
    std::vector<Counters> counters;
    // Each controller's counters are copied once for the whole page, so its requests, replies and
    // status lines come from the same moment.
    for (const MetricsSource &m : controllers) counters.push_back(m.entry->controller->counters());
    std::string out;
    controllerFamilies(&out, controllers, counters);
    roundTripFamily(&out, controllers);
    // Optional because it adds a line for each numeric variable of each controller, which can
    // outgrow the rest of the page.
    if (variables) variableFamily(&out, controllers);
    processFamilies(&out);
    family(&out, "tarvik_http_trend_bytes", "gauge", "Memory held by the trend samples.");
    sample(&out, "tarvik_http_trend_bytes", "", std::to_string(server.trendBytes));
    family(&out, "tarvik_http_streams", "gauge", "Live event streams open now.");
    sample(&out, "tarvik_http_streams", "", std::to_string(server.streams));
    return out;
}

}  // namespace tarvik::web
