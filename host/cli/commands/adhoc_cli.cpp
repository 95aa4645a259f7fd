// SPDX-License-Identifier: Apache-2.0
#include "adhoc_cli.h"

#include "cli.h"

namespace tarvik::host {

QList<QCommandLineOption> targetOptions() {
    return {
        {"host", "Controller address or name (default 127.0.0.1; overrides the file's).", "HOST"},
        {"port", "Controller port (overrides the file's).", "PORT"},
        {"udp", "UDP instead of TCP."},
        {"format", "Frame format A or B (default A).", "A|B"},
        {"station", "Station number (format B), 0..255.", "N"},
    };
}

bool targetFromOptions(const QCommandLineParser &p, AdHocTarget *t, QString *error) {
    long long v = 0;
    if (p.isSet("host")) t->host = p.value("host");
    if (!intOption(p, "port", 1, 65535, &v, error)) return false;
    if (p.isSet("port")) t->port = int(v);
    if (!intOption(p, "station", 0, 255, &v, error)) return false;
    if (p.isSet("station")) t->station = int(v);
    t->udp = p.isSet("udp");
    QString f = p.value("format").toUpper();
    if (p.isSet("format") && f != QLatin1String("A") && f != QLatin1String("B"))
        return (*error = QStringLiteral("--format: \"%1\" is not A or B").arg(p.value("format")), false);
    t->frameFormat = f == QLatin1String("B") ? 1 : 0;
    return true;
}

namespace {

void overrideFile(const QCommandLineParser &p, const AdHocTarget &t, HostConfig *cfg) {
    if (p.isSet("host")) cfg->host = t.host;
    if (p.isSet("port")) cfg->port = t.port;
    if (p.isSet("udp")) cfg->transport = TransportKind::udp;
    if (p.isSet("format")) cfg->frameFormat = t.frameFormat;
    if (p.isSet("station")) cfg->defaultStation = t.station;
}

}  // namespace

bool prepareAdHoc(const QCommandLineParser &p, int variableCount, HostConfig *cfg, QString *error) {
    AdHocTarget t;
    if (!targetFromOptions(p, &t, error)) return false;
    if (p.isSet("config") && variableCount < 0 && !p.positionalArguments().isEmpty())
        return (*error = QStringLiteral("variables come from --config FILE or from the command line, not both"), false);
    if (p.isSet("config")) return overrideFile(p, t, cfg), true;
    HostConfig made;
    QStringList given = p.positionalArguments();
    if (variableCount >= 0) given = given.mid(0, variableCount);
    if (!adHocConfig(t, given, &made, error)) return false;
    // The command line's settings, already applied to *cfg, over the defaults.
    if (p.isSet("timeout")) made.timeoutMs = cfg->timeoutMs;
    if (p.isSet("interval")) made.pollIntervalMs = cfg->pollIntervalMs;
    if (p.isSet("max-rate")) made.maxRate = cfg->maxRate;
    if (p.isSet("stale-after")) made.maxAgeMs = cfg->maxAgeMs;
    *cfg = made;
    return true;
}

}  // namespace tarvik::host
