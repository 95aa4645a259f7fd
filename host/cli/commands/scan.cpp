// SPDX-License-Identifier: Apache-2.0
// scan: which frame format and transport (and, with format B, which
// stations) a controller answers, by one read of one register each.
#include "cli.h"
#include "command.h"

#include <tarvik/tarvik.h>

#include <QtCore/QRegularExpression>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarvik::host {

namespace rt = tarvik::runtime;

namespace {

QList<QCommandLineOption> scanOptions() {
    return {
        {"host", "Controller address or name (default 127.0.0.1).", "HOST"},
        {"port", "Controller port (required without --simulate).", "PORT"},
        {"stations", "Stations to try with format B, e.g. 0-255 or 1,3,8-15 (default 0-7).", "LIST"},
        {"parallel", "Probes at a time, each on its own connection (default 16).", "N"},
        {"probe", "The register read, TYPE:ADDRESS (default 6:0).", "TYPE:ADDRESS"},
    };
}

struct Probe {
    bool udp = false;
    int format = 0;
    int station = -1;  // -1: format A, which carries none
    std::vector<uint8_t> frame;
    int replyLength = 0;
    bool answered = false;
    double rttMs = 0;
    bool refusedAConnection = false;    // closed or refused before any reply (TCP)
    std::string outcome = "not tried";  // when not answered
};

// The controller's side of one probe: one register, no retry, so each
// probe ends with its first outcome.
rt::Settings probeSettings(const rt::Settings &base, const Probe &pr) {
    rt::Settings s;
    s.host = base.host;
    s.port = base.port;
    s.transport = pr.udp ? rt::Transport::udp : rt::Transport::tcp;
    s.frameFormat = pr.format;
    s.defaultStation = pr.station >= 0 ? pr.station : 0;
    s.retryLimit = 0;
    s.timeoutMs = base.timeoutMs;
    s.pollIntervalMs = 0;
    s.maxRate = 0;
    return s;
}

// The request frame of one probe, as the driver builds it.
bool buildFrame(const QCommandLineParser &p, const std::shared_ptr<rt::Driver> &driver, const rt::Settings &base,
                Probe *pr, QString *error) {
    const std::string target = p.isSet("probe") ? p.value("probe").toStdString() + ":1" : "6:0:1";
    rt::Config cfg;
    std::string why;
    if (!rt::Config::adHoc(probeSettings(base, *pr), {target}, &cfg, &why) ||
        !rt::Controller::probeFrame(driver, cfg, &pr->frame, &pr->replyLength, &why))
        return (*error = QString::fromStdString(why), false);
    return true;
}

// One probe on a connection of its own: the driver's own check, a reply of
// exactly the expected length.
void runProbe(const rt::Settings &base, Probe *pr) {
    const rt::ProbeReply r = rt::probeOnce(probeSettings(base, *pr), pr->frame, pr->replyLength);
    pr->rttMs = r.rttMs;
    pr->answered = int(r.reply.size()) == pr->replyLength;
    pr->refusedAConnection = !pr->udp && r.reply.empty() && (r.connectionLost || r.cause.find("refused") != std::string::npos);
    if (pr->answered) return;
    // The status the driver gives when the one try fails: no reply, or the
    // wrong length.
    std::string cause = r.cause;
    if (!r.reply.empty()) cause = std::to_string(r.reply.size()) + " bytes, not " + std::to_string(pr->replyLength);
    else if (r.connectionLost && cause.empty()) cause = "connection closed";
    pr->outcome = "no: status " +
                  rt::statusLabel(r.reply.empty() ? tarvik::StatusCode::noReply + 1 : tarvik::StatusCode::badLength + 1) +
                  (cause.empty() ? "" : " (" + cause + ")");
}

// At most `parallel` probes at a time, each on its own socket, so a silent
// controller costs one time-out per round rather than per probe.
void runProbes(const rt::Settings &base, std::vector<Probe> &probes, int parallel, const std::atomic<bool> &stop) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < parallel && size_t(i) < probes.size(); ++i)
        workers.emplace_back([&] {
            for (size_t k; !stop && (k = next++) < probes.size();) runProbe(base, &probes[k]);
        });
    for (auto &w : workers) w.join();
    // Many controllers take one or a few TCP connections at a time and close
    // or refuse the others: a probe that met that is tried again alone, a
    // few times, since a controller may take a moment to free the last one.
    for (Probe &pr : probes)
        for (int tries = 0; parallel > 1 && !stop && pr.refusedAConnection && tries < 3; ++tries) {
            if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            runProbe(base, &pr);
        }
}

// "0-7", "1,3,8-15": each station once, in order.
bool stationList(const QCommandLineParser &p, std::vector<int> *out, QString *error) {
    static const QRegularExpression re(QStringLiteral("^(\\d{1,3})(?:-(\\d{1,3}))?$"));
    std::vector<bool> seen(256, false);
    for (const QString &part : (p.isSet("stations") ? p.value("stations") : QStringLiteral("0-7")).split(',')) {
        const QRegularExpressionMatch m = re.match(part.trimmed());
        const int first = m.captured(1).toInt(), last = m.captured(2).isEmpty() ? first : m.captured(2).toInt();
        if (!m.hasMatch() || first > last || last > 255)
            return (*error = QStringLiteral("--stations: \"%1\" is not a list of stations within 0..255 such as "
                                            "0-255 or 1,3,8-15").arg(p.value("stations")),
                    false);
        for (int st = first; st <= last; ++st) seen[size_t(st)] = true;
    }
    for (int st = 0; st < 256; ++st)
        if (seen[size_t(st)]) out->push_back(st);
    return true;
}

QString probeName(const Probe &pr) {
    QString s = QStringLiteral("%1 format %2").arg(pr.udp ? "udp" : "tcp", pr.format ? "B" : "A");
    return pr.station >= 0 ? s + QStringLiteral(" station %1").arg(pr.station) : s;
}

bool makeProbes(CommandContext &ctx, std::vector<Probe> *probes, QString *error) {
    std::vector<int> stations;
    if (!stationList(ctx.args, &stations, error)) return false;
    auto add = [&](bool udp, int format, int station) {
        Probe pr;
        pr.udp = udp;
        pr.format = format;
        pr.station = station;
        probes->push_back(pr);
    };
    for (bool udp : {false, true}) {
        add(udp, 0, -1);
        for (int st : stations) add(udp, 1, st);
    }
    // A private copy of the driver frames the probes: the controller's own
    // is set up for its configuration.
    std::string why;
    const std::shared_ptr<rt::Driver> driver = rt::Driver::load(ctx.controller.driver()->path(), true, &why);
    if (!driver) return (*error = QString::fromStdString(why), false);
    for (Probe &pr : *probes)
        if (!buildFrame(ctx.args, driver, ctx.controller.config().settings(), &pr, error)) return false;
    return true;
}

// Runs of format B probes on neighbouring stations with the same result
// print as one line: a scan of 0-255 would otherwise be hundreds of lines.
struct Run {
    size_t first, last;  // indices into the probes
};

bool sameResult(const Probe &a, const Probe &b) {
    return a.udp == b.udp && a.format == 1 && b.format == 1 && b.station == a.station + 1 &&
           a.answered == b.answered && (a.answered || a.outcome == b.outcome);
}

std::vector<Run> runsOf(const std::vector<Probe> &probes, bool answeredOnly) {
    std::vector<Run> runs;
    for (size_t i = 0; i < probes.size(); ++i) {
        if (answeredOnly && !probes[i].answered) continue;
        if (!runs.empty() && runs.back().last + 1 == i && sameResult(probes[i - 1], probes[i])) runs.back().last = i;
        else runs.push_back({i, i});
    }
    // Two in a row are still shown one by one.
    std::vector<Run> out;
    for (const Run &r : runs) {
        if (r.last - r.first >= 2) out.push_back(r);
        else
            for (size_t i = r.first; i <= r.last; ++i) out.push_back({i, i});
    }
    return out;
}

QString runName(const std::vector<Probe> &probes, const Run &r) {
    if (r.first == r.last) return probeName(probes[r.first]);
    const Probe &a = probes[r.first];
    return QStringLiteral("%1 format B stations %2-%3").arg(a.udp ? "udp" : "tcp").arg(a.station).arg(probes[r.last].station);
}

void printProbes(CommandContext &ctx, const std::vector<Probe> &probes) {
    for (const Run &r : runsOf(probes, false)) {
        const Probe &pr = probes[r.first];
        QString result = QString::fromStdString(pr.outcome);
        if (pr.answered && r.first == r.last) result = QStringLiteral("answers (%1 ms)").arg(pr.rttMs, 0, 'f', 2);
        if (pr.answered && r.first != r.last) {
            double lo = pr.rttMs, hi = pr.rttMs;
            for (size_t i = r.first; i <= r.last; ++i) lo = std::min(lo, probes[i].rttMs), hi = std::max(hi, probes[i].rttMs);
            result = QStringLiteral("answer (%1-%2 ms)").arg(lo, 0, 'f', 2).arg(hi, 0, 'f', 2);
        }
        fprintf(ctx.out, "  %-22s %s\n", qPrintable(runName(probes, r)), qPrintable(result));
    }
}

// What to put in a configuration file (and on the command line) for each
// transport and format that answered.
void printSettings(CommandContext &ctx, const std::vector<Probe> &probes) {
    const rt::Settings s = ctx.controller.config().settings();
    const QString host = QString::fromStdString(s.host);
    fprintf(ctx.out, "to use what answered (configuration file lines, then the same as options):\n");
    for (bool udp : {false, true}) {
        const QString at = QStringLiteral("\"host\": \"%1\", \"port\": %2, \"transport\": \"%3\", ")
                               .arg(host).arg(s.port).arg(udp ? "udp" : "tcp");
        const QString opts = QStringLiteral("--host %1 --port %2%3").arg(host).arg(s.port).arg(udp ? " --udp" : "");
        QStringList stations;
        size_t answering = 0;  // stations, where `stations` may hold ranges
        for (const Run &r : runsOf(probes, true)) {
            const Probe &pr = probes[r.first];
            if (pr.udp != udp) continue;
            if (pr.format == 0) fprintf(ctx.out, "  %s\"frameFormat\": \"A\"\n      %s --format A\n", qPrintable(at), qPrintable(opts));
            else if (r.first == r.last) stations << QString::number(pr.station);
            else stations << QStringLiteral("%1-%2").arg(pr.station).arg(probes[r.last].station);
            if (pr.format != 0) answering += r.last - r.first + 1;
        }
        if (answering == 1)
            fprintf(ctx.out, "  %s\"frameFormat\": \"B\", \"defaultStation\": %s\n      %s --format B --station %s\n",
                    qPrintable(at), qPrintable(stations[0]), qPrintable(opts), qPrintable(stations[0]));
        else if (answering > 1)
            fprintf(ctx.out, "  %s\"frameFormat\": \"B\", \"multiStation\": true\n      (stations %s: each "
                             "variable names its \"station\"; or one at a time: %s --format B --station N)\n",
                    qPrintable(at), qPrintable(stations.join(", ")), qPrintable(opts));
    }
}

int runScan(CommandContext &ctx) {
    QString error;
    long long parallel = 16;
    std::vector<Probe> probes;
    if (!intOption(ctx.args, "parallel", 1, 64, &parallel, &error) || !makeProbes(ctx, &probes, &error))
        return ctx.fail("scan", error), Exit::usage;
    const rt::Settings base = ctx.controller.config().settings();
    const rt::Variable &probe = ctx.controller.variable(0);
    const QString host = QString::fromStdString(base.host);
    const QString shown = host.contains(':') ? "[" + host + "]" : host;  // an IPv6 address
    fprintf(ctx.out, "scanning %s:%d, one read of %d:%s each, time-out %d ms, %lld at a time\n", qPrintable(shown),
            base.port, probe.regType, probe.address.c_str(), base.timeoutMs, parallel);
    fflush(ctx.out);
    runProbes(base, probes, int(parallel), ctx.interrupted);
    if (ctx.interrupted) return Exit::interrupted;
    printProbes(ctx, probes);
    QStringList answered;
    for (const Run &r : runsOf(probes, true)) answered << runName(probes, r);
    if (answered.isEmpty()) return fprintf(ctx.out, "nothing answered\n"), Exit::failed;
    fprintf(ctx.out, "answered: %s\n", qPrintable(answered.join(", ")));
    printSettings(ctx, probes);
    return Exit::ok;
}

bool prepareScan(const QCommandLineParser &p, rt::Settings *s, std::vector<rt::Variable> *vars, QString *error) {
    if (p.isSet("config")) return (*error = QStringLiteral("scan takes --host and --port, not --config"), false);
    long long port = 0;
    if (!intOption(p, "port", 1, 65535, &port, error)) return false;
    if (!p.isSet("port") && !p.isSet("simulate"))
        return (*error = QStringLiteral("scan needs --port PORT: the controller's port, tried over TCP and UDP "
                                        "(e.g. scan --host 10.0.0.5 --port 5010)"),
                false);
    // The probes' own settings come from these alone.
    rt::Settings base;
    if (p.isSet("host")) base.host = p.value("host").toStdString();
    base.port = int(port);
    base.timeoutMs = p.isSet("timeout") ? s->timeoutMs : 300;
    rt::Config made;
    std::string why;
    if (!rt::Config::adHoc(base, {p.isSet("probe") ? p.value("probe").toStdString() + ":1" : "6:0:1"}, &made, &why))
        return (*error = "--probe " + QString::fromStdString(why), false);
    *s = made.settings();
    *vars = made.variables();
    return true;
}

}  // namespace

extern const Command scanCommand;
const Command scanCommand{
    "scan", "--host HOST --port PORT [--stations LIST] [--probe TYPE:ADDRESS] [--parallel N]",
    "which frame format, transport and stations a controller answers",
    "Reads one register (default 6:0, word 0 of area 2) once with each frame format over TCP and\n"
    "UDP, and with format B at each station of --stations (default 0-7; e.g. 0-255 or 1,3,8-15),\n"
    "without retries, and says which answered, then the configuration lines (and options) that\n"
    "use it. Up to --parallel probes (default 16) run at a time, each on its own connection, so\n"
    "--stations 0-255 against a silent controller takes seconds; a TCP probe whose connection\n"
    "was closed or refused (a controller that takes one connection at a time) is tried again\n"
    "alone. A wrong format usually shows as no reply rather than a wrong length, so this is\n"
    "quicker than reading status codes. Time-out 300 ms unless --timeout. Exit status 1 when\n"
    "nothing answered.",
    scanOptions, runScan, prepareScan};

}  // namespace tarvik::host
