// SPDX-License-Identifier: Apache-2.0
// tarvik-sim as a program: its command line, its scenario files, and
// running out of file descriptors.
#include "cli.h"
#include "client.h"
#include "frames.h"

#include <tarvik/version.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace simtest;

namespace {

// The program in a child process, with stdout and stderr read back.
class Program {
public:
    explicit Program(std::vector<std::string> args, int maxFiles = 0)
    {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
            ::signal(SIGHUP, SIG_DFL);  // as from a terminal, also when the suite runs under nohup
            // The limit is set by a shell between fork and the program, so
            // it holds also when this test runs under valgrind, which keeps
            // its own process's descriptor limit to itself.
            const std::string limit = "ulimit -n " + std::to_string(maxFiles) + " && exec \"$0\" \"$@\"";
            std::vector<char *> argv;
            if (maxFiles) argv = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(limit.c_str())};
            argv.push_back(const_cast<char *>(TARVIK_SIM_PROGRAM));
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            if (maxFiles) ::execv("/bin/sh", argv.data());
            else ::execv(TARVIK_SIM_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Program()
    {
        stop();
        for (int fd : {out_, err_})
            if (fd >= 0) ::close(fd);
    }
    // The port from the "listening on" line, or 0.
    uint16_t port()
    {
        const std::string line = readLine(out_);
        unsigned port = 0;
        return std::sscanf(line.c_str(), "listening on 127.0.0.1:%u", &port) == 1 ? uint16_t(port) : 0;
    }
    std::string stdoutLine() { return readLine(out_); }
    std::string stderrLine() { return readLine(err_); }
    // SIGTERM (or `signal`) unless it has ended; the exit code, or -1.
    int stop(int signal = SIGTERM)
    {
        if (pid_ <= 0) return exitCode_;
        ::kill(pid_, signal);
        return wait();
    }
    int wait()
    {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return exitCode_;
    }

private:
    static std::string readLine(int fd)
    {
        std::string line;
        char ch;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, kGuardMs) == 1 && ::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
        return line;
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int exitCode_ = -1;
};

TEST(SimCommandLine, SaysWhatIsWrongWithAnOption)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--frobnicate"}, "Unknown option 'frobnicate'"},
        {{"--delay"}, "Missing value after '--delay'"},
        {{"--drop", "2"}, "--drop: 2 is not a number 0..1"},
        {{"--format", "C"}, "--format: C is not auto, A or B"},
        {{"--port", "70000"}, "--port: 70000 is not a whole number 0..65535"},
        {{"--max-connections", "0"}, "--max-connections: 0 is not"},
        {{"--max-connections-per-peer", "0"}, "--max-connections-per-peer: 0 is not a whole number 1..1000000"},
        {{"--duplicate", "1.5"}, "--duplicate: 1.5 is not a number 0..1"},
        {{"--duplicate-delay", "-1"}, "--duplicate-delay: -1 is not a number 0..60000"},
        {{"--idle-timeout", "-1"}, "--idle-timeout: -1 is not"},
        {{"--allow", "10.1.2.3/33"}, "prefix length must be 0..32"},
        {{"stray"}, "unexpected argument 'stray'"},
        // An unset shell variable must not open the simulator to the network.
        {{"--bind", ""}, "--bind: empty"},
        {{"--dump", ""}, "--dump: empty file name"},
        {{"--controllers", "0"}, "--controllers: 0 is not a whole number 1..4096"},
        {{"--port", "65535", "--controllers", "2"}, "--controllers: ports 65535..65536 go past 65535"},
        {{"--controllers", "2", "--dump", "/tmp/x.json"}, "--dump: serves one controller only"},
        {{"--load", "/nonexistent/scenario.json"}, "--load /nonexistent/scenario.json:"},
        // Refused at start, not after a whole run whose registers it would lose.
        {{"--dump", "/nonexistent/dump.json"}, "--dump /nonexistent/dump.json:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Program p(c.args);
        EXPECT_NE(p.stderrLine().find(c.message), std::string::npos);
        EXPECT_EQ(p.wait(), 2);
    }
}

// Seconds become milliseconds; a positive time-out never rounds to 0,
// which would mean "never".
TEST(SimCommandLine, ReadsTimeOutsInSeconds)
{
    const struct {
        const char *seconds;
        int ms;
    } cases[] = {{"0", 0}, {"2.5", 2500}, {"0.0004", 1}, {"86400", 86400000}};
    int argc = 1;
    char name[] = "sim_tests";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);  // the parser's help text needs one
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        tarvik::sim::Command command;
        QString error;
        ASSERT_TRUE(tarvik::sim::parseCommandLine(
            {"tarvik-sim", "--idle-timeout", c.seconds, "--request-timeout", c.seconds}, command, &error));
        EXPECT_EQ(command.options.idleTimeoutMs, c.ms);
        EXPECT_EQ(command.options.requestTimeoutMs, c.ms);
    }
    // The duplicate's delay is in milliseconds, fractions kept to the microsecond.
    tarvik::sim::Command command;
    QString error;
    ASSERT_TRUE(tarvik::sim::parseCommandLine({"tarvik-sim", "--duplicate", "0.01", "--duplicate-delay", "0.5"}, command,
                                              &error));
    EXPECT_EQ(command.options.faults.duplicateShare, 0.01);
    EXPECT_EQ(command.options.faults.duplicateDelayUs, 500);
}

TEST(SimCommandLine, PrintsItsVersion)
{
    Program p({"--version"});
    EXPECT_EQ(p.stdoutLine(), std::string("tarvik-sim ") + TARVIK_VERSION);
    EXPECT_EQ(p.wait(), 0);
}

// A scenario staged with --load is served at once and what clients wrote
// is in the --dump file after a stop.
TEST(SimCommandLine, LoadsAScenarioAndDumpsTheRegistersOnExit)
{
    const std::string dir = ::testing::TempDir();
    const std::string load = dir + "sim_scenario.json", dump = dir + "sim_dump.json";
    std::ofstream(load) << R"({"registers": [{"station": 0, "area": 2, "start": 300, "words": [4660, 22136]}]})";
    std::remove(dump.c_str());
    Program p({"--load", load, "--dump", dump});
    const uint16_t port = p.port();
    ASSERT_NE(port, 0);
    {
        Client c(SOCK_STREAM, port);
        ASSERT_TRUE(c.send(frameA(0x14, 3, 300, 2)));
        EXPECT_EQ(toHex(c.receive(34)).substr(90), "34 12 78 56 ");
        ASSERT_TRUE(c.send(kWordWriteA));
        EXPECT_EQ(c.receive(20).size(), 20u);
    }
    EXPECT_EQ(p.stop(), 0);
    std::stringstream written;
    written << std::ifstream(dump).rdbuf();
    EXPECT_EQ(written.str(), "{\"registers\": [\n"
                             "  {\"area\":0,\"start\":16,\"station\":0,\"words\":[4660,22136]},\n"
                             "  {\"area\":2,\"start\":300,\"station\":0,\"words\":[4660,22136]}\n"
                             "]}\n");
}

// A FIFO as --load would hang open() where SIGTERM does not end the wait;
// a symbolic link at the --dump path is replaced, its target left alone.
TEST(SimCommandLine, LoadsOnlyRegularFilesAndDumpsOverASymlinkNotThroughIt)
{
    const std::string dir = ::testing::TempDir();
    const std::string fifo = dir + "sim_fifo", target = dir + "sim_target", link = dir + "sim_link.json";
    for (const std::string &f : {fifo, target, link}) std::remove(f.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        Program p({"--load", fifo});
        EXPECT_NE(p.stderrLine().find("not a regular file"), std::string::npos);
        EXPECT_EQ(p.wait(), 2);
    }
    std::ofstream(target) << "not yours\n";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    Program p({"--dump", link});
    ASSERT_NE(p.port(), 0);
    EXPECT_EQ(p.stop(), 0);
    std::stringstream kept, dumped;
    kept << std::ifstream(target).rdbuf();
    EXPECT_EQ(kept.str(), "not yours\n");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    dumped << std::ifstream(link).rdbuf();
    EXPECT_EQ(dumped.str().rfind("{\"registers\": [", 0), 0u) << dumped.str();
    for (const std::string &f : {fifo, target, link}) std::remove(f.c_str());
}

// One process stands in for many controllers: each port has registers of
// its own, so a write through one is not seen through another.
TEST(SimCommandLine, ServesManyControllersEachWithItsOwnRegisters)
{
    Program p({"--controllers", "3"});
    std::vector<uint16_t> ports;
    for (int i = 0; i < 3; ++i) ports.push_back(p.port());
    ASSERT_TRUE(ports[0] && ports[1] && ports[2]);
    {
        Client c(SOCK_STREAM, ports[1]);
        ASSERT_TRUE(c.send(kWordWriteA));
        EXPECT_EQ(c.receive(20).size(), 20u);
    }
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(i);
        Client c(i == 2 ? SOCK_DGRAM : SOCK_STREAM, ports[i]);
        ASSERT_TRUE(c.send(frameA(0x14, 1, 16, 1)));
        const Bytes reply = i == 2 ? c.datagram() : c.receive(32);
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(toHex(reply).substr(90), i == 1 ? "34 12 " : "00 00 ");
    }
    EXPECT_EQ(p.stop(), 0);
}

// Closing the terminal it runs in (SIGHUP) is a stop like any other: the
// registers are dumped, not lost.
TEST(SimCommandLine, DumpsTheRegistersWhenItsTerminalCloses)
{
    const std::string dump = ::testing::TempDir() + "sim_hangup_dump.json";
    std::remove(dump.c_str());
    Program p({"--dump", dump});
    const uint16_t port = p.port();
    ASSERT_NE(port, 0);
    {
        Client c(SOCK_STREAM, port);
        ASSERT_TRUE(c.send(kWordWriteA));
        EXPECT_EQ(c.receive(20).size(), 20u);
    }
    EXPECT_EQ(p.stop(SIGHUP), 0);
    std::stringstream written;
    written << std::ifstream(dump).rdbuf();
    EXPECT_NE(written.str().find("\"start\":16,\"station\":0,\"words\":[4660,22136]"), std::string::npos);
}

// Out of descriptors the program closes new connections at once (instead
// of leaving them waiting while it spins) and keeps serving the open ones;
// once descriptors are free again, new clients are served.
TEST(SimCommandLine, KeepsServingWhenOutOfFileDescriptors)
{
    Program p({}, 16);
    const uint16_t port = p.port();
    ASSERT_NE(port, 0);
    Client first(SOCK_STREAM, port);
    ASSERT_TRUE(first.send(kReadB));
    ASSERT_EQ(first.receive(50).size(), 50u);
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 12; ++i) crowd.push_back(std::make_unique<Client>(SOCK_STREAM, port));
    Client beyond(SOCK_STREAM, port);
    EXPECT_TRUE(beyond.closedByPeer());
    ASSERT_TRUE(first.send(kReadB));
    EXPECT_EQ(first.receive(50).size(), 50u);
    EXPECT_NE(p.stderrLine().find("cannot accept"), std::string::npos);

    crowd.clear();
    Client later(SOCK_STREAM, port);
    ASSERT_TRUE(later.send(kReadB));
    EXPECT_EQ(later.receive(50).size(), 50u);
}

}  // namespace
