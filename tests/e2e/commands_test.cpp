// SPDX-License-Identifier: Apache-2.0
// tarvik-host's commands as a user runs them: the built program, the built
// driver and an in-process simulator on an ephemeral loopback port.
#include "host_process.h"

#include <tarvik/sim/simulator.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace sim = tarvik::sim;

namespace {

using host_process::Outcome;

class Commands : public ::testing::Test {
protected:
    void SetUp() override { start(sim::Format::automatic); }

    void start(sim::Format format) {
        sim::Options o;
        o.format = format;
        simulator = std::make_unique<sim::Simulator>(o);
        std::string error;
        ASSERT_TRUE(simulator->start(&error)) << error;
        port = QString::number(simulator->port());
    }

    QString file(const char *name, const QByteArray &text) { return host_process::writeFile(dir.filePath(name), text); }

    // A config of `vars` (JSON objects) against the simulator.
    QString config(const char *vars, const char *extra = "") {
        return file("c.json", QStringLiteral(R"({"port": %1, "timeoutMs": 100, %2 "variables": [%3]})")
                                  .arg(port, extra, vars)
                                  .toUtf8());
    }

    // `shell`: run first in the same shell (a ulimit for the program).
    Outcome host(const QStringList &args, const QString &shell = QString()) {
        QString words;
        for (const QString &a : args) words += " '" + a + "'";
        return host_process::run(dir.path(), words, shell);
    }

    static QByteArray read(const QString &path) { return host_process::fileBytes(path); }

    void setWords(int area, int address, std::initializer_list<int> words) {
        for (int w : words) simulator->registers().setWord(0, area, address++, uint16_t(w));
    }

    QTemporaryDir dir;
    std::unique_ptr<sim::Simulator> simulator;
    QString port;
};

// The log's file is a regular file or a character device (never rotated):
// a symbolic link is not written through, a FIFO only with --fifo and then
// only until --duration; past a file size limit the program reports the
// error (instead of dying of SIGXFSZ) and the file ends with a whole row.
TEST_F(Commands, LogWritesWholeRowsIntoAFileOrADeviceOnly) {
    const QString cfg = config(R"({"name": "speed", "type": 6, "address": "10"})");
    const QString target = file("target", "not yours\n"), link = dir.filePath("link.jsonl"),
                  fifo = dir.filePath("fifo");
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const struct {
        QStringList args;
        int status;
        const char *says;
    } cases[] = {
        {{"--output", link}, 2, "a symbolic link"},
        {{"--output", fifo}, 2, "a FIFO; log into one only with --fifo"},
        {{"--output", fifo, "--fifo", "--duration", "0.5"}, 2, "no reader opened the FIFO"},
        {{"--output", dir.path()}, 2, "Is a directory"},
        {{"--output", "/dev/null", "--log-format", "csv"}, 0, ""},
        {{"--output", "/dev/null", "--rotate", "daily"}, 2, "a device is not rotated"},
    };
    for (const auto &c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        Outcome r = host(QStringList{"--config", cfg, "log", "--duration", "0.3"} + c.args);
        EXPECT_EQ(r.status, c.status) << qPrintable(c.args.join(' ')) << ": " << qPrintable(r.err);
        EXPECT_TRUE(r.err.contains(c.says)) << qPrintable(r.err);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5);
    }
    EXPECT_EQ(read(target), "not yours\n");
    // A device with nothing behind it (no terminal in a new session) is
    // told as itself, not as a FIFO without a reader.
    Outcome tty = host({"--config", cfg, "log", "--duration", "0.3", "--output", "/dev/tty"}, "setsid -w ");
    EXPECT_EQ(tty.status, 2);
    EXPECT_TRUE(tty.err.contains("/dev/tty: No such device or address")) << qPrintable(tty.err);

    // 1 block of 512 bytes: a few rows fit, the next is cut by the limit.
    const QString log = dir.filePath("limited.jsonl");
    Outcome r = host({"--config", cfg, "log", "--output", log, "--every", "0.02", "--duration", "10"}, "ulimit -f 1; ");
    EXPECT_EQ(r.status, 1) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains("File too large")) << qPrintable(r.err);
    const QByteArray rows = read(log);
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_TRUE(rows.endsWith('\n')) << rows.constData();
    for (const QByteArray &line : rows.trimmed().split('\n'))
        EXPECT_TRUE(QJsonDocument::fromJson(line).isObject()) << line.constData();
}

TEST_F(Commands, ReadJsonGivesFormattedValuesWithQualityAndTime) {
    setWords(2, 100, {0x0000, 0x41AC});  // 21.5 as float32, low word first
    setWords(2, 110, {0xFFF6});          // -10 -> -1 with scale 0.1
    QString cfg = config(R"({"name": "temp", "type": 6, "address": "100", "format": "float32", "unit": "degC"},
                            {"name": "level", "type": 6, "address": "110", "format": "int16", "scale": 0.1})");
    Outcome r = host({"--config", cfg, "read", "--json"});
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    QJsonObject doc = QJsonDocument::fromJson(r.out.toUtf8()).object();
    QJsonArray vars = doc.value("variables").toArray();
    ASSERT_EQ(vars.size(), 2) << qPrintable(r.out);
    EXPECT_EQ(doc.value("statusNames").toObject().value("1").toString(), "good");
    EXPECT_EQ(doc.value("duplicates").toDouble(-1), 0);  // replies seen twice
    QJsonObject temp = vars[0].toObject(), level = vars[1].toObject();
    EXPECT_EQ(temp.value("value").toDouble(), 21.5);
    EXPECT_EQ(temp.value("unit").toString(), "degC");
    EXPECT_EQ(temp.value("raw").toArray(), (QJsonArray{0, 0x41AC}));
    EXPECT_EQ(temp.value("quality").toString(), "good");
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$")
                    .match(temp.value("timestamp").toString()).hasMatch())
        << qPrintable(temp.value("timestamp").toString());
    EXPECT_GE(temp.value("age_ms").toDouble(-1), 0);
    EXPECT_EQ(level.value("value").toDouble(), -1);
}

TEST_F(Commands, ReadAndWatchTellWhichWideValuesComeInSeveralRequests) {
    // With maxBlockWords 4: "t" starts inside the block that reads "words",
    // the string is cut into three, "whole" fits one block.
    QString cfg = config(R"({"name": "words", "type": 6, "address": "0", "count": 4},
                            {"name": "t", "type": 6, "address": "3", "format": "float32"},
                            {"name": "whole", "type": 6, "address": "10", "format": "float32"},
                            {"name": "label", "type": 6, "address": "20", "format": "string", "count": 10})",
                         R"("maxBlockWords": 4,)");
    Outcome r = host({"--config", cfg, "--interval", "0", "read", "--json"});
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    QJsonArray vars = QJsonDocument::fromJson(r.out.toUtf8()).object().value("variables").toArray();
    ASSERT_EQ(vars.size(), 4) << qPrintable(r.out);
    for (int i : {0, 2}) EXPECT_FALSE(vars[i].toObject().contains("split")) << qPrintable(r.out);
    for (int i : {1, 3}) EXPECT_TRUE(vars[i].toObject().value("split").toBool()) << qPrintable(r.out);
    EXPECT_TRUE(r.err.contains("t: float32 at 6:3 is read in 2 requests (words 3, 4)")) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains("label: string at 6:20 is read in 3 requests (words 20-23, 24-27, 28-29)"))
        << qPrintable(r.err);
    EXPECT_EQ(r.err.count('\n'), 2) << qPrintable(r.err);
    // watch notes the same two, once each, as the reads of their parts come in.
    r = host({"--config", cfg, "--interval", "0", "watch", "--duration", "1.5"});
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    const QString last = r.out.mid(r.out.lastIndexOf("\nname "));
    EXPECT_EQ(last.count("is read in"), 2) << qPrintable(last);
    EXPECT_TRUE(last.contains("\nt: float32 at 6:3 is read in 2 requests (words 3, 4)")) << qPrintable(last);
    EXPECT_TRUE(last.contains("\nlabel: string at 6:20 is read in 3 requests (words 20-23, 24-27, 28-29)"))
        << qPrintable(last);
}

TEST_F(Commands, ReadJsonGivesNoValueForWhatWasNeverRead) {
    sim::Faults drop;
    drop.dropShare = 1;
    simulator->setFaults(drop);
    setWords(2, 100, {7});
    QString cfg = config(R"({"name": "speed", "type": 6, "address": "100"})", R"("retryLimit": 0,)");
    Outcome r = host({"--config", cfg, "read", "--json", "--duration", "2"});
    EXPECT_EQ(r.status, 1) << qPrintable(r.err);
    QJsonObject speed = QJsonDocument::fromJson(r.out.toUtf8()).object().value("variables").toArray()[0].toObject();
    EXPECT_TRUE(speed.value("value").isNull()) << qPrintable(r.out);  // not the local copy's 0
    EXPECT_TRUE(speed.value("raw").isNull());
    EXPECT_TRUE(speed.value("timestamp").isNull());
    EXPECT_EQ(speed.value("quality").toString(), "failed");
    EXPECT_EQ(speed.value("status_name").toString(), "no reply, kind 0");
}

TEST_F(Commands, AdHocReadAndWriteNeedNoConfig) {
    Outcome w = host({"write", "--port", port, "6:200:2:float32", "-1.25"});
    ASSERT_EQ(w.status, 0) << qPrintable(w.out + w.err);
    EXPECT_TRUE(w.out.endsWith(": written\n")) << qPrintable(w.out);
    EXPECT_EQ(simulator->registers().word(0, 2, 200), 0x0000);
    EXPECT_EQ(simulator->registers().word(0, 2, 201), 0xBFA0);
    Outcome r = host({"read", "--port", port, "6:200:2:float32", "2:30:4"});
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    EXPECT_TRUE(QRegularExpression("6:200:2:float32 .*= -1.25 .*good").match(r.out).hasMatch()) << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("0000 bit 0 first")) << qPrintable(r.out);
    Outcome bad = host({"read", "--port", port, "6:300:3:int32"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.err.contains("6:300:3:int32: count: 3 registers")) << qPrintable(bad.err);
}

TEST_F(Commands, TheBuiltInSimulatorStartsFromAScenario) {
    QString scenario = file("s.json", R"({"registers": [{"station": 0, "area": 2, "start": 300, "words": [7, -2]},
                                                       {"station": 0, "area": 0, "bit": 5, "bits": "101"}]})");
    Outcome r = host({"--simulate", "--load", scenario, "read", "6:300:2", "0:5:3"});
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    EXPECT_TRUE(QRegularExpression("6:300:2 .*= 7 65534 .*good").match(r.out).hasMatch()) << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("101 bit 0 first")) << qPrintable(r.out);
    // A bad scenario is refused whole and names the field; --load alone is a usage error.
    Outcome bad = host({"--simulate", "--load", file("b.json", R"({"registers": [{"station": 0, "area": 9}]})"),
                        "read", "6:300"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.contains("registers[0]") && bad.err.contains("area")) << qPrintable(bad.err);
    EXPECT_EQ(host({"--load", scenario, "read", "--port", port, "6:300"}).status, 2);
}

TEST_F(Commands, LogShowsQualityChangesWhenTheControllerStopsAnswering) {
    setWords(2, 5, {42});
    QString cfg = config(R"({"name": "speed", "type": 6, "address": "5"})", R"("retryLimit": 0, "maxAgeMs": 60000,)");
    QString log = dir.filePath("speed.csv");
    std::thread silence([&] {
        // Silent once the log holds a good row.
        for (int i = 0; i < 100 && !read(log).contains(",good,"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sim::Faults f;
        f.dropShare = 1;
        simulator->setFaults(f);
    });
    Outcome r = host({"--config", cfg, "--interval", "50", "log", "--output", log, "--duration", "3"});
    silence.join();
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    QStringList rows = QString::fromUtf8(read(log)).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(rows.size(), 3) << qPrintable(rows.join('\n'));
    EXPECT_EQ(rows[0], "timestamp,name,value,unit,raw,quality,age_ms");
    EXPECT_TRUE(rows.filter(",speed,42,,42,good,").size() == 1) << qPrintable(rows.join('\n'));
    EXPECT_TRUE(rows.last().contains(",speed,42,,42,stale,")) << qPrintable(rows.join('\n'));
}

// A value that is not read again turns stale with age alone, no exchange
// telling it: the log finds it without looking at every variable each tick.
TEST_F(Commands, LogShowsAValueAgeingIntoStale) {
    setWords(2, 5, {42});
    QString cfg = config(R"({"name": "speed", "type": 6, "address": "5"})", R"("maxAgeMs": 300,)");
    QString log = dir.filePath("aged.csv");
    Outcome r = host({"--config", cfg, "--interval", "60000", "log", "--output", log, "--duration", "1.5"});
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    QStringList rows = QString::fromUtf8(read(log)).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(rows.filter(",speed,42,,42,good,").size(), 1) << qPrintable(rows.join('\n'));
    EXPECT_TRUE(rows.last().contains(",speed,42,,42,stale,")) << qPrintable(rows.join('\n'));
}

// A pass longer than half the stale bound widens it, and watch says so:
// a value read every pass stays good.
TEST_F(Commands, WatchSaysWhenThePassWidensTheStaleBound) {
    QString cfg = config(R"({"name": "speed", "type": 6, "address": "5"})", "");
    Outcome r = host({"--config", cfg, "--stale-after", "300", "watch", "--duration", "3.5"});
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.out.contains("a pass takes 1.0s: values turn stale after 2.")) << qPrintable(r.out);
    const QStringList rows = r.out.split('\n').filter(QRegularExpression("^speed "));
    ASSERT_FALSE(rows.isEmpty()) << qPrintable(r.out);
    EXPECT_TRUE(rows.last().contains(" good ")) << qPrintable(rows.last());
}

TEST_F(Commands, WatchShowsQualityAndNoNeverReadZeros) {
    // Silent until the first refresh is out, answering by the next (a second later).
    sim::Faults drop;
    drop.dropShare = 1;
    simulator->setFaults(drop);
    std::thread answer([&] {
        for (int i = 0; i < 200 && !read(dir.filePath("out")).contains("speed "); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        simulator->setFaults(sim::Faults());
    });
    QString cfg = config(R"({"name": "speed", "type": 6, "address": "5"})", R"("retryLimit": 0,)");
    Outcome r = host({"--config", cfg, "--interval", "100", "watch", "--duration", "2.5"});
    answer.join();
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.out.contains("quality")) << qPrintable(r.out);
    EXPECT_TRUE(QRegularExpression("speed +6 +5 +0 +- +(never read|failed)").match(r.out).hasMatch()) << qPrintable(r.out);
    EXPECT_TRUE(QRegularExpression("speed +6 +5 +0 +0 +good").match(r.out).hasMatch()) << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("1 good:")) << qPrintable(r.out);
}

// Printed blocks end with the state at the stop: a watch shorter than its
// one-second refresh does not end on the table drawn before the first read.
TEST_F(Commands, PrintedWatchEndsWithTheStateAtTheStop) {
    QString cfg = config(R"({"name": "speed", "type": 6, "address": "5"})", "");
    Outcome r = host({"--config", cfg, "watch", "--duration", "0.5"});
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    const QStringList rows = r.out.split('\n').filter(QRegularExpression("^speed "));
    ASSERT_EQ(rows.size(), 2) << qPrintable(r.out);
    EXPECT_TRUE(rows.last().contains(" good ")) << qPrintable(r.out);
}

TEST_F(Commands, TraceNamesTimesAndCountsWhatItPrinted) {
    QString cfg = config(R"({"name": "speed", "type": 6, "address": "5"}, {"name": "lamps", "type": 0, "address": "0", "count": 4})");
    Outcome r = host({"--config", cfg, "--interval", "0", "trace", "--count", "2"});
    ASSERT_EQ(r.status, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.out.endsWith("2 exchanges, status counts 1 good: 2\n")) << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("[speed]") && r.out.contains("[lamps]")) << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("area=2 (code 3)") && r.out.contains("area=0 (code 1)")) << qPrintable(r.out);
    EXPECT_TRUE(QRegularExpression("#1 \\d{4}-.*Z cyclic .*rtt \\d+\\.\\d\\d ms").match(r.out).hasMatch()) << qPrintable(r.out);
}

TEST_F(Commands, ScanFindsTheFormatThatAnswers) {
    simulator->stop();
    start(sim::Format::B);
    Outcome r = host({"scan", "--port", port, "--stations", "3-4", "--timeout", "100"});
    ASSERT_EQ(r.status, 0) << qPrintable(r.out + r.err);
    EXPECT_TRUE(QRegularExpression("tcp format A +no: status 41").match(r.out).hasMatch()) << qPrintable(r.out);
    EXPECT_TRUE(QRegularExpression("udp format B station 4 +answers").match(r.out).hasMatch()) << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("answered: tcp format B station 3,")) << qPrintable(r.out);
    // A run of stations that all answer is one line, and one range to use.
    r = host({"scan", "--port", port, "--stations", "0-9", "--timeout", "100"});
    EXPECT_TRUE(QRegularExpression("udp format B stations 0-9 +answer \\(").match(r.out).hasMatch()) << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("\"multiStation\": true\n      (stations 0-9: ")) << qPrintable(r.out);
}

TEST_F(Commands, VersionNamesTheDriver) {
    Outcome r = host({"--version"});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.startsWith("tarvik-host ")) << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("(SONAME libtarvik.so.1)")) << qPrintable(r.out);
}

}  // namespace
