// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include "command.h"

#include <tarvik/tarvik.h>
#include <tarvik/version.h>

#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#ifdef TARVIK_HOST_WITH_SIM
#include <tarvik/sim/simulator.h>

#include "scenario.h"
#endif

#include <chrono>
#include <cmath>
#include <memory>

namespace tarvik::host {

namespace rt = tarvik::runtime;

namespace {

QList<QCommandLineOption> globalOptions() {
    return {
        {"config", "Configuration file (JSON).", "FILE"},
        {"driver", "Driver library (default: libtarvik.so.1 or libtarvik.so beside this program, then in ../lib/).",
         "PATH"},
        {"simulate", "Run against a built-in simulator in machine mode."},
        {"load", "With --simulate: preload the simulator's registers from a JSON scenario (the format of "
                 "tarvik-sim --load).",
         "FILE"},
        {"timeout", "Reply time-out (overrides timeoutMs; e.g. 500ms, 2s; a bare number is milliseconds).", "TIME"},
        {"duration", "Stop after this long (read, write: the longest wait, default 10s; a bare number is seconds).",
         "TIME"},
        {"interval", "Time from the start of one pass of cyclic reads to the next (overrides pollIntervalMs; "
                     "default 1s; 0: no pause; a bare number is milliseconds).",
         "TIME"},
        {"max-rate", "At most N cyclic read requests a second (overrides maxRate; default 100; 0: no cap). "
                     "Writes and one-shot reads go out at once.",
         "N"},
        {"stale-after", "A value not read well for this long shows as stale (overrides maxAgeMs; default 10s; "
                        "a bare number is milliseconds).",
         "TIME"},
        {{"h", "help"}, "This text; COMMAND --help for a command's options."},
        {"version", "The version."},
    };
}

QString protectedPrefix() { return QStringLiteral("\x1fneg:"); }

bool takesValue(const QString &arg, const QList<QCommandLineOption> &options) {
    if (!arg.startsWith('-') || arg.contains('=') || arg == QLatin1String("--")) return false;
    QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
    for (const auto &o : options)
        if (o.names().contains(name)) return !o.valueName().isEmpty();
    return false;
}

// -5, -0x10 or -1,2: a value, never an option of ours.
bool looksNegative(const QString &arg) {
    static const QRegularExpression re(QStringLiteral("^-[0-9.]"));
    return re.match(arg).hasMatch();
}

QString restore(const QString &v, const QStringList &saved) {
    if (!v.startsWith(protectedPrefix())) return v;
    return saved.value(v.mid(protectedPrefix().size()).toInt());
}

// `text` in lines of at most `width` columns, the later ones indented.
QString wrapped(const QString &text, int indent, int width) {
    QString out;
    int column = indent;
    for (const QString &word : text.split(' ', Qt::SkipEmptyParts)) {
        if (column > indent && column + 1 + word.size() > width) {
            out += "\n" + QString(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out;
}

// The options as --help lists them (QCommandLineParser's own text needs a
// QCoreApplication, which a test or an embedding host may not have).
QString optionsText(const QList<QCommandLineOption> &options) {
    QString text = QStringLiteral("options:\n");
    for (const auto &o : options) {
        if (o.flags() & QCommandLineOption::HiddenFromHelp) continue;
        QStringList names;
        for (const QString &n : o.names()) names << (n.size() == 1 ? "-" : "--") + n;
        QString left = names.join(", ") + (o.valueName().isEmpty() ? QString() : " " + o.valueName());
        text += QStringLiteral("  %1 ").arg(left, -24) + wrapped(o.description(), 27, 80) + "\n";
    }
    return text;
}

QString overview() {
    QString text = QStringLiteral("usage: tarvik-host [options] COMMAND [args]\n\ncommands:\n");
    for (const Command *c : commands())
        text += QStringLiteral("  %1 %2\n      %3\n").arg(c->name, c->synopsis, c->summary);
    text += QStringLiteral("\nOptions go on either side of COMMAND. TYPE:ADDRESS[:COUNT[:FORMAT[:ORDER]]] names\n"
                           "registers without a configuration file, e.g. 6:300:10 or 6:0:2:int32:high-first.\n"
                           "Times take units: 500ms, 2s, 1m, 1h (a bare number keeps the option's own unit).\n");
    return text + "\n" + optionsText(globalOptions()) +
           "\nexit status: 0 done, 1 failed (with the cause), 2 bad command line or configuration,\n"
           "130 interrupted.\n";
}

QString commandHelp(const Command &c) {
    QString text = QStringLiteral("usage: tarvik-host [options] %1 %2\n\n%3\n\n").arg(c.name, c.synopsis, c.help);
    if (c.options) text += optionsText(c.options()) + "\nglobal ";
    return text + optionsText(globalOptions());
}

}  // namespace

QList<QCommandLineOption> everyOption() {
    QList<QCommandLineOption> all = globalOptions();
    for (const Command *c : commands())
        if (c->options) all += c->options();
    return all;
}

// Any command's option counts here, so that "--port 5010 read" skips the
// value as "read --port 5010" would: no option name takes a value in one
// command and none in another (a test holds the table to that).
int commandIndex(const QStringList &args) {
    const auto options = everyOption();
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--")) return i + 1 < args.size() ? i + 1 : -1;
        if (takesValue(a, options)) {
            ++i;
            continue;
        }
        if (!a.startsWith('-') || a == QLatin1String("-")) return i;
    }
    return -1;
}

bool parseCommandLine(QCommandLineParser *p, const QStringList &args, const Command *command,
                      QStringList *positional, QString *error) {
    QList<QCommandLineOption> options = globalOptions();
    if (command && command->options) options += command->options();
    p->setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    p->addOptions(options);
    QStringList saved, shielded;
    bool afterDashes = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        bool valueSlot = i > 0 && !afterDashes && takesValue(args[i - 1], options);
        if (i > 0 && !afterDashes && !valueSlot && looksNegative(a)) {
            shielded << protectedPrefix() + QString::number(saved.size());
            saved << a;
            continue;
        }
        if (a == QLatin1String("--") && !valueSlot) afterDashes = true;
        shielded << a;
    }
    if (!p->parse(shielded)) {
        *error = p->errorText();
        return false;
    }
    positional->clear();
    for (const QString &v : p->positionalArguments()) *positional << restore(v, saved);
    return true;
}

bool intOption(const QCommandLineParser &p, const QString &name, long long lo, long long hi, long long *out,
               QString *error) {
    if (!p.isSet(name)) return true;
    bool ok = false;
    QString text = p.value(name);
    long long v = text.toLongLong(&ok);
    if (!ok || v < lo || v > hi) {
        *error = QStringLiteral("--%1: \"%2\" is not a whole number %3..%4").arg(name, text).arg(lo).arg(hi);
        return false;
    }
    *out = v;
    return true;
}

bool numberOption(const QCommandLineParser &p, const QString &name, double lo, double hi, double *out,
                  QString *error) {
    if (!p.isSet(name)) return true;
    bool ok = false;
    QString text = p.value(name);
    double v = text.toDouble(&ok);
    if (!ok || !(v >= lo && v <= hi)) {
        *error = QStringLiteral("--%1: \"%2\" is not a number %3..%4").arg(name, text).arg(lo).arg(hi);
        return false;
    }
    *out = v;
    return true;
}

bool parseDurationMs(const QString &text, double bareUnitMs, double *ms) {
    static const QRegularExpression form(QStringLiteral("^([0-9]+(?:\\.[0-9]+)?)(ms|s|m|min|h)?$"));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch()) return false;
    const QString unit = m.captured(2);
    const double scale = unit.isEmpty()   ? bareUnitMs
                         : unit == "ms"   ? 1
                         : unit == "s"    ? 1000
                         : unit == "h"    ? 3600000
                                          : 60000;  // m, min
    *ms = m.captured(1).toDouble() * scale;
    return std::isfinite(*ms);
}

namespace {

QString durationText(double ms) {
    if (ms >= 3600000 && std::fmod(ms, 3600000) == 0) return QStringLiteral("%1h").arg(ms / 3600000);
    if (ms >= 60000 && std::fmod(ms, 60000) == 0) return QStringLiteral("%1m").arg(ms / 60000);
    if (ms >= 1000 && std::fmod(ms, 1000) == 0) return QStringLiteral("%1s").arg(ms / 1000);
    return QStringLiteral("%1ms").arg(ms);
}

}  // namespace

bool durationOption(const QCommandLineParser &p, const QString &name, double bareUnitMs, double loMs, double hiMs,
                    double *outMs, QString *error) {
    if (!p.isSet(name)) return true;
    const QString text = p.value(name);
    double ms = 0;
    // Whole milliseconds: every setting below counts in them.
    if (!parseDurationMs(text, bareUnitMs, &ms) || ms != std::floor(ms) || ms < loMs || ms > hiMs) {
        *error = QStringLiteral("--%1: \"%2\" is not a duration %3..%4 (e.g. 500ms, 2s, 1m; a bare number is %5)")
                     .arg(name, text, durationText(loMs), durationText(hiMs),
                          bareUnitMs == 1 ? QStringLiteral("milliseconds") : QStringLiteral("seconds"));
        return false;
    }
    *outMs = ms;
    return true;
}

namespace {

void err(const QString &text) { fprintf(stderr, "tarvik-host: %s\n", qPrintable(text)); }

QString qs(const std::string &s) { return QString::fromStdString(s); }

// Command-line settings over the file's. The bounds are the file's (the
// configuration is checked whole at the end); here they get the option's
// name and its units in the message.
bool applyOverrides(const QCommandLineParser &p, rt::Settings *s, QString *error) {
    double ms = 0;
    if (!durationOption(p, "timeout", 1, 1, 60000, &ms, error)) return false;
    if (p.isSet("timeout")) s->timeoutMs = int(ms);
    if (!durationOption(p, "interval", 1, 0, 3600000, &ms, error)) return false;
    if (p.isSet("interval")) s->pollIntervalMs = int(ms);
    if (!durationOption(p, "stale-after", 1, 1, 86400000, &ms, error)) return false;
    if (p.isSet("stale-after")) s->maxAgeMs = int(ms);
    double d = 0;
    if (!numberOption(p, "max-rate", 0, 1e6, &d, error)) return false;
    // No cap, or a gap between requests that the loop's wait can hold.
    if (p.isSet("max-rate") && d != 0 && d < 0.001)
        return (*error = QStringLiteral("--max-rate: \"%1\" is not 0 (no cap) or a number 0.001..1000000")
                             .arg(p.value("max-rate")),
                false);
    if (p.isSet("max-rate")) s->maxRate = d;
    return durationOption(p, "duration", 1000, 1, 1e10, &d, error);
}

// The file's settings and variables (or the defaults and none), the
// global options over them, then the command's changes.
bool loadConfig(const QCommandLineParser &p, const Command &c, rt::Settings *s, std::vector<rt::Variable> *vars,
                QString *error) {
    if (p.isSet("config")) {
        rt::Config file;
        std::string why;
        if (!rt::Config::fromFile(p.value("config").toStdString(), &file, &why)) return (*error = qs(why), false);
        *s = file.settings();
        *vars = file.variables();
    }
    if (!applyOverrides(p, s, error)) return false;
    if (c.prepare && !c.prepare(p, s, vars, error)) return false;
    if (vars->empty()) *error = QStringLiteral("--config FILE is required");
    return !vars->empty();
}

std::string driverPath(const QCommandLineParser &p, QString *error) {
    if (p.isSet("driver")) return p.value("driver").toStdString();
    std::string tried, path = rt::Driver::findDefault(&tried);
    if (path.empty())
        *error = QStringLiteral("no driver library found (tried %1); use --driver PATH").arg(tried.c_str());
    return path;
}

#ifdef TARVIK_HOST_WITH_SIM
std::unique_ptr<tarvik::sim::Simulator> startSimulator(const QCommandLineParser &p, rt::Settings *s,
                                                       QString *error) {
    tarvik::sim::Options o;
    o.port = 0;
    o.machineMode = true;
    auto sim = std::make_unique<tarvik::sim::Simulator>(o);
    if (p.isSet("load") && !tarvik::sim::loadScenarioFile(p.value("load"), sim->registers(), error)) {
        *error = QStringLiteral("--load: %1").arg(*error);
        return nullptr;
    }
    std::string why;
    if (!sim->start(&why)) {
        *error = QStringLiteral("cannot start the simulator: %1").arg(why.c_str());
        return nullptr;
    }
    s->host = "127.0.0.1";
    s->port = sim->port();
    return sim;
}

// The simulator's own registers for a variable, to show writes arriving.
std::function<QString(size_t)> simulatorView(tarvik::sim::Simulator &sim, const rt::Controller &c) {
    return [&sim, &c](size_t index) {
        const rt::Variable &v = c.variable(index);
        const int start = c.firstRegister(index);
        // Format A carries no station: the simulator serves its station 0.
        const int station = c.config().settings().frameFormat == 0 ? 0 : c.config().stationOf(v);
        std::vector<int> raw;
        for (int i = 0; i < v.count && start >= 0; ++i)
            raw.push_back(tarvik::isBitView(v.regType) ? int(sim.registers().bit(station, v.regType, start + i))
                                                       : int(sim.registers().word(station, v.regType - 4, start + i)));
        return QString::fromStdString(c.formatRaw(index, raw));
    };
}
#endif

// The version, and which driver a run would load: its path and SONAME.
void printVersion(const QCommandLineParser &p) {
    printf("tarvik-host %s\n", TARVIK_VERSION);
    QString error;
    std::string path = driverPath(p, &error), why;
    if (path.empty()) return (void)printf("driver: %s\n", qPrintable(error));
    QString full = QFileInfo(QString::fromStdString(path)).canonicalFilePath();
    std::string soname = rt::Driver::sonameOf(path, &why);
    printf("driver: %s (%s)\n", qPrintable(full.isEmpty() ? QString::fromStdString(path) : full),
           soname.empty() ? ("SONAME not read: " + why).c_str() : ("SONAME " + soname).c_str());
}

// Configuration, simulator, driver and runtime, then the command.
int start(const QCommandLineParser &p, const Command &c, QStringList positional,
          const std::atomic<bool> &interrupted) {
    rt::Settings settings;
    std::vector<rt::Variable> variables;
    QString error;
    if (!loadConfig(p, c, &settings, &variables, &error)) return err(error), Exit::usage;
#ifdef TARVIK_HOST_WITH_SIM
    std::unique_ptr<tarvik::sim::Simulator> sim;
    if (p.isSet("load") && !p.isSet("simulate")) return err("--load needs --simulate"), Exit::usage;
    if (p.isSet("simulate") && !(sim = startSimulator(p, &settings, &error))) return err(error), Exit::failed;
#else
    if (p.isSet("simulate")) return err("built without the simulator; --simulate is not available"), Exit::usage;
#endif
    if (settings.port == 0) return err("port: missing in the configuration (or use --simulate)"), Exit::usage;
    rt::Config config;
    std::string why;
    // The file's rules over the whole, the command line's changes included.
    if (!rt::Config::build(settings, variables, &config, &why)) return err(qs(why)), Exit::usage;
    std::string path = driverPath(p, &error);
    if (path.empty()) return err(error), Exit::failed;
    std::shared_ptr<rt::Driver> driver = rt::Driver::load(path, false, &why);
    if (!driver) return err(qs(why)), Exit::failed;
    std::unique_ptr<rt::Controller> controller = rt::Controller::open(driver, config, &why);
    if (!controller) return err(qs(why)), Exit::usage;
    CommandContext ctx{p, std::move(positional), *controller, interrupted, {}};
#ifdef TARVIK_HOST_WITH_SIM
    if (sim) ctx.controllerValue = simulatorView(*sim, *controller);
#endif
    int rc = c.run(ctx);
    controller->stop();
#ifdef TARVIK_HOST_WITH_SIM
    if (sim) sim->stop();
#endif
    return rc;
}

}  // namespace

int runCli(const QStringList &args, const std::atomic<bool> &interrupted) {
    int at = commandIndex(args);
    const Command *c = at < 0 ? nullptr : findCommand(args[at]);
    QStringList rest = args;
    if (at >= 0) rest.removeAt(at);
    QCommandLineParser p;
    QStringList positional;
    QString error;
    if (at >= 0 && !c) return err("unknown command " + args[at] + "\n" + overview()), Exit::usage;
    if (!parseCommandLine(&p, rest, c, &positional, &error)) return err(error), Exit::usage;
    if (p.isSet("version")) return printVersion(p), Exit::ok;
    if (p.isSet("help")) {
        fputs(qPrintable(c ? commandHelp(*c) : overview()), stdout);
        return Exit::ok;
    }
    if (!c) return fputs(qPrintable(overview()), stderr), Exit::usage;
    return start(p, *c, positional, interrupted);
}

double CommandContext::duration(double fallback) const {
    double ms = 0;
    return args.isSet("duration") && parseDurationMs(args.value("duration"), 1000, &ms) ? ms / 1000 : fallback;
}

bool hopeless(const rt::Counters &c, const rt::Controller &controller) {
    const uint64_t perRequest = uint64_t(controller.config().settings().retryLimit) + 1;
    return c.connectFailuresInARow >= 3 ||
           c.failuresInARow >= std::max<uint64_t>(3, perRequest * uint64_t(controller.readBlocks()) + 1);
}

namespace {

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool CommandContext::waitFor(const std::function<bool(const rt::Counters &)> &pred, double seconds) const {
    const int64_t end = steadyMs() + int64_t(seconds * 1000);
    for (int64_t left; !interrupted && (left = end - steadyMs()) > 0;) {
        if (pred(controller.counters())) return true;
        controller.waitExchange(int(std::min<int64_t>(left, 100)));
    }
    return !interrupted && pred(controller.counters());
}

void CommandContext::fail(const char *command, const QString &text) const {
    fprintf(err, "tarvik-host: %s: %s\n", command, qPrintable(text));
}

}  // namespace tarvik::host
