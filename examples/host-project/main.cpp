// SPDX-License-Identifier: Apache-2.0
// tarvik-example: one host session against the simulator.
//
// Starts tarvik-sim on a free port, connects over TCP, writes one word to the
// controller, then wipes the local copy of that word and runs the cyclic
// reads until a full pass is done: the value printed at the end came back
// from the controller. Exits 0 when it matches what was written.
//
// The communication loop is the smallest one that keeps the driver's
// contract: one request at a time, DataCom exactly once per frame sent,
// with an empty reply when nothing arrives in time.
#include <tarvik/tarvik.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kReplyTimeoutMs = 2000;
constexpr int kMaxRequests = 100;  // a pass needs a handful; this bounds a broken one

pid_t simPid = -1;

void stopSimulator() {
    if (simPid > 0) {
        kill(simPid, SIGTERM);
        waitpid(simPid, nullptr, 0);
        simPid = -1;
    }
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "tarvik-example: %s\n", what);
    stopSimulator();
    std::exit(1);
}

// Starts the simulator and returns the TCP port from its
// "listening on 127.0.0.1:PORT" line.
int startSimulator(const char *path) {
    int out[2];
    if (pipe(out) != 0) fail("pipe failed");
    simPid = fork();
    if (simPid < 0) fail("fork failed");
    if (simPid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        execl(path, "tarvik-sim", "--port", "0", static_cast<char *>(nullptr));
        std::fprintf(stderr, "cannot start %s: %s\n", path, std::strerror(errno));
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    char buf[256];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) fail("the simulator did not report its port within 5 s");
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            std::fprintf(stderr, "%s", seen.c_str());
            fail("the simulator exited before it listened");
        }
        seen.append(buf, size_t(n));
        auto at = seen.find("listening on ");
        if (at == std::string::npos) continue;
        auto eol = seen.find('\n', at);
        if (eol == std::string::npos) continue;
        auto colon = seen.rfind(':', eol);
        if (colon == std::string::npos || colon < at) fail("unexpected listening line");
        // Further output of the simulator is not read; it goes to a pipe
        // that stays open until the simulator ends.
        return std::atoi(seen.c_str() + colon + 1);
    }
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fail("cannot connect to the simulator");
    timeval tv{kReplyTimeoutMs / 1000, (kReplyTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends one request and collects its reply: replyLength bytes, or whatever
// arrived before the time-out (the driver refuses a reply of the wrong length).
QByteArray exchange(int fd, const RequestPacket &packet) {
    const char *bytes = packet.frame.constData();
    for (int sent = 0; sent < packet.frame.size();) {
        ssize_t n = send(fd, bytes + sent, size_t(packet.frame.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) return {};
        sent += int(n);
    }
    QByteArray reply;
    char buf[512];
    while (reply.size() < packet.replyLength) {
        ssize_t n = recv(fd, buf, std::min(sizeof buf, size_t(packet.replyLength - reply.size())), 0);
        if (n <= 0) break;
        reply.append(buf, int(n));
    }
    return reply;
}

// Runs the loop until the driver reports a full pass of reads.
int runUntilCycleDone(int fd, ComInfo &info) {
    for (int requests = 0; requests < kMaxRequests; ++requests) {
        RequestPacket *packet = ComCommunication();
        if (!packet) {
            if (info.word[tarvik::ComInfoWord::cycleDone]) return requests;
            continue;
        }
        QByteArray reply = exchange(fd, *packet);
        ResultRecord *result = DataCom(&reply, reply.size());
        const int status = result->currentItem.status;
        if (status != tarvik::StatusCode::good && status != tarvik::StatusCode::retrying) {
            std::fprintf(stderr, "tarvik-example: request abandoned with status %d\n", status);
            fail("the controller did not answer");
        }
        if (info.word[tarvik::ComInfoWord::cycleDone]) return requests + 1;
    }
    fail("no full pass of reads within the request limit");
}

void onOnceRead(int, int, int, int) {}
void onAbandoned(QList<VarItem>, int requestKind, int code) {
    std::fprintf(stderr, "tarvik-example: request of kind %d abandoned (code %d)\n", requestKind, code);
}

}  // namespace

int main(int argc, char **argv) {
    const char *simPath = argc > 1 ? argv[1] : EXAMPLE_SIM_PATH;
    const int port = startSimulator(simPath);
    const int fd = connectTo(port);

    // The configuration record belongs to the host and must outlive the
    // communication; the driver keeps only its address.
    static ComInfo info{};
    info.word[tarvik::ComInfoWord::maxBlockWords] = 100;
    info.word[tarvik::ComInfoWord::retryLimit] = 2;
    info.word[tarvik::ComInfoWord::frameFormat] = 0;  // format A
    info.word[tarvik::ComInfoWord::writeMode] = 2;    // writes go to the controller
    SetComInfo(&info);
    RegistCallBackFuncIntf(onOnceRead, onAbandoned);

    // One variable: four words of area 2 (type 6, decimal address) from 100.
    HostVarEntry entry;
    entry.regType = tarvik::RegType::word2;
    entry.addressText = QStringLiteral("100");
    entry.label = QStringLiteral("D100");
    entry.count = 4;
    QList<HostVarEntry *> vars{&entry};
    ReCreatReadVarList(&vars);

    // Write 0x1234 to word 100 of the controller.
    QString label = QStringLiteral("D100");
    QString address = QStringLiteral("100");
    QByteArray value("\x34\x12", 2);
    SetRegisterData(&label, tarvik::RegType::word2, &address, 0, &value, 1, 0, 1);
    int requests = runUntilCycleDone(fd, info);

    // Wipe the local copy only (writeMode other than 2 queues nothing), then
    // read a full pass again: the value has to come from the controller.
    info.word[tarvik::ComInfoWord::writeMode] = 0;
    QByteArray zero(2, '\0');
    SetRegisterData(&label, tarvik::RegType::word2, &address, 0, &zero, 1, 0, 1);
    ReCreatReadVarList(&vars);  // clears cycleDone
    requests += runUntilCycleDone(fd, info);

    QByteArray out;
    GetRegisterData(nullptr, tarvik::RegType::word2, &address, 0, &out, 1);
    const unsigned word = uint8_t(out.at(0)) | uint8_t(out.at(1)) << 8;
    std::printf("D100 = 0x%04X (%u), read back from the controller on port %d after %d requests\n", word, word,
                port, requests);

    close(fd);
    stopSimulator();
    return word == 0x1234 ? 0 : 1;
}
