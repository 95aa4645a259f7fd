// SPDX-License-Identifier: Apache-2.0
// serve: the web panel and the HTTP API for the configured controller, on
// the runtime's public API (host/web): live values, trends, metrics and
// token-guarded writes in a browser.
#include "command.h"
#include "commands/adhoc_cli.h"

#include "cli.h"

#ifdef TARVIK_HOST_WITH_WEB
#include "web_server.h"
#endif

#include <chrono>
#include <thread>

namespace tarvik::host {

namespace {

QList<QCommandLineOption> serveOptions() {
    return QList<QCommandLineOption>{
        {"listen", "Address of the HTTP listener (default 127.0.0.1:8080; port 0: any free port).", "HOST[:PORT]",
         "127.0.0.1:8080"},
        {"token-file", "Writes need the bearer token on the first line of FILE (mode 600); without it they are "
                       "refused.", "FILE"},
        {"cert", "TLS certificate (PEM), with --key.", "FILE"},
        {"key", "TLS private key (PEM), with --cert.", "FILE"},
        {"variable-metrics", "Also each numeric variable as a gauge in /metrics."},
        {"trend-points", "Trend samples kept per variable, one a second (default 600).", "N", "600"},
    } + targetOptions();
}

// With --simulate and no --config: the simulator's self-changing registers
// and two writable variables, as for bridge.
const char kDemo[] = R"({"variables": [
    {"name": "counter", "type": 6, "address": "0"},
    {"name": "wave", "type": 6, "address": "1"},
    {"name": "lamps", "type": 0, "address": "0", "count": 4},
    {"name": "setpoint", "type": 6, "address": "10", "format": "uint16", "writable": true, "unit": "rpm"},
    {"name": "recipe", "type": 6, "address": "20", "count": 3, "writable": true}]})";

#ifdef TARVIK_HOST_WITH_WEB
bool httpSettings(const QCommandLineParser &p, web::HttpSettings *s, QString *error) {
    std::string why;
    if (!web::parseListen(p.value("listen").toStdString(), s, &why)) return *error = QString::fromStdString(why), false;
    s->tokenFile = p.value("token-file").toStdString();
    s->certFile = p.value("cert").toStdString();
    s->keyFile = p.value("key").toStdString();
    if (s->certFile.empty() != s->keyFile.empty()) return *error = "--cert and --key go together", false;
    s->variableMetrics = p.isSet("variable-metrics");
    double points = 0;
    if (!numberOption(p, "trend-points", 0, 100000, &points, error)) return false;
    s->trendPoints = int(points);
    return true;
}

// The web server over the controller the start-up opened: its file or the
// demo, with the command line's settings.
int runServe(CommandContext &ctx) {
    web::HttpSettings http;
    QString qerror;
    if (!httpSettings(ctx.args, &http, &qerror)) return ctx.fail("serve", qerror), Exit::usage;
    tarvik::runtime::Controller *controller = &ctx.controller;
    web::WebServer server(http, {{"controller", controller, nullptr}});
    controller->setExchangeHook(server.exchangeHook("controller"));
    std::string error;
    if (!server.start(&error)) {
        controller->setExchangeHook({});
        return ctx.fail("serve", QString::fromStdString(error)), Exit::failed;
    }
    controller->start();
    fprintf(ctx.err, "tarvik-host serve: serving %s (%zu variables%s)\n", server.url().c_str(),
            controller->variableCount(), http.tokenFile.empty() ? ", writes disabled: no --token-file" : "");
    const double seconds = ctx.duration(0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    while (!ctx.interrupted && (seconds <= 0 || std::chrono::steady_clock::now() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
    controller->stop();
    controller->setExchangeHook({});  // the server it calls ends here
    return Exit::ok;  // like bridge: a signal is how it stops
}

bool prepareServe(const QCommandLineParser &p, tarvik::runtime::Settings *s,
                  std::vector<tarvik::runtime::Variable> *vars, QString *error) {
    if (!p.positionalArguments().isEmpty())
        return *error = QStringLiteral("serve takes no arguments: \"%1\"").arg(p.positionalArguments().join(' ')), false;
    if (!p.isSet("config") && !p.isSet("simulate"))
        return *error = QStringLiteral("--config FILE is required (or --simulate for the demo)"), false;
    if (!p.isSet("config")) {
        tarvik::runtime::Config demo;
        std::string why;
        if (!tarvik::runtime::Config::fromJson(kDemo, &demo, &why)) return *error = QString::fromStdString(why), false;
        *vars = demo.variables();
        if (!p.isSet("interval")) s->pollIntervalMs = 100;
    }
    if (!targetFromOptions(p, s, error)) return false;
    web::HttpSettings http;
    return httpSettings(p, &http, error);
}
#else
bool prepareServe(const QCommandLineParser &, tarvik::runtime::Settings *, std::vector<tarvik::runtime::Variable> *,
                  QString *error) {
    *error = QStringLiteral("serve: built without cpp-httplib (scripts/install-deps.sh web, then rebuild)");
    return false;
}
int runServe(CommandContext &) { return Exit::usage; }
#endif

}  // namespace

extern const Command serveCommand;
const Command serveCommand{
    "serve", "[--listen HOST[:PORT]] [--token-file FILE]",
    "serve the web panel, the HTTP API and Prometheus metrics",
    "Runs the host loop and serves a web panel at / (live values with their\n"
    "quality and age, a trend of selected variables, writes), the HTTP API\n"
    "under /api (JSON; docs/http.md) and Prometheus metrics at /metrics.\n"
    "Reading needs no login on loopback; writes need the bearer token of\n"
    "--token-file (a file only its owner may read), and are refused without\n"
    "it. Beyond loopback every request needs the token. TLS with --cert and\n"
    "--key. Runs until Ctrl-C, SIGTERM or --duration, then exits 0.",
    serveOptions, runServe, prepareServe};

}  // namespace tarvik::host
