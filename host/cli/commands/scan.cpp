// SPDX-License-Identifier: Apache-2.0
// scan: which frame format and transport (and, with format B, which
// stations) a controller answers, by one read of one register each.
#include "adhoc.h"
#include "cli.h"
#include "command.h"
#include "report.h"

#include <QtCore/QRegularExpression>

namespace tarvik::host {

namespace {

QList<QCommandLineOption> scanOptions() {
    return {
        {"host", "Controller address or name (default 127.0.0.1).", "HOST"},
        {"port", "Controller port (required without --simulate).", "PORT"},
        {"stations", "Stations to try with format B, FIRST-LAST (default 0-7).", "RANGE"},
        {"probe", "The register read, TYPE:ADDRESS (default 6:0).", "TYPE:ADDRESS"},
    };
}

struct Probe {
    bool udp;
    int format;
    int station;  // -1: format A, which carries none
};

// The configuration of one probe: one register, no retry, so each probe
// ends with its first outcome.
bool probeConfig(const QCommandLineParser &p, const HostConfig &base, const Probe &pr, HostConfig *out,
                 QString *error) {
    AdHocTarget t;
    t.host = base.host;
    t.port = base.port;
    t.udp = pr.udp;
    t.frameFormat = pr.format;
    t.station = pr.station;
    if (!adHocConfig(t, {p.isSet("probe") ? p.value("probe") + ":1" : QStringLiteral("6:0:1")}, out, error)) return false;
    out->retryLimit = 0;
    out->timeoutMs = base.timeoutMs;
    out->pollIntervalMs = 0;
    out->maxRate = 0;
    return true;
}

// Runs the loop on this thread until the read has a final status.
int runProbe(const DriverApi &api, const HostConfig &cfg, int64_t *rttUs, std::string *cause) {
    Runtime rt(api, cfg);
    QString error;
    if (!rt.setUp(&error)) return -1;
    int status = -1;
    rt.loop().setHook([&](const ExchangeEvent &ev) {
        if (ev.status == tarvik::StatusCode::retrying || ev.sourceList != tarvik::SourceList::cyclic) return;
        status = ev.status;
        *rttUs = ev.roundTripUs;
    });
    for (int i = 0; i < 20 && status < 0; ++i) rt.loop().step();
    *cause = rt.loop().counters().lastError;
    return status;
}

bool stationRange(const QCommandLineParser &p, int *first, int *last, QString *error) {
    static const QRegularExpression re(QStringLiteral("^(\\d{1,3})(?:-(\\d{1,3}))?$"));
    QRegularExpressionMatch m = re.match(p.isSet("stations") ? p.value("stations") : QStringLiteral("0-7"));
    *first = m.captured(1).toInt();
    *last = m.captured(2).isEmpty() ? *first : m.captured(2).toInt();
    if (!m.hasMatch() || *first > *last || *last > 255)
        return (*error = QStringLiteral("--stations: \"%1\" is not FIRST-LAST within 0..255").arg(p.value("stations")),
                false);
    return true;
}

QString probeName(const Probe &pr) {
    QString s = QStringLiteral("%1 format %2").arg(pr.udp ? "udp" : "tcp", pr.format ? "B" : "A");
    return pr.station >= 0 ? s + QStringLiteral(" station %1").arg(pr.station) : s;
}

int runScan(CommandContext &ctx) {
    int first = 0, last = 0;
    QString error;
    if (!stationRange(ctx.args, &first, &last, &error)) return ctx.fail("scan", error), Exit::usage;
    std::vector<Probe> probes;
    for (bool udp : {false, true}) {
        probes.push_back({udp, 0, -1});
        for (int s = first; s <= last; ++s) probes.push_back({udp, 1, s});
    }
    const HostConfig &base = ctx.runtime.config();
    const VariableConfig &probe = base.variables.first();
    const QString shown = base.host.contains(':') ? "[" + base.host + "]" : base.host;  // an IPv6 address
    fprintf(ctx.out, "scanning %s:%d, one read of %d:%s each, time-out %d ms\n", qPrintable(shown), base.port,
            probe.regType, qPrintable(probe.address), base.timeoutMs);
    QStringList answered;
    for (const Probe &pr : probes) {
        HostConfig cfg;
        if (!probeConfig(ctx.args, base, pr, &cfg, &error)) return ctx.fail("scan", error), Exit::usage;
        int64_t rtt = -1;
        std::string cause;
        int status = runProbe(ctx.runtime.api(), cfg, &rtt, &cause);
        if (!cause.empty()) cause = " (" + cause + ")";
        bool ok = status == tarvik::StatusCode::good;
        if (ok) answered << probeName(pr);
        QString rttText = QStringLiteral(" (%1 ms)").arg(double(rtt) / 1000, 0, 'f', 2);
        fprintf(ctx.out, "  %-22s %s%s\n", qPrintable(probeName(pr)),
                ok ? "answers" : status < 0 ? "no outcome" : ("no: status " + statusLabel(status)).c_str(),
                ok ? qPrintable(rttText) : cause.c_str());
        fflush(ctx.out);
        if (ctx.interrupted) return Exit::interrupted;
    }
    if (answered.isEmpty()) return fprintf(ctx.out, "nothing answered\n"), Exit::failed;
    fprintf(ctx.out, "answered: %s\n", qPrintable(answered.join(", ")));
    return Exit::ok;
}

bool prepareScan(const QCommandLineParser &p, HostConfig *cfg, QString *error) {
    if (p.isSet("config")) return (*error = QStringLiteral("scan takes --host and --port, not --config"), false);
    long long port = 0;
    if (!intOption(p, "port", 1, 65535, &port, error)) return false;
    AdHocTarget t;
    t.host = p.isSet("host") ? p.value("host") : t.host;
    t.port = int(port);
    HostConfig made;
    if (!adHocConfig(t, {p.isSet("probe") ? p.value("probe") + ":1" : QStringLiteral("6:0:1")}, &made, error)) {
        *error = "--probe " + *error;
        return false;
    }
    made.timeoutMs = p.isSet("timeout") ? cfg->timeoutMs : 300;
    *cfg = made;
    return true;
}

}  // namespace

extern const Command scanCommand;
const Command scanCommand{
    "scan", "--host HOST --port PORT [--stations FIRST-LAST] [--probe TYPE:ADDRESS]",
    "which frame format, transport and stations a controller answers",
    "Reads one register (default 6:0, word 0 of area 2) once with each frame format over TCP and\n"
    "UDP, and with format B at each station of --stations (default 0-7), without retries, and\n"
    "says which answered. A wrong format usually shows as no reply (41) rather than a wrong\n"
    "length, so this is quicker than reading status codes. Time-out 300 ms unless --timeout.\n"
    "Exit status 1 when nothing answered.",
    scanOptions, runScan, prepareScan};

}  // namespace tarvik::host
