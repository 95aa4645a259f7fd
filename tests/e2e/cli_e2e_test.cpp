// SPDX-License-Identifier: Apache-2.0
// tarvik-host's commands as a user runs them, against the simulator or
// against nothing: outcomes, causes, exit statuses and how long a failure
// takes to show.
#include "cli.h"
#include "command.h"

#include <tarvik/sim/simulator.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tarvik::host;
namespace sim = tarvik::sim;

namespace {

// Runs whole command lines through runCli inside the test process and checks the exit status, both
// output streams and the time taken. A test usually starts a simulator, writes a configuration
// that points at it and passes the command to run, which captures the output and returns it in
// this struct. Where no controller should answer, the configuration names port 1 or the simulator
// is told to drop its replies. The simulator must be started before a configuration is made for
// it, since its port goes into the file.
struct Ran {
    int status;
    std::string out, err;
    double seconds;
};

class Cli : public ::testing::Test {
protected:
    // A configuration with `top` fields and two variables.
    QString config(const QString &top) {
        // Every call writes the same file, so a configuration holds only until the next one is
        // made.
        QString path = dir.filePath("host.json");
        // The file is closed when this function returns, which puts the text on disk before a
        // command reads it.
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // The timeout of 200 ms is the one quoted in the expected causes. Only offset is shown as
        // signed, and so only it takes negative values.
        f.write(QStringLiteral(R"({%1, "timeoutMs": 200, "variables": [
            {"name": "speed", "type": 6, "address": "10", "count": 2},
            {"name": "offset", "type": 6, "address": "20", "display": "signed"}]})")
                    .arg(top)
                    .toUtf8());
        return path;
    }
    Ran run(QStringList args) {
        // The first argument stands for the program name, as in a real command line, and the
        // driver is always the one from the build.
        args = QStringList{"tarvik-host", "--driver", TARVIK_DRIVER_PATH} + args;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto t0 = std::chrono::steady_clock::now();
        int status = runCli(args, interrupted);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::string err = ::testing::internal::GetCapturedStderr();
        return {status, ::testing::internal::GetCapturedStdout(), err, s};
    }
    // Reads the port from the running simulator, so startSimulator has to come first.
    QString simulated(bool udp, const char *host = "127.0.0.1") {
        return config(QStringLiteral(R"("host": "%1", "port": %2, "transport": "%3")")
                          .arg(host)
                          .arg(simulator->port())
                          .arg(udp ? "udp" : "tcp"));
    }
    void startSimulator(const char *bind = "127.0.0.1") {
        sim::Options o;
        o.bindAddress = bind;
        simulator = std::make_unique<sim::Simulator>(o);
        std::string why;
        ASSERT_TRUE(simulator->start(&why)) << why;
    }
    void TearDown() override {
        // Some tests never start a simulator, and the pointer is then null.
        if (simulator) simulator->stop();
    }

    QTemporaryDir dir;
    // runCli is given this flag, and a test sets it to act as an interrupt from the user.
    std::atomic<bool> interrupted{false};
    std::unique_ptr<sim::Simulator> simulator;
};

TEST_F(Cli, UnreachableControllersFailFastWithTheCause) {
    startSimulator();
    sim::Faults silent;
    // Every reply is dropped while the port stays open, so the cause has to be a missing reply and
    // not a refused connection.
    silent.dropShare = 1.0;
    simulator->setFaults(silent);
    const std::string port = std::to_string(simulator->port());
    struct Case {
        const char *what;
        QString top;
        QStringList command;
        std::string cause;
    } cases[] = {
        {"refused", R"("port": 1)", {"read"}, "connection refused: 127.0.0.1:1 (TCP)"},
        // A datagram to a closed port comes back as ICMP "port unreachable".
        {"refused, UDP", R"("port": 1, "transport": "udp")", {"read"}, "connection refused: 127.0.0.1:1 (UDP)"},
        {"no such host", R"("host": "nosuch.invalid", "port": 5010)", {"write", "speed", "1"}, "host not found: nosuch.invalid"},
        {"silent, UDP", QStringLiteral(R"("port": %1, "transport": "udp")").arg(simulator->port()), {"trace"},
         "no reply within 200 ms from 127.0.0.1:" + port + " (UDP)"},
        {"silent, TCP", QStringLiteral(R"("port": %1)").arg(simulator->port()), {"read", "--json"},
         "no reply within 200 ms from 127.0.0.1:" + port + " (TCP)"},
    };
    for (const Case &c : cases) {
        // The long duration is there to be cut short: a command that kept trying for all of it
        // would take 60 seconds and miss the limit below.
        Ran r = run(c.command + QStringList{"--config", config(c.top), "--duration", "60"});
        EXPECT_EQ(r.status, Exit::failed) << c.what;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << c.what << ": " << r.err;
        // A few attempts (about a second), not the whole --duration; the
        // margin is for a loaded machine.
        EXPECT_LT(r.seconds, 10.0) << c.what;
    }
}

// Once the controller has answered, an outage is what a trace is for: it
// goes on through it and shows the controller coming back.
TEST_F(Cli, TraceKeepsGoingThroughAnOutageAfterAGoodStart) {
    startSimulator();
    // The simulator answers for about 300 ms, is silent for 1.5 seconds and then answers again.
    // The trace runs for 4 seconds, which leaves about two for the recovery to show.
    std::thread outage([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sim::Faults silent;
        silent.dropShare = 1.0;
        simulator->setFaults(silent);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        simulator->setFaults(sim::Faults{});
    });
    Ran r = run({"trace", "--config", simulated(true), "--interval", "0", "--max-rate", "20", "--duration", "4"});
    // The thread is joined before any check, because an ASSERT that returned with it still running
    // would end the whole process.
    outage.join();
    EXPECT_EQ(r.status, Exit::ok) << r.err;
    const size_t silence = r.out.find("no reply, timeout");
    ASSERT_NE(silence, std::string::npos) << r.out;
    // The search starts at the silence, so good replies from before the outage do not count.
    EXPECT_NE(r.out.find("status 1 (good)", silence), std::string::npos) << "stopped at the outage:\n" << r.out;
}

// A datagram of the wrong length is no answer either: the cause names it,
// and a trace of nothing but such replies has not succeeded.
TEST_F(Cli, DatagramsOfTheWrongLengthAreNamedAndNoSuccess) {
    startSimulator();
    sim::Faults tooLong;
    tooLong.wrongLengthShare = 1.0;
    simulator->setFaults(tooLong);
    // The 52 bytes fit a single read of words 10 to 20, which covers both variables: 30 bytes
    // ahead of the data and 11 words of 2. The simulator's reply is one byte longer.
    const std::string cause = "reply longer than expected (53 of 52 bytes) from 127.0.0.1:" +
                              std::to_string(simulator->port()) + " (UDP)";
    // The trace gets three replies and still has to fail, since none of them has the right length.
    for (const QStringList &command : {QStringList{"read"}, QStringList{"trace", "--count", "3"}}) {
        Ran r = run(command + QStringList{"--config", simulated(true), "--interval", "0"});
        EXPECT_EQ(r.status, Exit::failed) << qPrintable(command.join(' '));
        EXPECT_NE(r.err.find(cause), std::string::npos) << qPrintable(command.join(' ')) << ": " << r.err;
    }
}

TEST_F(Cli, AFailedJsonReadIsStillJson) {
    Ran r = run({"read", "--json", "--config", config(R"("port": 1)")});
    EXPECT_EQ(r.status, Exit::failed);
    QJsonParseError e;
    // All of standard output is parsed, so a plain message printed beside the JSON would make this
    // fail.
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &e);
    ASSERT_TRUE(doc.isObject()) << r.out;
    EXPECT_TRUE(doc.object().value("error").toString().contains("connection refused")) << r.out;
    // The cause is given once for the whole read, and the variable is marked as failed as well.
    EXPECT_TRUE(doc.object().value("variables").toArray().at(0).toObject().value("failed").toBool());
}

TEST_F(Cli, HelpNamesEveryOptionButTheRefusedPassword) {
    Ran r = run({"bridge", "--help"});
    EXPECT_EQ(r.status, Exit::ok) << r.err;
    EXPECT_NE(r.out.find("bridge [--broker"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--password-file"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--stale-after"), std::string::npos) << r.out;
    // The search includes the argument name because "--password" alone would also match
    // --password-file, which the help does list.
    EXPECT_EQ(r.out.find("--password SECRET"), std::string::npos) << r.out;
}

TEST_F(Cli, InterruptedCommandsExit130AndSaySo) {
    startSimulator();
    // The flag is set before the commands start, so each of them meets the interrupt at its first
    // check, without any timing in the test.
    interrupted = true;
    for (const QStringList &command : {QStringList{"read"}, QStringList{"watch"}, QStringList{"trace"}}) {
        Ran r = run(command + QStringList{"--config", simulated(false)});
        EXPECT_EQ(r.status, Exit::interrupted) << qPrintable(command.join(' '));
        // For watch only the exit status is checked.
        if (command[0] != "watch") { EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err; }
    }
}

TEST_F(Cli, WritesReportTheirOwnOutcomeAndNegativeValuesWork) {
    startSimulator();
    // The value starts with a dash and must still be read as a value and not as an option.
    Ran r = run({"write", "--config", simulated(false), "offset", "-5"});
    EXPECT_EQ(r.status, Exit::ok) << r.err;
    EXPECT_EQ(r.out, "offset = -5: written\n");
    // As a 16-bit word, -5 is 65536 - 5 = 65531, or 0xFFFB.
    EXPECT_EQ(simulator->registers().word(0, 2, 20), 0xFFFB);
    // The other way to give values: after the two dashes nothing is read as an option. This write
    // also goes over UDP.
    r = run({"write", "--config", simulated(true), "speed", "--", "7,8"});
    EXPECT_EQ(r.out, "speed = 7,8: written\n") << r.err;
    r = run({"write", "--config", simulated(false), "speed", "-5"});
    // A value outside the range is a usage error, unlike a write that the controller did not
    // answer.
    EXPECT_EQ(r.status, Exit::usage);
    EXPECT_NE(r.err.find("speed takes 0..65535"), std::string::npos) << r.err;
}

TEST_F(Cli, WatchShowsEachWritesOutcomeAndKeepsItsNotesBounded) {
    startSimulator();
    QStringList args{"watch", "--config", simulated(false), "--duration", "1.5"};
    // Thirty writes to one variable fall due at the same moment, with the values 0 to 29, so later
    // ones can overtake those still waiting.
    for (int i = 0; i < 30; ++i) args << "--write-at" << QStringLiteral("0.2:speed=%1").arg(i);
    Ran r = run(args);
    EXPECT_EQ(r.status, Exit::ok) << r.err;
    // The last table drawn, and the notes under it.
    const std::string last = r.out.substr(r.out.rfind("status counts:"));
    int notes = 0, outcomes = 0;
    // Each note about a write is counted, and it has an outcome if ": written" follows at its next
    // colon or if the words about a newer write come before the end of its line. Comparing with
    // the line end keeps the outcome of a later note from being counted for this one.
    for (size_t at = 0; (at = last.find(" write speed", at)) != std::string::npos; ++at, ++notes)
        outcomes += last.compare(last.find(':', at), 9, ": written") == 0 ||
                    last.find("replaced by a newer write", at) < last.find('\n', at);
    // Thirty writes would give more notes than this if none were discarded.
    EXPECT_LE(notes, 12) << last;
    EXPECT_GT(outcomes, 0) << last;
    EXPECT_EQ(simulator->registers().word(0, 2, 10), 29);  // the newest write won
}

TEST_F(Cli, IPv6AddressesAndNames) {
    // The simulator listens on the IPv6 loopback address only, so an attempt over IPv4 would not
    // reach it.
    startSimulator("::1");
    for (const char *host : {"::1", "ip6-localhost"}) {
        Ran r = run({"read", "--config", simulated(false, host)});
        // Not every machine has this name in its hosts file. Only that one cause is passed over,
        // and other failures still count.
        if (std::string(host) == "ip6-localhost" && r.err.find("host not found") != std::string::npos) continue;
        EXPECT_EQ(r.status, Exit::ok) << host << ": " << r.err;
        EXPECT_NE(r.out.find("speed"), std::string::npos) << host;
    }
}

// Nothing listens on port 1, so a command that got as far as polling would exit with failed and
// not with usage. The /dev/zero case is a file without an end, which must be refused and not read
// on and on.
TEST_F(Cli, BadCommandLinesAreRefusedBeforeAnythingRuns) {
    const QString cfg = config(R"("port": 1)");
    const QStringList cases[] = {
        {"watch", "--count", "3", "--config", cfg},
        {"write", "--json", "speed", "1", "--config", cfg},
        {"read", "--timeout", "0.5", "--config", cfg},
        {"read", "--interval", "99999999999999999999", "--config", cfg},
        {"read", "--max-rate", "1e-10", "--config", cfg},
        {"read", "--stale-after", "0", "--config", cfg},
        {"read", "--config", "/dev/zero"},
        {"watch", "--write-at", "1:nosuch=5", "--config", cfg},
        {"watch", "--write-at", "x:speed=5", "--config", cfg},
        {"nosuch", "--config", cfg},
        {"read"},
    };
    for (const QStringList &args : cases) {
        Ran r = run(args);
        EXPECT_EQ(r.status, Exit::usage) << qPrintable(args.join(' '));
        // A refusal must also say something on standard error, whatever the words are.
        EXPECT_FALSE(r.err.empty());
        EXPECT_LT(r.seconds, 5.0);  // nothing was started
    }
}

// Options over a file meet the file's rules on the whole configuration,
// with the file's texts.
TEST_F(Cli, OptionsThatBreakTheFilesRulesAreRefused) {
    const QString cfg = dir.filePath("multi.json");
    QFile f(cfg);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"port": 1, "frameFormat": "B", "multiStation": true, "variables": [
        {"name": "fast", "type": 6, "address": "0", "station": 1},
        {"name": "slow", "type": 6, "address": "10", "pollIntervalMs": 5000}]})");
    // Closed by hand because f lives until the end of the test, and text still in its buffer would
    // be missing from the file the commands read.
    f.close();
    const struct {
        QStringList args;
        const char *why;
    } cases[] = {
        {{"read", "--stale-after", "1s", "--config", cfg},
         "variables[1].pollIntervalMs: 5000 is not below maxAgeMs (1000)"},
        {{"read", "--format", "A", "--config", cfg}, "multiStation: needs frameFormat B"},
        {{"read", "--host", "", "--config", cfg}, "host: must be a non-empty string"},
    };
    // The file is valid by itself, and in each case one option makes it break a rule. With
    // --stale-after 1s the limit becomes 1000 ms, which the 5000 ms poll of slow is not below.
    for (const auto &c : cases) {
        Ran r = run(c.args);
        EXPECT_EQ(r.status, Exit::usage) << qPrintable(c.args.join(' '));
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 5.0);  // refused, not polled
    }
    // The counterpart: 6 seconds is above the 5000 ms poll, so the configuration is accepted and
    // the command goes on to fail at the port where nothing answers.
    EXPECT_EQ(run({"read", "--stale-after", "6s", "--timeout", "50ms", "--config", cfg}).status, Exit::failed);
}

}  // namespace
