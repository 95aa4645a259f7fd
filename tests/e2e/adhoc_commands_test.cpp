// SPDX-License-Identifier: Apache-2.0
// The everyday ad-hoc forms of tarvik-host, one command line per row: the
// built program and driver against an in-process simulator.
#include "host_process.h"

#include <tarvik/sim/simulator.h>

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <tuple>

namespace sim = tarvik::sim;

namespace {

using host_process::Outcome;

class AdHoc : public ::testing::Test {
protected:
    void SetUp() override {
        simulator = std::make_unique<sim::Simulator>(sim::Options{});
        std::string error;
        ASSERT_TRUE(simulator->start(&error)) << error;
        port = QString::number(simulator->port());
        // 6:0 7, 6:1 8; 6:2..3 a 32-bit 65538 high word first; 6:10.. "AB"
        const int words[] = {7, 8, 1, 2, 0, 0, 0, 0, 0, 0, 0x4241};
        for (int i = 0; i < int(std::size(words)); ++i) simulator->registers().setWord(0, 2, i, uint16_t(words[i]));
    }

    QString file(const char *name, const QString &text) {
        return host_process::writeFile(dir.filePath(name), text.toUtf8());
    }

    // %P: the simulator's port; %C: a configuration of three variables
    // whose file names a port where nothing listens; %T: the source tree.
    Outcome host(const QString &line) {
        const QString config = file("c.json", QStringLiteral(R"({"port": 1, "timeoutMs": 100, "variables": [
            {"name": "a", "type": 6, "address": "0", "unit": "degC", "deadband": 1000},
            {"name": "b", "type": 6, "address": "1"},
            {"name": "c", "type": 6, "address": "2", "format": "int32", "wordOrder": "high-first"}]})"));
        return host_process::run(dir.path(),
                                 QString(line).replace("%P", port).replace("%C", config).replace("%T", TARVIK_SOURCE_DIR));
    }

    static QString read(const QString &path) { return QString::fromUtf8(host_process::fileBytes(path)); }

    QTemporaryDir dir;
    std::unique_ptr<sim::Simulator> simulator;
    QString port;
};

TEST_F(AdHoc, CommandLines) {
    struct Case {
        const char *line;
        int status;
        const char *out;  // a pattern stdout must match ("" for none)
        const char *err;  // a pattern stderr must match ("" for none)
    } cases[] = {
        // Options with a value on either side of the command.
        {"--port %P read 6:0", 0, "^6:0 +6:0 +st 0 += 7 ", ""},
        {"--host 127.0.0.1 --port %P --format A read 6:1", 0, "= 8 ", ""},
        {"--count 2 trace --port %P 6:0", 0, "2 exchanges", ""},
        {"--port %P trace", 2, "", "^tarvik-host: no variables: give TYPE:ADDRESS.* \\(or --config FILE\\)$"},
        // A datagram to a port where nothing listens is refused, as read words it.
        {"scan --port 1 --stations 0", 1,
         "^  udp format A +no: status 41 \\(no reply, kind 0\\) \\(connection refused: 127\\.0\\.0\\.1:1 \\(UDP\\)\\)$", ""},
        // Word order and a string's character order.
        {"--port %P read 6:2:2:int32:high-first 6:2:2:int32 6:10:1:string:high-first", 0,
         "high-first .*= 65538 [\\s\\S]*int32 .*= 131073 [\\s\\S]*string:high-first .*= \"BA\"", ""},
        {"--port %P read 6:2:1:int16:high-first", 2, "", "6:2:1:int16:high-first: wordOrder: only for formats of 2"},
        // A signed hint for a refused negative.
        {"--port %P write 6:5 -5", 2, "", "0\\.\\.65535 .*int16 takes negative numbers"},
        {"--port %P write 6:5:2:uint32 -5", 2, "", "int32 takes negative numbers"},
        // JSON numbers for plain words and bits.
        {"--port %P read --json 6:0:2 2:00:2", 0, "\"value\": \\[\\s*7,\\s*8\\s*\\][\\s\\S]*\"value\": \\[\\s*true,\\s*true", ""},
        {"--port %P log --output - --duration 1s 6:1", 0, "\"value\":8[,}]", ""},
        // watch, log and trace without a file; the file's controller overridden.
        {"--port %P watch --duration 2500ms 6:0:2", 0, "6:0:2 .* 7 8 ", ""},
        {"--config %C --port %P read b a", 0, "^b .*= 8 [\\s\\S]*\\na .*= 7 degC", ""},
        {"--config %C --port %P read c", 0, "= 65538 ", ""},
        {"--config %C --port %P log --output - --duration 1s a", 0, "\"unit\":\"degC\"[\\s\\S]*\"value\":7", ""},
        {"--config %C read nope", 2, "", "no variable named nope in the configuration \\(it has: a, b, c\\)"},
        {"--config %C --port %P read a a", 2, "", "a: given twice"},
        // log for days: the wide form, a deadband, and refused combinations.
        {"--simulate --config %C log --output - --log-format csv --wide --duration 1500ms a", 0,
         "\\Atimestamp,a\\n[^\\n]+,[0-9]+\\n\\z", ""},
        {"--port %P log --output - --log-format csv --wide --duration 1s 6:0 6:1", 0, "^timestamp,6:0,6:1\\n.*,7,8$", ""},
        {"--port %P log --output - --wide 6:0", 2, "", "--wide is a CSV form"},
        {"--port %P log --output - --keep 3 6:0", 2, "", "--keep bounds rotated files"},
        {"--port %P log --output - --rotate daily 6:0", 2, "", "standard output is not rotated"},
        {"--port %P log --output x.csv --rotate weekly 6:0", 2, "", "--rotate: \"weekly\" is not daily or hourly"},
        // Durations with units; a bare number keeps its unit.
        {"--port %P --interval 200ms --stale-after 2s --timeout 1s read --duration 5 6:0", 0, "= 7 ", ""},
        {"--port %P --timeout 5x read 6:0", 2, "", "--timeout: \"5x\" is not a duration 1ms\\.\\.1m"},
        {"--port %P --timeout 0.5 read 6:0", 2, "", "--timeout"},
        {"--port %P log --output - --every 0 6:0", 2, "", "--every"},
        // The template holds every field and is read as it is.
        {"--config %T/examples/template.json --host 127.0.0.1 --port %P read", 0, "^speed .*= 0 rpm [\\s\\S]*^batch ", ""},
        // watch --simulate is a demo without a file, as bridge --simulate is.
        {"watch --simulate --duration 1s", 0, "counter .*\\n.*wave", ""},
        // The simulator's own registers beside the values: bits and a word array in their formats.
        {"watch --simulate --duration 1s", 0, "quality +controller\\n[\\s\\S]*\\nlamps .* 0000\\n[\\s\\S]*\\nrecipe .* 0 0 0\\n", ""},
    };
    for (const Case &c : cases) {
        const Outcome r = host(QString::fromLatin1(c.line));
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << qPrintable(r.out + r.err);
        const QRegularExpression::PatternOption opt = QRegularExpression::MultilineOption;
        EXPECT_TRUE(QRegularExpression(c.out, opt).match(r.out).hasMatch()) << c.line << "\n" << qPrintable(r.out);
        EXPECT_TRUE(QRegularExpression(c.err, opt).match(r.err).hasMatch()) << c.line << "\n" << qPrintable(r.err);
    }
}

// A controller that answers stations 3 and 7 only, format B only.
TEST(Scan, FindsTheServedStationsAndPrintsTheSettings) {
    sim::Options o;
    o.format = sim::Format::B;
    o.stations = {3, 7};
    sim::Simulator simulator(o);
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    QTemporaryDir dir;
    auto run = [&](const QString &args) {
        const QString out = dir.filePath("out"), cmd = QStringLiteral("'%1' --driver '%2' %3 >'%4' 2>&1")
                                                          .arg(TARVIK_HOST_PATH, TARVIK_DRIVER_PATH, args, out);
        const int raw = std::system(qPrintable(cmd));
        QFile f(out);
        f.open(QIODevice::ReadOnly);
        return std::make_pair(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, QString::fromUtf8(f.readAll()));
    };
    const QString port = QString::number(simulator.port());
    auto [status, out] = run("scan --port " + port + " --stations 0-15,200 --parallel 8");
    EXPECT_EQ(status, 0) << qPrintable(out);
    EXPECT_TRUE(out.contains("answered: tcp format B station 3, tcp format B station 7, udp format B station 3, "
                             "udp format B station 7\n")) << qPrintable(out);
    EXPECT_TRUE(out.contains("\"transport\": \"tcp\", \"frameFormat\": \"B\", \"multiStation\": true")) << qPrintable(out);
    EXPECT_TRUE(out.contains("udp format B station 200 no: status 41 (no reply, kind 0)")) << qPrintable(out);
    // Neighbouring stations with the same outcome share a line.
    EXPECT_TRUE(out.contains("  tcp format B stations 8-15 no: status 41 (no reply, kind 0)\n")) << qPrintable(out);
    EXPECT_TRUE(out.contains("  udp format B stations 0-2 no: status 41")) << qPrintable(out);
    std::tie(status, out) = run("scan --port " + port + " --stations 7");
    EXPECT_TRUE(out.contains("\"frameFormat\": \"B\", \"defaultStation\": 7\n      --host 127.0.0.1 --port " + port +
                             " --format B --station 7")) << qPrintable(out);
    // A read in the wrong format points at scan; scan without a port says what it needs.
    std::tie(status, out) = run("--port " + port + " --udp read 6:0");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(out.contains("tarvik-host scan --host 127.0.0.1 --port " + port)) << qPrintable(out);
    std::tie(status, out) = run("scan --stations 0-300");
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(out.contains("scan needs --port PORT")) << qPrintable(out);
    std::tie(status, out) = run("scan --port " + port + " --stations 5-2");
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(out.contains("--stations: \"5-2\"")) << qPrintable(out);
}

// A controller that takes one TCP connection at a time closes the others:
// the probes that met that are tried again alone, and every format and
// station it answers is found.
TEST(Scan, AControllerOfOneConnectionAtATimeIsScannedWhole) {
    sim::Options o;
    o.maxConnections = 1;
    sim::Simulator simulator(o);
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    const QString cmd = QStringLiteral("'%1' --driver '%2' scan --port %3 --stations 0-7 >'%4' 2>&1")
                            .arg(TARVIK_HOST_PATH, TARVIK_DRIVER_PATH, QString::number(simulator.port()), out);
    ASSERT_EQ(std::system(qPrintable(cmd)), 0);
    QFile f(out);
    f.open(QIODevice::ReadOnly);
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains("answered: tcp format A, tcp format B stations 0-7, udp format A, udp format B "
                              "stations 0-7\n")) << qPrintable(text);
}

// logrotate's way: the file is moved and SIGHUP sent; the log goes on in a
// new FILE and ends normally instead of with 129.
TEST_F(AdHoc, HangupReopensTheLog) {
    const QString log = dir.filePath("v.jsonl"), status = dir.filePath("status");
    const QString script = QStringLiteral("'%1' --driver '%2' --port %3 log --output '%4' --duration 4s --every 100ms 6:0 "
                                          "2>/dev/null & pid=$!; sleep 1.5; mv '%4' '%4.1'; kill -HUP $pid; wait $pid; "
                                          "echo $? >'%5'")
                               .arg(TARVIK_HOST_PATH, TARVIK_DRIVER_PATH, port, log, status);
    ASSERT_EQ(std::system(qPrintable(script)), 0);
    EXPECT_EQ(read(status).trimmed(), "0");
    EXPECT_GT(read(log + ".1").count("\"value\":7"), 3);
    EXPECT_GT(read(log).count("\"value\":7"), 3) << qPrintable(read(log));
}

// Without --driver the program finds the library beside itself (as an
// installed one finds it in ../lib).
TEST(DefaultDriver, IsFoundBesideTheProgram) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    ASSERT_EQ(std::system(qPrintable(QStringLiteral("'%1' --version >'%2' 2>&1").arg(TARVIK_HOST_PATH, out))), 0);
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(QRegularExpression("\\ndriver: /.*libtarvik\\.so[.0-9]* \\(SONAME libtarvik\\.so\\.1\\)").match(text).hasMatch())
        << qPrintable(text);
}

TEST_F(AdHoc, NamesFollowOneRuleInEveryCommand) {
    for (const char *name : {"temp/x", "a+b", "#", "tab\\tname"}) {
        file("n.json", QStringLiteral(R"({"port": %1, "variables": [{"name": "%2", "type": 6, "address": "0"}]})")
                           .arg(port, name));
        for (const char *command : {"read", "watch --duration 1s", "log --output - --duration 1s"}) {
            const Outcome r = host(QStringLiteral("--config '%1' %2").arg(dir.filePath("n.json"), command));
            EXPECT_EQ(r.status, 2) << name << " " << command;
            EXPECT_TRUE(r.err.contains("cannot be a topic level")) << qPrintable(r.err);
        }
    }
}

}  // namespace
