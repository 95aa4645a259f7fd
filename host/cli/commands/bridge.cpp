// SPDX-License-Identifier: Apache-2.0
// bridge: the host loop, paced as for watch, with every variable published
// to an MQTT broker and "set" requests written back.
#include "command.h"
#include "commands/adhoc_cli.h"

#include "cli.h"

#ifdef TARVIK_HOST_WITH_BRIDGE
#include "bridge.h"
#include "mqtt_client.h"
#endif

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <chrono>
#include <thread>

namespace tarvik::host {

namespace rt = tarvik::runtime;

namespace {

// Polls the controller and exchanges its variables with an MQTT broker. prepareBridge fills in the
// settings and variables and checks the options up front; runBridge reads the same options again,
// now against the controller's own configuration, and passes both settings structs to serve. serve
// joins controller, client and Bridge through callbacks and starts the client before the
// controller, then publishLoop ticks the Bridge until a signal or the duration ends it. Shutdown
// goes the other way round, so that final results can still reach the broker. Without the MQTT
// library the options remain, but preparing the command fails.
QList<QCommandLineOption> bridgeOptions() {
    // Declared although it is refused, so that prepareBridge can answer with the two alternatives
    // instead of the parser reporting an unknown option.
    QCommandLineOption password("password", "Refused: use --password-file or --password-env.", "SECRET");
    password.setFlags(QCommandLineOption::HiddenFromHelp);
    return QList<QCommandLineOption>{
        {"broker", "Broker address (default 127.0.0.1:1883).", "HOST[:PORT]"},
        {"mqtt-version", "3.1.1 or 5 (default 5).", "VERSION", "5"},
        {"client-id", "Client id (default tarvik-bridge-<prefix>).", "ID"},
        {"keepalive", "Keep-alive (default 30s; a bare number is seconds).", "TIME", "30"},
        {"persistent-session", "Ask the broker to keep the session, and sets sent meanwhile, while away."},
        {"username", "User name for the broker.", "NAME"},
        {"password-file", "Read the password from the first line of FILE.", "FILE"},
        {"password-env", "Read the password from the environment variable VAR.", "VAR"},
        {"tls-ca", "Use TLS, trusting this CA certificate file.", "FILE"},
        {"tls-cert", "Client certificate for TLS (with --tls-key).", "FILE"},
        {"tls-key", "Client key for TLS (with --tls-cert).", "FILE"},
        {"prefix", "First topic level or levels (default tarvik).", "PREFIX", "tarvik"},
        {"heartbeat", "Re-publish unchanged values this often (default 60s; a bare number is seconds).", "TIME", "60"},
        {"metrics-interval", "Publish <prefix>/metrics this often (default 5s; a bare number is seconds).", "TIME", "5"},
        password,
    } + targetOptions();
}

#ifdef TARVIK_HOST_WITH_BRIDGE
using namespace bridge;

// A duration option in seconds (it takes units too: 90s, 2m).
double number(const QCommandLineParser &p, const QString &name, double lo, double hi, QString *error) {
    // The option's default text gives the starting value: "30" becomes 30000 ms and comes back as
    // 30. Text with a unit, such as "2m", converts to 0 here and is left to durationOption. After
    // an earlier error the parse is skipped, so the first message is the one the user sees.
    double ms = p.value(name).toDouble() * 1000;
    if (error->isEmpty()) durationOption(p, name, 1000, lo * 1000, hi * 1000, &ms, error);
    return ms / 1000;
}

// Expects *error to be empty on entry, because number() reports a bad duration through it alone
// and the later check would take old text for a new failure. Fills *m step by step, so after false
// its contents are incomplete.
bool readMqtt(const QCommandLineParser &p, MqttSettings *m, QString *error) {
    if (p.isSet("broker") && !parseBrokerAddress(p.value("broker"), &m->host, &m->port, error)) return false;
    const QString version = p.value("mqtt-version");
    // Version 3.1.1 is stored as 3. Other text becomes 0 and is carried on to checkSettings with
    // the rest.
    m->version = version == "5" ? 5 : version == "3.1.1" ? 3 : 0;
    m->keepAliveS = int(number(p, "keepalive", 5, 65535, error));
    m->cleanSession = !p.isSet("persistent-session");
    m->username = p.value("username");
    m->caFile = p.value("tls-ca");
    m->certFile = p.value("tls-cert");
    m->keyFile = p.value("tls-key");
    const QString prefix = p.value("prefix");
    // The prefix is copied because replace() edits in place and the will topic below still needs
    // the slashes: prefix plant/a gives the id tarvik-bridge-plant-a but the topic plant/a/status.
    // An id given as empty text is kept empty, not replaced by the default.
    m->clientId = p.isSet("client-id") ? p.value("client-id") : "tarvik-bridge-" + QString(prefix).replace('/', '-');
    m->willTopic = prefix + "/status";
    // Stops here on a bad keep-alive, before the password file or variable is looked at.
    if (!error->isEmpty()) return false;
    if (!loadPassword(p.value("password-file"), p.value("password-env"), &m->password, error)) return false;
    return checkSettings(*m, error);
}

// A name as JSON writes it, so a control character shows as \uXXXX and a
// NUL does not cut the message short.
QString quoted(const QString &name) {
    // QJsonDocument writes arrays and objects, not a lone string, so the name travels in a
    // one-element array and the two brackets are cut off: ["a"] becomes "a", quotes included.
    return QString::fromUtf8(QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact).chopped(1).mid(1));
}

// Checks one variable's name against the topics it will produce. *error must be empty on entry,
// since the result is simply whether it still is. The index in the messages counts from 0.
bool variableTopicOk(const rt::Settings &s, const std::vector<rt::Variable> &vars, int i, const BridgeSettings &b,
                     QString *error) {
    const rt::Variable &v = vars[size_t(i)];
    // A variable's own station counts only in a multi-station setup and when it is not negative;
    // otherwise the default station goes into the topic whose length is measured below.
    const int station = s.multiStation && v.station >= 0 ? v.station : s.defaultStation;
    const QString name = QString::fromStdString(v.name), at = QStringLiteral("variables[%1].name %2: ").arg(i).arg(quoted(name));
    // The configuration's name rule (at load, or Config::build's) makes a
    // name one topic level; this is the broker's side of it.
    if (!topicLevelOk(name))
        *error = at + QStringLiteral("cannot be a topic level (empty, /, +, # or a control character)");
    else if (reservedTopicWord(name))
        *error = QStringLiteral("variables[%1].name \"%2\" is the topic of the bridge's own messages "
                                "(<prefix>/<station>/link, <name>/set, <name>/result, <prefix>/status, "
                                "<prefix>/metrics): rename the variable").arg(i).arg(name);
    else if ((varTopic(b.prefix, station, name) + "/result").toUtf8().size() > 65535)
        *error = at + QStringLiteral("makes a topic longer than MQTT's 65535 bytes");
    return error->isEmpty();
}

// The prefix is checked before the variables because each variable's topic is built from it.
// Checking stops at the first bad name, so one message is reported at a time.
bool readBridge(const QCommandLineParser &p, const rt::Settings &s, const std::vector<rt::Variable> &vars,
                BridgeSettings *b, QString *error) {
    b->prefix = p.value("prefix");
    // The upper bound of 86400 s is 86,400,000 ms, which fits an int.
    b->heartbeatMs = int(1000 * number(p, "heartbeat", 1, 86400, error));
    b->metricsMs = int(1000 * number(p, "metrics-interval", 1, 86400, error));
    if (!error->isEmpty()) return false;
    if (!prefixOk(b->prefix)) {
        *error = QStringLiteral("--prefix \"%1\": topic levels may not be empty or hold +, # or a control character, "
                                "and the first may not start with $ (the broker's own topics)")
                     .arg(b->prefix);
        return false;
    }
    for (size_t i = 0; i < vars.size(); ++i)
        if (!variableTopicOk(s, vars, int(i), *b, error)) return false;
    return true;
}

// Lets Bridge publish through the Outlet interface without knowing the client. It holds a plain
// reference, so the client has to outlive it; serve declares the client first for that reason.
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

// The broker's and the controller's state on stderr, one line per change,
// so a flapping link cannot flood the log. The password is never printed.
struct StateLog {
    // Starts as false so that the first successful connection counts as a change and is logged.
    bool broker = false;
    std::string brokerError, controllerError;
    void update(const MqttClient &client, const MqttSettings &m, const rt::Counters &c) {
        // The assignment inside the condition records a change in either direction, but its value
        // is the new state, so the line is printed on connecting only. A lost connection shows up
        // through the error text below.
        if (client.connected() != broker && (broker = client.connected()))
            fprintf(stderr, "tarvik-host bridge: connected to %s:%d\n", qPrintable(m.host), m.port);
        std::string e = client.lastError();
        if (!broker && e != brokerError && !e.empty()) fprintf(stderr, "tarvik-host bridge: %s\n", e.c_str());
        // Stored even when nothing was printed. An error that clears and then returns therefore
        // differs from the stored empty text and is printed again, while a repeated one stays
        // quiet.
        brokerError = e;
        if (c.lastError != controllerError && !c.lastError.empty())
            fprintf(stderr, "tarvik-host bridge: controller: %s\n", c.lastError.c_str());
        controllerError = c.lastError;
    }
};

// Publishes until a signal or --duration; the values follow the runtime's
// change journal, so a tick with nothing new costs no variable.
void publishLoop(CommandContext &ctx, Bridge &bridge, const MqttClient &client, const MqttSettings &m) {
    rt::Controller &c = ctx.controller;
    // 0 is the default and means no time limit; the loop condition tests for it before looking at
    // the end time.
    const double seconds = ctx.duration(0);
    const int64_t end = c.nowMs() + int64_t(seconds * 1000);
    StateLog log;
    // `seen` is the exchange count of the last tick. If the count has moved on during the tick or
    // the sleep, the wait is skipped, so an exchange that ended meanwhile is handled without
    // delay.
    for (uint64_t seen = 0; !ctx.interrupted && (seconds <= 0 || c.nowMs() < end);) {
        // Wakes on every exchange, so a changed value goes out at once, and
        // at least every 20 ms for sets, heartbeats and ageing.
        if (c.counters().exchanges == seen) c.waitExchange(20);
        // One snapshot serves `seen`, the tick and the log, so all three describe the same moment.
        const rt::Counters counters = c.counters();
        seen = counters.exchanges;
        bridge.tick(c.nowMs(), counters, client.reconnects());
        log.update(client, m, counters);
        // An unpaced loop answers thousands of requests a second; a value
        // waits at most this long, and the bridge does not take a core.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The declaration order matters: the outlet refers to the client, and the bridge to both the
// outlet and the controller adapter, so destruction in reverse order takes the bridge away first.
// The callbacks capture these locals by reference.
int serve(CommandContext &ctx, const MqttSettings &m, const BridgeSettings &b) {
    rt::Controller &c = ctx.controller;
    MqttClient client(m);
    ClientOutlet outlet(client);
    RuntimeController controller(c);
    Bridge bridge(c.config(), b, outlet, controller, c.nowMs());
    c.setExchangeHook([&](const rt::Exchange &x) {
        // The controller's last error is passed along only for an exchange that was not sent; one
        // that was sent gets an empty string.
        bridge.onExchange(x, c.nowMs(), x.sent ? std::string() : c.counters().lastError);
    });
    // The subscription is made in the connect callback, not once after start, because with a clean
    // session the broker forgets it when the connection ends.
    client.onConnect([&] {
        client.subscribe(bridge.setPattern());
        bridge.onBrokerConnected();
    });
    client.onMessage([&](const Incoming &in) { bridge.onMessage(in); });
    client.holdReading([&] { return bridge.busy(); });
    QString error;
    // The controller is started after this succeeds, so a client that cannot start leaves no
    // polling to stop.
    if (!client.start(&error)) return ctx.fail("bridge", error), Exit::failed;
    c.start();
    publishLoop(ctx, bridge, client, m);
    // Polling stops first, so the final tick sees settled counters. That tick and the closing of
    // open sets come before client.stop(), while whatever they publish can still go out.
    c.stop();
    bridge.tick(c.nowMs(), c.counters(), client.reconnects());
    bridge.closeOpenSets(c.nowMs());
    client.stop();
    c.setExchangeHook({});  // the bridge it calls ends here
    return Exit::ok;  // a bridge has no end of its own: a signal is how it stops
}

// Checks run from the cheapest to the most involved, and each ends with its own message. The
// password refusal comes first, so it is reported whatever else is wrong.
bool prepareBridge(const QCommandLineParser &p, rt::Settings *s, std::vector<rt::Variable> *vars, QString *error) {
    if (p.isSet("password")) {
        *error = QStringLiteral("bridge: a password is never taken on the command line, where the process list "
                                "shows it; use --password-file FILE or --password-env VAR");
        return false;
    }
    if (!p.positionalArguments().isEmpty())
        return *error = QStringLiteral("bridge takes no arguments: \"%1\"").arg(p.positionalArguments().join(' ')), false;
    if (!p.isSet("config") && !p.isSet("simulate"))
        return *error = QStringLiteral("--config FILE is required (or --simulate for the demo)"), false;
    // The demo is used only without a configuration file: with both --config and --simulate the
    // file's variables stay. The target options follow, so they override either source.
    if (!p.isSet("config") && !demoConfig(p, s, vars, error)) return false;
    if (!targetFromOptions(p, s, error)) return false;
    // These two are filled only to find errors early and are then dropped; runBridge builds its
    // own. The password is therefore loaded in both places.
    MqttSettings m;
    BridgeSettings b;
    return readMqtt(p, &m, error) && readBridge(p, *s, *vars, &b, error);
}

int runBridge(CommandContext &ctx) {
    MqttSettings m;
    BridgeSettings b;
    QString error;
    const rt::Config &cfg = ctx.controller.config();
    // Uses the controller's configuration, not the values handled during preparation, so topics
    // are checked against the variables that will really be published.
    if (!readMqtt(ctx.args, &m, &error) || !readBridge(ctx.args, cfg.settings(), cfg.variables(), &b, &error))
        return ctx.fail("bridge", error), Exit::usage;
    return serve(ctx, m, b);
}
#else
// Fails for any input, so the build without the library gives its reason before a run begins.
// bridgeOptions stays outside the conditional block, which keeps the help text complete.
bool prepareBridge(const QCommandLineParser &, rt::Settings *, std::vector<rt::Variable> *, QString *error) {
    *error = QStringLiteral("bridge: built without libmosquitto (scripts/install-deps.sh mqtt, then rebuild)");
    return false;
}
int runBridge(CommandContext &) { return Exit::usage; }
#endif

}  // namespace

// A const object at namespace scope has internal linkage by default. This earlier extern
// declaration makes the command visible to other translation units.
extern const Command bridgeCommand;
const Command bridgeCommand{
    "bridge", "[--broker HOST[:PORT]] [--prefix PREFIX]",
    "publish the variables to an MQTT broker, write them from \"set\" messages",
    "Runs the host loop and publishes every variable to the broker as\n"
    "<prefix>/<station>/<name>: retained JSON {\"value\", \"raw\", \"quality\", \"ts\"},\n"
    "on change and at the heartbeat. <prefix>/<station>/link tells the controller\n"
    "link (online, offline, reconnecting, with the time and the cause),\n"
    "<prefix>/status the bridge's own (online, or offline as its last will),\n"
    "<prefix>/metrics the counters. A message on <prefix>/<station>/<name>/set\n"
    "writes a variable marked \"writable\" in the configuration; its outcome\n"
    "(written, partly written, dropped, replaced, refused with the reason) goes\n"
    "to <prefix>/<station>/<name>/result with the request's correlation data and\n"
    "a sequence number. Runs until Ctrl-C, SIGTERM or --duration, then exits 0.\n"
    "Passwords come from a file or the environment, never the command line.",
    bridgeOptions, runBridge, prepareBridge};

}  // namespace tarvik::host
