// SPDX-License-Identifier: Apache-2.0
// tarvik-host bridge: the host loop, as watch runs it, with every variable
// published to an MQTT broker and "set" requests written back.
#include "bridge/command.h"

#include "bridge/bridge.h"
#include "bridge/mqtt_client.h"
#include "driver_api.h"
#include "runtime.h"

#ifdef TARVIK_HOST_WITH_SIM
#include <tarvik/sim/simulator.h>
#endif

#include <QtCore/QCommandLineParser>
#include <QtCore/QDateTime>

#include <atomic>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstdio>
#include <memory>

namespace tarvik::host::bridge {

namespace {

// Runs the bridge between the controller and an MQTT broker, from the command line to an orderly
// stop. Options and the configuration file are checked in full before the simulator, driver or
// client starts; bad input ends with code 2. Exchanges then travel from the runtime loop through a
// hook into the Bridge and out through ClientOutlet, while set messages go from the client into
// the Bridge and on to the driver through RuntimeSink. The main loop wakes the bridge regularly
// until a signal or the duration ends it, and this flag is how the signal reaches it.
std::atomic<bool> g_stop{false};
// Does no more than set the flag, as little else is allowed in a signal handler; serve() polls it
// and does the actual shutdown.
void onSignal(int) { g_stop = true; }

// Milliseconds since the Unix epoch. The bridge gets its times from this clock in the hook and in
// tick(), so the two can be compared.
int64_t wallMs() { return QDateTime::currentMSecsSinceEpoch(); }

const char *const kAbout =
    "Runs the host loop and publishes every variable to an MQTT broker as\n"
    "<prefix>/<station>/<name> (retained JSON: value, raw, quality, ts), the\n"
    "controller link as <prefix>/<station>/link, the bridge's own state as\n"
    "<prefix>/status (online/offline, also the last will) and counters as\n"
    "<prefix>/metrics. A message on <prefix>/<station>/<name>/set writes a\n"
    "variable marked \"writable\" in the configuration; the outcome goes to\n"
    "<prefix>/<station>/<name>/result. Passwords are read from a file or the\n"
    "environment, never from the command line.";

// Options with a default value here can be read without isSet(). The others, such as timeout, must
// be tested first, or an empty text would be read.
void addOptions(QCommandLineParser &p) {
    p.addOptions({
        {"config", "Configuration (JSON), required.", "FILE"},
        {"driver", "Driver library (default: beside this program, then ../lib/).", "PATH"},
        {"simulate", "Run against a built-in simulator in machine mode."},
        {"timeout", "Reply time-out, overrides timeoutMs of the file.", "MS"},
        {"duration", "Stop after this long (default: until Ctrl-C or SIGTERM).", "SECONDS"},
        {"broker", "Broker address (default 127.0.0.1:1883).", "HOST[:PORT]"},
        {"mqtt-version", "3.1.1 or 5 (default 5).", "VERSION", "5"},
        {"client-id", "Client id (default tarvik-bridge-<prefix>).", "ID"},
        {"keepalive", "Keep-alive in seconds (default 30).", "SECONDS", "30"},
        {"persistent-session", "Ask the broker to keep the session (and queued sets) while away."},
        {"username", "User name for the broker.", "NAME"},
        {"password-file", "Read the password from the first line of FILE.", "FILE"},
        {"password-env", "Read the password from the environment variable VAR.", "VAR"},
        {"tls-ca", "Use TLS, trusting this CA certificate file.", "FILE"},
        {"tls-cert", "Client certificate for TLS (with --tls-key).", "FILE"},
        {"tls-key", "Client key for TLS (with --tls-cert).", "FILE"},
        {"prefix", "First topic level(s) (default tarvik).", "PREFIX", "tarvik"},
        {"heartbeat", "Re-publish unchanged values this often (default 60).", "SECONDS", "60"},
        {"metrics-interval", "Publish metrics this often (default 5).", "SECONDS", "5"},
        {"stale-after", "A value not read for this long is stale (default 5000).", "MS", "5000"},
        {"write-timeout", "Report a write without an outcome as dropped after this (default 10).", "SECONDS", "10"},
    });
}

// A number option within lo..hi; *ok is cleared (with the reason) otherwise.
double number(const QCommandLineParser &p, const QString &name, double lo, double hi, QString *error) {
    bool ok = false;
    double v = p.value(name).toDouble(&ok);
    // Only the first bad option is reported, because the text is set only while it is empty.
    // Callers can therefore read several numbers and test the error once, but must not use the
    // values before that.
    if (error->isEmpty() && (!ok || v < lo || v > hi))
        *error = QStringLiteral("--%1 \"%2\": must be a number %3..%4").arg(name, p.value(name)).arg(lo).arg(hi);
    return v;
}

bool readMqtt(const QCommandLineParser &p, MqttSettings *m, QString *error) {
    // Without --broker the host and port already in the settings remain.
    if (p.isSet("broker") && !parseBrokerAddress(p.value("broker"), &m->host, &m->port, error)) return false;
    QString version = p.value("mqtt-version");
    // Both "3.1.1" and its protocol level "4" select 3; any other text becomes 0 and goes on to
    // checkSettings() with the rest.
    m->version = version == "5" ? 5 : version == "3.1.1" || version == "4" ? 3 : 0;
    m->keepAliveS = int(number(p, "keepalive", 5, 65535, error));
    m->cleanSession = !p.isSet("persistent-session");
    m->username = p.value("username");
    m->caFile = p.value("tls-ca");
    m->certFile = p.value("tls-cert");
    m->keyFile = p.value("tls-key");
    QString prefix = p.value("prefix");
    // The prefix "plant/a" gives the id "tarvik-bridge-plant-a". replace() changes its string in
    // place, so it works on a copy and the will topic keeps its slashes.
    m->clientId = p.isSet("client-id") ? p.value("client-id") : "tarvik-bridge-" + QString(prefix).replace('/', '-');
    m->willTopic = prefix + "/status";
    // Reports a bad keep-alive before a password file or variable is read.
    if (!error->isEmpty()) return false;
    if (!loadPassword(p.value("password-file"), p.value("password-env"), &m->password, error)) return false;
    return checkSettings(*m, error);
}

bool readBridge(const QCommandLineParser &p, const HostConfig &cfg, BridgeSettings *b, QString *error) {
    b->prefix = p.value("prefix");
    // Seconds may have a fraction: 1.5 becomes 1500 ms. The upper limit of 86400 gives 86,400,000,
    // which still fits an int.
    b->heartbeatMs = int(1000 * number(p, "heartbeat", 1, 86400, error));
    b->metricsMs = int(1000 * number(p, "metrics-interval", 1, 86400, error));
    b->staleAfterMs = int(number(p, "stale-after", 10, 3600000, error));
    b->writeTimeoutMs = int(1000 * number(p, "write-timeout", 1, 3600, error));
    if (!error->isEmpty()) return false;
    if (!prefixOk(b->prefix)) {
        *error = QStringLiteral("--prefix \"%1\": topic levels may not be empty or hold + or #").arg(b->prefix);
        return false;
    }
    // Each name becomes one level of a topic, so a single unsuitable one stops the start. The
    // index in the message counts from 0.
    for (int i = 0; i < cfg.variables.size(); ++i)
        if (!topicLevelOk(cfg.variables[i].name)) {
            *error = QStringLiteral("variables[%1].name \"%2\": cannot be a topic level (/, + or #)")
                         .arg(i).arg(cfg.variables[i].name);
            return false;
        }
    return true;
}

// Lets the Bridge write and read variables without knowing the Runtime, which is only borrowed and
// has to outlive this object.
class RuntimeSink : public WriteSink {
public:
    explicit RuntimeSink(Runtime &rt) : rt_(rt) {}
    int write(const VariableConfig &v, const QByteArray &bytes, int count, int requestId) override {
        return rt_.write(v, bytes, count, nullptr, 0, requestId);
    }
    QByteArray value(const VariableConfig &v) override { return rt_.value(v); }

private:
    Runtime &rt_;
};

// The matching adapter for publishing; it borrows the client in the same way.
class ClientOutlet : public Outlet {
public:
    explicit ClientOutlet(MqttClient &c) : c_(c) {}
    bool connected() const override { return c_.connected(); }
    bool publish(const QString &t, const QByteArray &p, bool retain, const QByteArray &corr) override {
        return c_.publish(t, p, retain, corr);
    }

private:
    MqttClient &c_;
};

// Logs the broker's and the controller's state when it changes, one line
// each; a flapping link cannot flood the log beyond one line per change.
struct StateLog {
    bool broker = false;
    std::string brokerError, controllerError;
    void update(const MqttClient &client, const MqttSettings &m, const LoopCounters &c) {
        // Only a new connection gets a line here; a lost one shows through the error text below.
        if (client.connected() != broker) {
            broker = client.connected();
            if (broker) fprintf(stderr, "bridge: connected to %s:%d\n", qPrintable(m.host), m.port);
        }
        std::string e = client.lastError();
        if (!broker && e != brokerError && !e.empty()) fprintf(stderr, "bridge: %s\n", e.c_str());
        // Stored even when empty or not printed, so an error that clears and comes back is logged
        // again.
        brokerError = e;
        if (c.lastError != controllerError && !c.lastError.empty())
            fprintf(stderr, "bridge: controller: %s\n", c.lastError.c_str());
        controllerError = c.lastError;
    }
};

// Connects the parts, runs until told to stop and takes them down again. The client, outlet and
// sink are declared before the bridge that refers to them, so they are destroyed after it.
int serve(Runtime &rt, const HostConfig &cfg, const MqttSettings &m, const BridgeSettings &b, double duration) {
    std::vector<int> starts;
    for (const auto &v : cfg.variables) {
        // The conversion takes a pointer to the text, so it gets a copy and the configuration
        // stays as it was. The results keep the order of cfg.variables.
        QString text = v.address;
        starts.push_back(rt.api().PLCAddressChangeIntef(unsigned(v.regType), &text));
    }
    MqttClient client(m);
    ClientOutlet outlet(client);
    RuntimeSink sink(rt);
    Bridge bridge(cfg, starts, b, outlet, sink, wallMs());
    // Set before the loop starts, so that the first exchange is seen. It refers to local objects
    // and must be removed before they go out of scope.
    rt.loop().setHook([&](const ExchangeEvent &ev) {
        // The loop's last error is passed on only for a try that never left the host; otherwise
        // the text is empty.
        bridge.onExchange(ev, wallMs(), ev.sent ? std::string() : rt.loop().counters().lastError);
    });
    client.onConnect([&] {
        client.subscribe(bridge.setPattern());
        bridge.onBrokerConnected();
    });
    client.onMessage([&](const Incoming &in) { bridge.onMessage(in); });
    QString error;
    // The runtime loop is not running yet, so a failure here can return without stopping it.
    if (!client.start(&error)) {
        fprintf(stderr, "tarvik-host: bridge: %s\n", qPrintable(error));
        return 1;
    }
    rt.start();
    const int64_t t0 = wallMs();
    StateLog log;
    uint64_t seen = 0;
    // A duration of 0 means no limit; 2.5 ends the loop after 2500 ms.
    while (!g_stop && (duration <= 0 || wallMs() - t0 < duration * 1000)) {
        // Wakes on every exchange (a changed value is published at once),
        // at least every 20 ms for sets, heartbeats and ageing.
        rt.loop().waitFor([&](const LoopCounters &c) { return c.exchanges != seen; }, 20);
        // One copy of the counters serves both the tick and the log, so they describe the same
        // moment.
        LoopCounters c = rt.loop().counters();
        // Taken from that copy, so an exchange that completes during the tick below ends the next
        // wait at once.
        seen = c.exchanges;
        bridge.tick(wallMs(), c, client.reconnects());
        log.update(client, m, c);
        // An unpaced loop answers thousands of requests a second; a value
        // waits at most this long, and the bridge does not take a core.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop stops first, so that no exchange can use the hook while it is removed. The last
    // tick then passes on the final counters while the client is still running.
    rt.stop();
    rt.loop().setHook({});
    bridge.tick(wallMs(), rt.loop().counters(), client.reconnects());
    client.stop();
    return 0;
}

}  // namespace

namespace {

// Looks at the raw arguments before they are parsed, as the parser would only call the option
// unknown. The message does not repeat the value, and arguments after "--" are not options.
bool refuseCommandLinePassword(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        QString a = QString::fromLocal8Bit(argv[i]);
        if (a == "--" ) break;
        // The equals sign in the prefix test lets --password-file and --password-env through.
        if (a == "--password" || a.startsWith("--password=")) {
            fprintf(stderr, "tarvik-host: bridge: a password is never taken on the command line (it would show in "
                            "the process list); use --password-file FILE or --password-env VAR\n");
            return true;
        }
    }
    return false;
}

// The file is loaded first, because --timeout overrides a value from it and readBridge() checks
// its variable names.
bool loadSetup(const QCommandLineParser &p, HostConfig *cfg, MqttSettings *m, BridgeSettings *b, QString *error) {
    if (!p.isSet("config")) return *error = QStringLiteral("--config FILE is required"), false;
    if (!loadConfigFile(p.value("config"), cfg, error)) return false;
    if (p.isSet("timeout")) cfg->timeoutMs = int(number(p, "timeout", 1, 60000, error));
    // Only the range is checked here; runWithDriver() reads the value again.
    if (p.isSet("duration")) number(p, "duration", 0.1, 1e9, error);
    return error->isEmpty() && readMqtt(p, m, error) && readBridge(p, *cfg, b, error);
}

// Takes the configuration by value, since the simulator replaces its host and port.
int runWithDriver(const QCommandLineParser &p, HostConfig cfg, const MqttSettings &m, const BridgeSettings &b) {
#ifdef TARVIK_HOST_WITH_SIM
    // Declared before the driver and the runtime, so it is destroyed last and they never outlive
    // their controller.
    std::unique_ptr<tarvik::sim::Simulator> sim;
    if (p.isSet("simulate")) {
        tarvik::sim::Options o;
        o.machineMode = true;
        sim = std::make_unique<tarvik::sim::Simulator>(o);
        std::string why;
        if (!sim->start(&why)) return fprintf(stderr, "tarvik-host: cannot start the simulator: %s\n", why.c_str()), 1;
        cfg.host = "127.0.0.1";
        cfg.port = sim->port();
    }
#else
    if (p.isSet("simulate")) return fputs("tarvik-host: built without the simulator; no --simulate\n", stderr), 2;
#endif
    // Tested only now because the simulator may just have supplied the port.
    if (cfg.port == 0) return fputs("tarvik-host: bridge: port: missing in the configuration (or --simulate)\n", stderr), 2;
    std::string path = p.value("driver").toStdString(), error;
    if (path.empty()) path = findDefaultDriver(&error);
    // Must be declared before the Runtime that uses its functions, so that it is destroyed after
    // it.
    DriverLibrary driver;
    if (path.empty() || !driver.load(path, &error))
        return fprintf(stderr, "tarvik-host: driver: %s\n", error.c_str()), 1;
    // From here on Ctrl-C and SIGTERM no longer end the process directly. A signal during the
    // set-up is noticed when serve() first tests the flag.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    Runtime rt(driver.api(), cfg);
    QString why;
    if (!rt.setUp(&why)) return fprintf(stderr, "tarvik-host: bridge: %s\n", qPrintable(why)), 2;
    // A given duration was checked to be at least 0.1, so 0 can only mean that the option is
    // absent.
    double duration = p.isSet("duration") ? p.value("duration").toDouble() : 0;
    return serve(rt, cfg, m, b, duration);
}

}  // namespace

int runBridgeCommand(int argc, char **argv) {
    QCommandLineParser p;
    p.setApplicationDescription(kAbout);
    p.addHelpOption();
    addOptions(p);
    QStringList args{"tarvik-host bridge"};
    // The parser takes the first entry as the program name, so argv[0] is replaced by the name set
    // above.
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    if (refuseCommandLinePassword(argc, argv)) return 2;
    if (!p.parse(args) || !p.positionalArguments().isEmpty()) {
        // An empty error text means that parsing worked and positional arguments were the problem.
        fprintf(stderr, "tarvik-host: bridge: %s\n",
                p.errorText().isEmpty() ? "takes no arguments" : qPrintable(p.errorText()));
        return 2;
    }
    // parse() does not act on --help by itself. It is answered before loadSetup(), so it works
    // without --config.
    if (p.isSet("help")) {
        fputs(qPrintable(p.helpText()), stdout);
        return 0;
    }
    HostConfig cfg;
    MqttSettings m;
    BridgeSettings b;
    QString error;
    if (!loadSetup(p, &cfg, &m, &b, &error)) {
        fprintf(stderr, "tarvik-host: bridge: %s\n", qPrintable(error));
        return 2;
    }
    return runWithDriver(p, cfg, m, b);
}

}  // namespace tarvik::host::bridge
