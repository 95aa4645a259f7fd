// SPDX-License-Identifier: Apache-2.0
#include "adhoc_cli.h"

#include "cli.h"

#include <algorithm>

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

// NAME... with --config: those variables only, in the order given.
bool selectByName(const QStringList &names, HostConfig *cfg, QString *error) {
    QList<VariableConfig> chosen;
    for (const QString &name : names) {
        const VariableConfig *v = cfg->find(name);
        if (!v) {
            QStringList known;
            for (const VariableConfig &k : cfg->variables) known << k.name;
            *error = QStringLiteral("no variable named %1 in the configuration (it has: %2)").arg(name, known.join(", "));
            return false;
        }
        if (std::any_of(chosen.begin(), chosen.end(), [&](const VariableConfig &c) { return c.name == name; }))
            return (*error = name + QStringLiteral(": given twice"), false);
        chosen << *v;
    }
    cfg->variables = chosen;
    return true;
}

}  // namespace

bool demoConfig(const QCommandLineParser &p, HostConfig *cfg, QString *error) {
    HostConfig demo;
    const QByteArray json = R"({"variables": [
        {"name": "counter", "type": 6, "address": "0"},
        {"name": "wave", "type": 6, "address": "1"},
        {"name": "lamps", "type": 0, "address": "0", "count": 4},
        {"name": "setpoint", "type": 6, "address": "10", "writable": true},
        {"name": "recipe", "type": 6, "address": "20", "count": 3, "writable": true}]})";
    if (!parseConfig(json, &demo, error)) return false;
    cfg->variables = demo.variables;
    if (!p.isSet("interval")) cfg->pollIntervalMs = 100;
    return true;
}

bool prepareAdHoc(const QCommandLineParser &p, int variableCount, HostConfig *cfg, QString *error) {
    AdHocTarget t;
    if (!targetFromOptions(p, &t, error)) return false;
    const QStringList given = p.positionalArguments();
    if (p.isSet("config")) {
        overrideFile(p, t, cfg);
        return variableCount >= 0 || given.isEmpty() || selectByName(given, cfg, error);
    }
    if (p.isSet("simulate") && given.isEmpty() && variableCount < 0) return demoConfig(p, cfg, error);
    HostConfig made;
    if (!adHocConfig(t, variableCount >= 0 ? QStringList(given.mid(0, variableCount)) : given, &made, error)) return false;
    // The command line's settings, already applied to *cfg, over the defaults.
    if (p.isSet("timeout")) made.timeoutMs = cfg->timeoutMs;
    if (p.isSet("interval")) made.pollIntervalMs = cfg->pollIntervalMs;
    if (p.isSet("max-rate")) made.maxRate = cfg->maxRate;
    if (p.isSet("stale-after")) made.maxAgeMs = cfg->maxAgeMs;
    *cfg = made;
    return true;
}

}  // namespace tarvik::host
