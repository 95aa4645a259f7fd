// SPDX-License-Identifier: Apache-2.0
// tarvik-host: runs the driver against a controller (or the built-in
// simulator) and shows, reads, writes or traces its variables.
#include "comm_loop.h"
#include "config.h"
#include "display.h"
#include "driver_api.h"
#include "frame_decode.h"
#include "runtime.h"
#include "values.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#ifdef TARVIK_HOST_WITH_SIM
#include <tarvik/sim/simulator.h>
#endif

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarvik::host;

namespace {

std::atomic<bool> g_interrupted{false};
void onSignal(int) { g_interrupted = true; }

const char *const kUsage =
    "usage: tarvik-host [options] COMMAND [args]\n"
    "\n"
    "commands:\n"
    "  watch              live table of the variables, request rate, status counts\n"
    "  read               one full pass of reads, then print every variable\n"
    "  write NAME VALUE   write a variable and report the outcome\n"
    "  trace              every frame and reply, decoded, with its status\n"
    "\n"
    "options:\n"
    "  --config FILE      configuration (JSON), required\n"
    "  --driver PATH      driver library (default: libtarvik.so.1 or libtarvik.so\n"
    "                     beside this program, then in ../lib/)\n"
    "  --simulate         run against a built-in simulator in machine mode\n"
    "  --timeout MS       reply time-out, overrides timeoutMs of the file\n"
    "  --duration SECONDS stop after this long (read, write: longest wait)\n"
    "  --help             this text; COMMAND --help for a command's options\n";

const char *commandHelp(const std::string &cmd) {
    if (cmd == "watch")
        return "usage: tarvik-host [options] watch [--write-at SECONDS:NAME=VALUE]...\n"
               "Redraws the variable table in place (plain blocks of lines when stdout is\n"
               "not a terminal) until Ctrl-C or --duration. --write-at writes NAME after\n"
               "SECONDS; with --simulate a column shows the simulator's own registers.\n";
    if (cmd == "read")
        return "usage: tarvik-host [options] read [--json]\n"
               "Polls until every read block has been answered in one pass, prints each\n"
               "variable once and exits; exit status 1 when no pass completed within\n"
               "--duration (default 10 s). --json prints one JSON object.\n";
    if (cmd == "write")
        return "usage: tarvik-host [options] write NAME VALUE\n"
               "Bits: 0, 1 or a run like 1011 (first bit first). Words: numbers separated\n"
               "by commas, decimal, 0x hex or negative. Runs until the write requests were\n"
               "answered or abandoned (at most --duration, default 10 s) and prints the\n"
               "status; exit status 1 when the write did not go through.\n";
    if (cmd == "trace")
        return "usage: tarvik-host [options] trace [--count N]\n"
               "Prints every request frame and reply as hex with decoded fields and the\n"
               "status the driver gave, until Ctrl-C, --duration or N exchanges.\n";
    return nullptr;
}

struct Args {
    std::string config, driver, command;
    bool simulate = false, help = false, json = false;
    int timeoutMs = 0;
    double duration = 0;
    long count = 0;
    std::vector<std::string> positional;
    std::vector<std::string> writeAt;
};

bool parseArgs(int argc, char **argv, Args *a, std::string *error) {
    auto need = [&](int &i, const char *opt, std::string *out) {
        if (i + 1 >= argc) {
            *error = std::string(opt) + " needs a value";
            return false;
        }
        *out = argv[++i];
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i], v;
        if (s == "--help" || s == "-h") a->help = true;
        else if (s == "--simulate") a->simulate = true;
        else if (s == "--json") a->json = true;
        else if (s == "--config") { if (!need(i, "--config", &a->config)) return false; }
        else if (s == "--driver") { if (!need(i, "--driver", &a->driver)) return false; }
        else if (s == "--write-at") {
            if (!need(i, "--write-at", &v)) return false;
            a->writeAt.push_back(v);
        } else if (s == "--timeout" || s == "--duration" || s == "--count") {
            if (!need(i, s.c_str(), &v)) return false;
            char *end = nullptr;
            double d = strtod(v.c_str(), &end);
            if (*end || d <= 0) {
                *error = s + ": \"" + v + "\" is not a positive number";
                return false;
            }
            if (s == "--timeout") a->timeoutMs = int(d);
            else if (s == "--duration") a->duration = d;
            else a->count = long(d);
        } else if (s.size() > 1 && s[0] == '-') {
            *error = "unknown option " + s;
            return false;
        } else if (a->command.empty()) a->command = s;
        else a->positional.push_back(s);
    }
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Waits on the loop until pred holds, Ctrl-C or `seconds` passed.
bool waitLoop(Runtime &rt, const std::function<bool(const LoopCounters &)> &pred, double seconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (!g_interrupted && secondsSince(t0) < seconds)
        if (rt.loop().waitFor(pred, 100)) return true;
    return false;
}

const char *listName(int source) {
    switch (source) {
    case 0: return "cyclic";
    case 1: return "write";
    case 2: return "one-shot";
    default: return "none";
    }
}

// --- commands ---

struct ScheduledWrite {
    double at;
    QString name, value;
    bool done = false;
};

int cmdWatch(Runtime &rt, const Args &a, std::function<QString(const VariableConfig &)> controllerValue) {
    std::vector<ScheduledWrite> writes;
    for (const auto &w : a.writeAt) {
        auto colon = w.find(':'), eq = w.find('=');
        char *end = nullptr;
        double at = colon == std::string::npos ? -1 : strtod(w.substr(0, colon).c_str(), &end);
        if (colon == std::string::npos || eq == std::string::npos || eq < colon || at < 0 || *end) {
            fprintf(stderr, "tarvik-host: --write-at \"%s\": expected SECONDS:NAME=VALUE\n", w.c_str());
            return 2;
        }
        QString name = QString::fromStdString(w.substr(colon + 1, eq - colon - 1));
        QString value = QString::fromStdString(w.substr(eq + 1));
        const VariableConfig *var = rt.config().find(name);
        QByteArray bytes;
        int n = 0;
        QString err;
        if (!var) err = "no variable named " + name;
        else parseValue(*var, value, &bytes, &n, &err);
        if (!err.isEmpty()) {
            fprintf(stderr, "tarvik-host: --write-at: %s\n", qPrintable(err));
            return 2;
        }
        writes.push_back({at, name, value});
    }
    bool ansi = isatty(STDOUT_FILENO);
    WatchView view(rt, ansi, stdout, std::move(controllerValue));
    std::vector<std::string> notes;
    rt.start();
    auto t0 = std::chrono::steady_clock::now();
    const int refreshMs = ansi ? 250 : 1000;
    struct Pending {
        QString name;
        int items;
        uint64_t goodBefore, failedBefore, abandonedBefore;
        bool reported;
    };
    std::vector<Pending> pending;
    double nextRender = 0;
    while (!g_interrupted && (a.duration <= 0 || secondsSince(t0) < a.duration)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(nextRender == 0 ? 0 : 50));
        double now = secondsSince(t0);
        for (auto &w : writes) {
            if (w.done || now < w.at) continue;
            w.done = true;
            const VariableConfig &var = *rt.config().find(w.name);
            QByteArray bytes;
            int n = 0, items = 0;
            QString err;
            parseValue(var, w.value, &bytes, &n, &err);
            LoopCounters c = rt.loop().counters();
            int r = rt.write(var, bytes, n, &items);
            char line[160];
            snprintf(line, sizeof line, "t=%.1fs write %s = %s: %s", now, qPrintable(w.name), qPrintable(w.value),
                     r <= 0 ? "refused by the driver" : items ? "queued" : "local copy only (writeMode is not 2)");
            notes.push_back(line);
            if (r > 0 && items)
                pending.push_back({w.name, items, c.writesGood, c.writesFailed, c.abandoned, false});
        }
        LoopCounters c = rt.loop().counters();
        for (auto &p : pending) {
            if (p.reported) continue;
            uint64_t good = c.writesGood - p.goodBefore, failed = c.writesFailed - p.failedBefore;
            if (good + failed < uint64_t(p.items) && c.abandoned == p.abandonedBefore) continue;
            p.reported = true;
            char line[160];
            snprintf(line, sizeof line, "t=%.1fs write %s %s", now, qPrintable(p.name),
                     failed == 0 && good >= uint64_t(p.items) ? "answered by the controller"
                                                              : "failed: the request was abandoned");
            notes.push_back(line);
        }
        if (now >= nextRender) {
            view.render(now, notes);
            nextRender = now + refreshMs / 1000.0;
        }
    }
    rt.stop();
    LoopCounters c = rt.loop().counters();
    fprintf(stdout, "stopped after %.1fs: %llu requests, status counts %s\n", secondsSince(t0),
            (unsigned long long)c.exchanges, statusCountsLine(c).c_str());
    return 0;
}

int cmdRead(Runtime &rt, const Args &a) {
    rt.start();
    double bound = a.duration > 0 ? a.duration : 10;
    bool done = waitLoop(rt, [](const LoopCounters &c) { return c.cycleDone && c.cyclicGood > 0; }, bound);
    rt.stop();
    LoopCounters c = rt.loop().counters();
    if (!done) {
        fprintf(stderr, "tarvik-host: read: no complete pass of reads within %.1f s (status counts %s%s%s)\n",
                bound, statusCountsLine(c).c_str(), c.lastError.empty() ? "" : "; last error: ",
                c.lastError.c_str());
        return 1;
    }
    const HostConfig &cfg = rt.config();
    if (a.json) {
        QJsonArray vars;
        for (const auto &v : cfg.variables) {
            QByteArray raw = rt.value(v);
            QJsonArray units;
            if (tarvik::isBitView(v.regType))
                for (int i = 0; i < v.count && i < raw.size(); ++i) units.append(int(raw[i]));
            else
                for (int w : wordsOf(raw).mid(0, v.count)) units.append(w);
            vars.append(QJsonObject{{"name", v.name},
                                    {"type", v.regType},
                                    {"address", v.address},
                                    {"station", cfg.stationOf(v)},
                                    {"value", formatValue(v, raw)},
                                    {"raw", units}});
        }
        QJsonObject counts;
        for (const auto &[code, n] : c.statusCounts) counts.insert(QString::number(code), double(n));
        QJsonObject doc{{"variables", vars}, {"requests", double(c.exchanges)}, {"statusCounts", counts}};
        fputs(QJsonDocument(doc).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        for (const auto &v : cfg.variables)
            printf("%-14s %d:%-8s = %s\n", qPrintable(v.name), v.regType, qPrintable(v.address),
                   qPrintable(rt.formatted(v)));
    }
    return 0;
}

int cmdWrite(Runtime &rt, const Args &a) {
    if (a.positional.size() != 2) {
        fputs(commandHelp("write"), stderr);
        return 2;
    }
    QString name = QString::fromStdString(a.positional[0]), text = QString::fromStdString(a.positional[1]);
    const VariableConfig *var = rt.config().find(name);
    if (!var) {
        fprintf(stderr, "tarvik-host: write: no variable named %s\n", qPrintable(name));
        return 2;
    }
    QByteArray bytes;
    int n = 0, items = 0;
    QString err;
    if (!parseValue(*var, text, &bytes, &n, &err)) {
        fprintf(stderr, "tarvik-host: write: %s\n", qPrintable(err));
        return 2;
    }
    // Queued before the loop starts, so the write requests are the first to
    // go out.
    int r = rt.write(*var, bytes, n, &items);
    if (r <= 0) {
        fprintf(stderr, "tarvik-host: write: the driver refused %s\n", qPrintable(name));
        return 1;
    }
    if (items == 0) {
        printf("%s = %s: local copy only (writeMode %d), nothing sent\n", qPrintable(name), qPrintable(text),
               rt.config().writeMode);
        return 0;
    }
    rt.start();
    double bound = a.duration > 0 ? a.duration : 10;
    bool ended = waitLoop(
        rt, [&](const LoopCounters &c) { return c.writesGood + c.writesFailed >= uint64_t(items) || c.abandoned > 0; },
        bound);
    rt.stop();
    LoopCounters c = rt.loop().counters();
    if (!ended) {
        fprintf(stderr, "tarvik-host: write %s: no outcome within %.1f s\n", qPrintable(name), bound);
        return 1;
    }
    if (c.writesFailed == 0 && c.writesGood >= uint64_t(items)) {
        printf("%s = %s: written (%d request%s, status 1 good)\n", qPrintable(name), qPrintable(text), items,
               items == 1 ? "" : "s");
        return 0;
    }
    printf("%s = %s: failed, status %d (%s); pending writes were dropped\n", qPrintable(name), qPrintable(text),
           c.lastStatus, statusName(c.lastStatus).c_str());
    return 1;
}

int cmdTrace(Runtime &rt, const Args &a) {
    const int format = rt.config().frameFormat;
    std::atomic<long> seen{0};
    rt.loop().setHook([&](const ExchangeEvent &ev) {
        if (a.count > 0 && seen >= a.count) return;
        const auto *f = reinterpret_cast<const uint8_t *>(ev.frame.constData());
        bool isRead = ev.item.isWrite == 0;
        printf("#%llu -> %s\n", (unsigned long long)ev.seq, hexBytes(f, size_t(ev.frame.size())).c_str());
        printf("     %s%s\n", describeRequest(f, size_t(ev.frame.size()), format).c_str(),
               ev.sent ? "" : "  (not sent: no connection)");
        if (!ev.reply.empty()) printf("   <- %s\n", hexBytes(ev.reply.data(), ev.reply.size()).c_str());
        printf("     %s%s%s; DataCom(%d) status %d %s, list %s\n",
               describeReply(ev.reply, ev.replyLength, isRead).c_str(), ev.note.empty() ? "" : ", ",
               ev.note.c_str(), ev.lengthGiven, ev.status, statusName(ev.status).c_str(), listName(ev.sourceList));
        fflush(stdout);
        ++seen;
    });
    rt.start();
    auto t0 = std::chrono::steady_clock::now();
    while (!g_interrupted && (a.duration <= 0 || secondsSince(t0) < a.duration) && (a.count <= 0 || seen < a.count))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt.stop();
    LoopCounters c = rt.loop().counters();
    printf("%llu exchanges, status counts %s\n", (unsigned long long)c.exchanges, statusCountsLine(c).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    std::string error;
    if (!parseArgs(argc, argv, &a, &error)) {
        fprintf(stderr, "tarvik-host: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (a.command.empty()) {
        fputs(kUsage, a.help ? stdout : stderr);
        return a.help ? 0 : 2;
    }
    const char *help = commandHelp(a.command);
    if (!help) {
        fprintf(stderr, "tarvik-host: unknown command %s\n%s", a.command.c_str(), kUsage);
        return 2;
    }
    if (a.help) {
        fputs(help, stdout);
        return 0;
    }
    if (a.config.empty()) {
        fprintf(stderr, "tarvik-host: --config FILE is required\n");
        return 2;
    }
    HostConfig cfg;
    QString qerror;
    if (!loadConfigFile(QString::fromStdString(a.config), &cfg, &qerror)) {
        fprintf(stderr, "tarvik-host: %s\n", qPrintable(qerror));
        return 2;
    }
    if (a.timeoutMs > 0) cfg.timeoutMs = a.timeoutMs;

#ifdef TARVIK_HOST_WITH_SIM
    std::unique_ptr<tarvik::sim::Simulator> sim;
    if (a.simulate) {
        tarvik::sim::Options o;
        o.port = 0;
        o.machineMode = true;
        sim = std::make_unique<tarvik::sim::Simulator>(o);
        std::string why;
        if (!sim->start(&why)) {
            fprintf(stderr, "tarvik-host: cannot start the simulator: %s\n", why.c_str());
            return 1;
        }
        cfg.host = "127.0.0.1";
        cfg.port = sim->port();
    }
#else
    if (a.simulate) {
        fprintf(stderr, "tarvik-host: built without the simulator; --simulate is not available\n");
        return 2;
    }
#endif
    if (cfg.port == 0) {
        fprintf(stderr, "tarvik-host: %s: port: missing (or use --simulate)\n", a.config.c_str());
        return 2;
    }

    std::string path = a.driver;
    if (path.empty()) {
        std::string tried;
        path = findDefaultDriver(&tried);
        if (path.empty()) {
            fprintf(stderr, "tarvik-host: no driver library found (tried %s); use --driver PATH\n", tried.c_str());
            return 1;
        }
    }
    DriverLibrary driver;
    if (!driver.load(path, &error)) {
        fprintf(stderr, "tarvik-host: %s\n", error.c_str());
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Runtime rt(driver.api(), cfg);
    if (!rt.setUp(&qerror)) {
        fprintf(stderr, "tarvik-host: %s: %s\n", a.config.c_str(), qPrintable(qerror));
        return 2;
    }

    std::function<QString(const VariableConfig &)> controllerValue;
#ifdef TARVIK_HOST_WITH_SIM
    if (sim) {
        controllerValue = [&](const VariableConfig &v) {
            QString text = v.address;
            int start = driver.api().PLCAddressChangeIntef(unsigned(v.regType), &text);
            // Format A carries no station: the simulator serves its station 0.
            int station = rt.config().frameFormat == 0 ? 0 : rt.config().stationOf(v);
            QByteArray bytes;
            for (int i = 0; i < v.count && start >= 0; ++i) {
                if (tarvik::isBitView(v.regType)) {
                    bytes.append(char(sim->registers().bit(station, v.regType, start + i) ? 1 : 0));
                } else {
                    uint16_t w = sim->registers().word(station, v.regType - 4, start + i);
                    bytes.append(char(w & 0xFF));
                    bytes.append(char(w >> 8));
                }
            }
            return formatValue(v, bytes);
        };
    }
#endif

    int rc = 0;
    if (a.command == "watch") rc = cmdWatch(rt, a, controllerValue);
    else if (a.command == "read") rc = cmdRead(rt, a);
    else if (a.command == "write") rc = cmdWrite(rt, a);
    else rc = cmdTrace(rt, a);
    rt.stop();
#ifdef TARVIK_HOST_WITH_SIM
    if (sim) sim->stop();
#endif
    return rc;
}
