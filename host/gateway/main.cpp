// SPDX-License-Identifier: Apache-2.0
// tarvik-gateway: every controller of a plant configuration on MQTT, as a
// service. SIGHUP reloads the file; SIGTERM and SIGINT stop.
#include "gateway.h"
#include "simulate.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>

namespace tarvik::gateway {

namespace {

// Runs the gateway as one process: the command line picks a plant file or the demo, the plant is
// loaded, and a loop on the main thread drives Gateway::tick until a signal or the duration ends
// it. run blocks the signals first and serve takes them between ticks, so a reload does not cut
// into one. Start and reload both load through loadConfig with the same Options, so command line
// overrides outlast a reload. Errors before the loop end the process with a code of Exit; a
// refused reload is only logged.
enum Exit { ok = 0, failed = 1, usage = 2 };

int64_t wallMs() { return QDateTime::currentMSecsSinceEpoch(); }

// One line an event, no colours, the controller named: what the journal
// takes as it is. Control characters of a cause cannot split the line.
void logLine(const QString &controller, const QString &text) {
    QString t = text;
    for (QChar &c : t)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = ' ';
    const QByteArray who = controller.isEmpty() ? QByteArray() : controller.toUtf8() + ": ";
    fprintf(stderr, "tarvik-gateway: %s%s\n", who.constData(), t.toUtf8().constData());
}

void logErrors(const QStringList &errors) {
    for (const QString &e : errors) logLine(QString(), e);
}

struct Options {
    QString config;
    bool simulate = false, check = false;
    double durationS = 0;
    Overrides overrides;
};

bool parseArgs(const QStringList &args, Options *o, QString *error) {
    QCommandLineParser p;
    p.setApplicationDescription("Every controller of a plant configuration on an MQTT broker.");
    p.addHelpOption();
    p.addVersionOption();
    p.addOptions({{"config", "The plant configuration (JSON).", "FILE"},
                  {"simulate", "Run a demo plant of three simulated controllers (no configuration)."},
                  {"broker", "Broker address, over the file's.", "HOST[:PORT]"},
                  {"prefix", "First topic level or levels, over the file's.", "PREFIX"},
                  {"http-listen", "The web panel's address, over the file's (--simulate: 127.0.0.1:8080).",
                   "HOST:PORT"},
                  {"check", "Check the configuration, print what it holds and exit."},
                  {"duration", "Stop after this many seconds (default: run until a signal).", "SECONDS"}});
    // process() itself ends the program on --help, --version or an unknown option, so the code
    // below sees known options only.
    p.process(args);
    if (!p.positionalArguments().isEmpty())
        return *error = "takes no arguments: \"" + p.positionalArguments().join(' ') + "\"", false;
    o->config = p.value("config");
    o->simulate = p.isSet("simulate");
    o->check = p.isSet("check");
    o->overrides = {p.value("broker"), p.value("prefix"), p.value("http-listen")};
    // Exactly one source must be given: with both, true == true refuses, and with neither, false
    // == false does.
    if (o->simulate == !o->config.isEmpty()) return *error = "give --config FILE, or --simulate for the demo", false;
    bool number = true;
    if (p.isSet("duration")) o->durationS = p.value("duration").toDouble(&number);
    if (!number || o->durationS < 0) return *error = "--duration: must be a number of seconds", false;
    return true;
}

bool loadConfig(const Options &o, Simulation *sim, Plant *plant, QStringList *errors) {
    if (o.simulate) return sim->plant(o.overrides, plant, errors);
    return loadPlant(o.config, o.overrides, plant, errors);
}

void printPlant(const Plant &p) {
    printf("prefix %s, broker %s, %zu controllers\n", qPrintable(p.prefix),
           p.mqtt.enabled ? qPrintable(p.mqtt.host + ':' + QString::number(p.mqtt.port)) : "none",
           p.controllers.size());
    for (const auto &c : p.controllers)
        printf("  %s: %s:%d, %zu variables\n", qPrintable(c.name), c.config.settings().host.c_str(),
               c.config.settings().port, c.config.variables().size());
}

void reload(const Options &o, Simulation *sim, Gateway &gw) {
    Plant next;
    QStringList errors;
    QString error;
    // Loading into a fresh Plant turns a file with errors away before the gateway is touched.
    if (!loadConfig(o, sim, &next, &errors)) {
        logLine(QString(), "reload refused, the running configuration is kept:");
        return logErrors(errors);
    }
    if (!gw.reload(std::move(next), wallMs(), &error))
        return logLine(QString(), "reload refused, the running configuration is kept: " + error);
    const auto &c = gw.lastChanges();
    logLine(QString(), QStringLiteral("reloaded: %1 added, %2 removed, %3 changed, %4 unchanged")
                           .arg(c.added.size()).arg(c.removed.size()).arg(c.changed.size()).arg(c.kept.size()));
}

// Signals are taken synchronously by the main thread; every other thread
// is started with them blocked.
int serve(const Options &o, Simulation *sim, Gateway &gw) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&set, s);
    // 0 means no end; --duration 1.5 sets the end 1500 ms from now.
    const int64_t end = o.durationS > 0 ? wallMs() + int64_t(o.durationS * 1000) : 0;
    for (;;) {
        const timespec wait{0, 10 * 1000 * 1000};
        // Waits at most 10 ms, which also paces the ticks: a time-out gives -1, matches no signal
        // and falls through to the tick. A signal that comes during a tick or a reload stays
        // pending until the next wait.
        const int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM || (end && wallMs() >= end)) break;
        if (sig == SIGHUP) reload(o, sim, gw);
        gw.tick(wallMs());
    }
    gw.tick(wallMs());
    gw.stop(wallMs());
    logLine(QString(), "stopped");
    return Exit::ok;
}

int run(int argc, char **argv) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&set, s);
    // A new thread inherits the mask of its creator, so this comes before Qt, the simulation or
    // the gateway can start one. In a thread with SIGTERM unblocked, the default action would end
    // the process without stop().
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("tarvik-gateway");
    QCoreApplication::setApplicationVersion(tarvik::runtime::version());
    Options o;
    QString error;
    if (!parseArgs(app.arguments(), &o, &error)) return logLine(QString(), error), Exit::usage;
    // Declared before gw and so destroyed after it: the simulated controllers outlive the gateway
    // that talks to them.
    Simulation sim;
    if (o.simulate && !sim.start(&error)) return logLine(QString(), error), Exit::failed;
    Plant plant;
    QStringList errors;
    if (!loadConfig(o, &sim, &plant, &errors)) return logErrors(errors), Exit::usage;
    // After the load, so a bad file still gives its errors and exit code 2; before gw exists, so
    // the check opens no controller through it and no broker connection.
    if (o.check) return printPlant(plant), Exit::ok;
    Gateway gw(logLine);
    if (!gw.start(std::move(plant), wallMs(), &error)) return logLine(QString(), error), Exit::failed;
    return serve(o, &sim, gw);
}

}  // namespace

}  // namespace tarvik::gateway

int main(int argc, char **argv) { return tarvik::gateway::run(argc, argv); }
