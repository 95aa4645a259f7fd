// SPDX-License-Identifier: Apache-2.0
#include "adhoc_cli.h"

#include "cli.h"

#include <algorithm>

namespace tarvik::host {

namespace rt = tarvik::runtime;

QList<QCommandLineOption> targetOptions() {
    return {
        {"host", "Controller address or name (default 127.0.0.1; overrides the file's).", "HOST"},
        {"port", "Controller port (overrides the file's).", "PORT"},
        {"udp", "UDP instead of TCP."},
        {"format", "Frame format A or B (default A).", "A|B"},
        {"station", "Station number (format B), 0..255.", "N"},
    };
}

bool targetFromOptions(const QCommandLineParser &p, rt::Settings *s, QString *error) {
    long long v = 0;
    if (p.isSet("host")) s->host = p.value("host").toStdString();
    if (!intOption(p, "port", 1, 65535, &v, error)) return false;
    if (p.isSet("port")) s->port = int(v);
    if (!intOption(p, "station", 0, 255, &v, error)) return false;
    if (p.isSet("station")) s->defaultStation = int(v);
    if (p.isSet("udp")) s->transport = rt::Transport::udp;
    QString f = p.value("format").toUpper();
    if (p.isSet("format") && f != QLatin1String("A") && f != QLatin1String("B"))
        return (*error = QStringLiteral("--format: \"%1\" is not A or B").arg(p.value("format")), false);
    if (p.isSet("format")) s->frameFormat = f == QLatin1String("B") ? 1 : 0;
    return true;
}

namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

// NAME... with --config: those variables only, in the order given.
bool selectByName(const QStringList &names, std::vector<rt::Variable> *vars, QString *error) {
    std::vector<rt::Variable> chosen;
    auto named = [](const std::string &name) { return [name](const rt::Variable &v) { return v.name == name; }; };
    for (const QString &name : names) {
        const auto v = std::find_if(vars->begin(), vars->end(), named(name.toStdString()));
        if (v == vars->end()) {
            QStringList known;
            for (const rt::Variable &k : *vars) known << qs(k.name);
            *error = QStringLiteral("no variable named %1 in the configuration (it has: %2)").arg(name, known.join(", "));
            return false;
        }
        if (std::any_of(chosen.begin(), chosen.end(), named(v->name)))
            return (*error = name + QStringLiteral(": given twice"), false);
        chosen.push_back(*v);
    }
    *vars = std::move(chosen);
    return true;
}

}  // namespace

bool demoConfig(const QCommandLineParser &p, rt::Settings *s, std::vector<rt::Variable> *vars, QString *error) {
    const char *json = R"({"variables": [
        {"name": "counter", "type": 6, "address": "0"},
        {"name": "wave", "type": 6, "address": "1"},
        {"name": "lamps", "type": 0, "address": "0", "count": 4},
        {"name": "setpoint", "type": 6, "address": "10", "writable": true},
        {"name": "recipe", "type": 6, "address": "20", "count": 3, "writable": true}]})";
    rt::Config demo;
    std::string why;
    if (!rt::Config::fromJson(json, &demo, &why)) return (*error = qs(why), false);
    *vars = demo.variables();
    if (!p.isSet("interval")) s->pollIntervalMs = 100;
    return true;
}

bool prepareAdHoc(const QCommandLineParser &p, int variableCount, rt::Settings *s, std::vector<rt::Variable> *vars,
                  QString *error) {
    // The target options over the file's settings, or over the defaults
    // with the command line's pacing and time-outs already on them.
    if (!targetFromOptions(p, s, error)) return false;
    const QStringList given = p.positionalArguments();
    if (p.isSet("config")) return variableCount >= 0 || given.isEmpty() || selectByName(given, vars, error);
    if (p.isSet("simulate") && given.isEmpty() && variableCount < 0) return demoConfig(p, s, vars, error);
    std::vector<std::string> targets;
    for (const QString &t : variableCount >= 0 ? QStringList(given.mid(0, variableCount)) : given)
        targets.push_back(t.toStdString());
    rt::Config made;
    std::string why;
    if (!rt::Config::adHoc(*s, targets, &made, &why)) return (*error = qs(why), false);
    *vars = made.variables();
    return true;
}

}  // namespace tarvik::host
