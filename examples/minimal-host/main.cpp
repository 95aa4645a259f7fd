// SPDX-License-Identifier: Apache-2.0
// The minimal host loop: one thread, one UDP socket, one request at a time,
// with a time-out per reply, protection against late replies, pacing, the
// host's own account of its writes and one-shot reads, and result records
// mapped back to the host's variables. docs/host-integration.md shows the
// parts between "guide:" marks as they are here (a test holds them equal).
//
//   minimal-host --host 127.0.0.1 --port 5000 [--format 0|1] [--passes 3]
#include <tarvik/tarvik.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

namespace {

struct Options {
    QString host = QStringLiteral("127.0.0.1");
    // 500 ms covers a controller's answer on a local network; 100 ms between
    // cyclic reads keeps its load low.
    int port = 5000, format = 0, timeoutMs = 500, pollMs = 100, passes = 3;
};

// A UDP socket connected to the controller: datagrams from anyone else are
// never received.
int openSocket(const Options &o) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(o.port));
    if (inet_pton(AF_INET, o.host.toLatin1().constData(), &to.sin_addr) != 1) return -1;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A reply that arrives after its time-out would be taken for the reply to
// the next request; whatever is waiting before a send is such a reply.
void dropLateReplies(int fd) {
    char scrap[2048];
    while (recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
    }
}

// One exchange: send the frame, wait for one datagram at most timeoutMs.
// An empty result means nothing came back.
QByteArray exchange(int fd, const RequestPacket &p, int timeoutMs) {
    dropLateReplies(fd);
    if (send(fd, p.frame.constData(), size_t(p.frameLength), 0) != p.frameLength) return {};
    pollfd w{fd, POLLIN, 0};
    if (poll(&w, 1, timeoutMs) != 1) return {};
    QByteArray reply(65536 * 2 + 64, '\0');
    const ssize_t n = recv(fd, reply.data(), size_t(reply.size()), 0);
    reply.resize(n > 0 ? int(n) : 0);
    return reply;
}

// The host's account of its writes: the driver reports a write only when
// its request finishes, and never one that an abandonment dropped or a
// newer write to the same registers replaced.
struct Writes {
    std::map<int, QString> waiting;  // requestId -> what was written
    int nextId = 1;

    void write(int regType, const char *address, QByteArray values, int count) {
        QString text = QString::fromLatin1(address), label;
        const int id = nextId++;
        if (SetRegisterData(&label, regType, &text, 0, &values, count, 1, id) > 0) waiting[id] = text;
    }
    void finished(const VarItem &item) {
        // 100: done too, for an item made under an earlier configTag.
        if (item.status == tarvik::StatusCode::good || item.status == tarvik::StatusCode::foreignGood)
            waiting.erase(item.requestId);
    }
    // After an abandonment every write not yet finished is lost; a host
    // that needs them sends them again.
    void lost() {
        for (const auto &w : waiting) std::printf("write %d to %s lost\n", w.first, qPrintable(w.second));
        waiting.clear();
    }
};

// guide: configure
ComInfo configure(int frameFormat) {
    ComInfo info{};  // lives as long as the driver is used
    info.word[tarvik::ComInfoWord::maxBlockWords] = 64;
    info.word[tarvik::ComInfoWord::retryLimit] = 2;
    info.word[tarvik::ComInfoWord::frameFormat] = frameFormat;
    info.word[tarvik::ComInfoWord::writeMode] = 2;
    info.word[tarvik::ComInfoWord::configTag] = 1;
    return info;
}
// guide: end

// guide: once-read
// The host's account of its one-shot reads. The callback reports a read
// that finished (1) or the one being served when an abandonment struck
// (2); the others queued then are dropped without a word, so after an
// abandonment every read still pending is queued again.
struct OnceReads {
    std::map<int, VarItem> pending;  // requestId -> the read as queued
    int nextId = 1000;

    void read(const ComInfo &info, int regType, const char *address, int count) {
        VarItem item;
        item.regType = regType;
        item.addressText = QString::fromLatin1(address);
        item.count = count;
        item.requestKind = 2;
        item.requestId = nextId++;
        // Without the current configTag the reply is taken as stale:
        // status 100, nothing stored, and no callback ever comes.
        item.configStamp = info.word[tarvik::ComInfoWord::configTag];
        queue(item);
    }
    void queue(const VarItem &item) {
        VarItem scratch = item;  // the driver rewrites the record it is given
        if (AddListOnceReadVar(&scratch, 0) > 0) pending[item.requestId] = item;
    }
    void finished(int requestId, int result) {
        if (result == 1) pending.erase(requestId);
    }
    void lost() {
        for (const auto &p : pending) queue(p.second);
    }
};
// guide: end

// The callback runs inside DataCom with the list mutex held: it only
// records, and the loop acts after DataCom has returned.
std::vector<std::pair<int, int>> g_onceEnded;  // requestId, result
void onceEnded(int, int, int requestId, int result) { g_onceEnded.emplace_back(requestId, result); }

// guide: results
// A merged read block carries the label and type of its first variable
// only: a host finds the variables a result record covers by area (and
// station, with multiStation) and word range.
struct HostVariable {
    const char *name;
    int regType;
    const char *address;
    int count;  // bits for types 0..3, words for 4..7
    int reads = 0;
};

bool covers(const VarItem &item, const HostVariable &v) {
    if (tarvik::areaOf(item.regType) != tarvik::areaOf(v.regType)) return false;
    QString text = QString::fromLatin1(v.address);
    const int at = PLCAddressChangeIntef(unsigned(v.regType), &text);
    if (at < 0) return false;
    const bool bits = tarvik::isBitView(v.regType);
    const int first = bits ? at / 16 : at, last = bits ? (at + v.count - 1) / 16 : at + v.count - 1;
    return first < item.startAddress + item.count && item.startAddress <= last;
}
// guide: end

// Counts full passes over the cyclic blocks: one pass has ended when the
// first block finishes again with every block in between good.
struct Passes {
    VarItem first;
    bool haveFirst = false, clean = false;
    int done = 0;

    void finished(const ResultRecord &r) {
        const VarItem &i = r.currentItem;
        // Status 0 finishes nothing: the same request goes out again.
        if (r.sourceList != tarvik::SourceList::cyclic || i.status == tarvik::StatusCode::retrying) return;
        const bool good = i.status == tarvik::StatusCode::good;
        if (!haveFirst) {
            first = i;
            haveFirst = true;
            clean = good;
            return;
        }
        const bool isFirst = i.regType == first.regType && i.station == first.station &&
                             i.startAddress == first.startAddress && i.count == first.count;
        if (isFirst) {
            if (clean) ++done;
            clean = good;
        } else if (!good) {
            clean = false;
        }
    }
};

bool abandoned(int status) {
    return status != tarvik::StatusCode::retrying && status != tarvik::StatusCode::good &&
           status != tarvik::StatusCode::foreignGood;
}

// guide: account
// After each DataCom: the host's own accounts.
void account(const ResultRecord &r, Writes &writes, OnceReads &once, std::vector<HostVariable> &vars) {
    const int status = r.currentItem.status;
    if (r.sourceList == tarvik::SourceList::write) writes.finished(r.currentItem);
    if (r.sourceList == tarvik::SourceList::cyclic && status == tarvik::StatusCode::good)
        for (HostVariable &v : vars) v.reads += covers(r.currentItem, v);
    for (const auto &[id, result] : g_onceEnded) once.finished(id, result);
    g_onceEnded.clear();
    if (abandoned(status)) {
        writes.lost();
        once.lost();
    }
}
// guide: end

// The loop: ask, send, wait, hand back, pace. Returns the abandonments in a
// row when it gives up, else 0.
int communicate(int fd, const Options &o, Writes &writes, OnceReads &once, std::vector<HostVariable> &vars,
                Passes &passes) {
    int idle = 0, failures = 0;
    // guide: loop
    while (passes.done < o.passes && failures < 5) {
        RequestPacket *p = ComCommunication();
        if (!p) {
            // After five writes in a row the driver may hand out nothing
            // once although more wait; only a second null means idle.
            if (++idle > 1) std::this_thread::sleep_for(std::chrono::milliseconds(o.pollMs));
            continue;
        }
        idle = 0;
        QByteArray reply = exchange(fd, *p, o.timeoutMs);       // empty on time-out
        const ResultRecord r = *DataCom(&reply, reply.size());  // overwritten by the next call
        const int status = r.currentItem.status;
        account(r, writes, once, vars);
        failures = abandoned(status) ? failures + 1 : status == tarvik::StatusCode::retrying ? failures : 0;
        passes.finished(r);
        // The driver has no pacing: a real controller is polled, not flooded.
        if (r.sourceList == tarvik::SourceList::cyclic && status != tarvik::StatusCode::retrying)
            std::this_thread::sleep_for(std::chrono::milliseconds(o.pollMs));
    }
    // guide: end
    return failures;
}

Options parse(const QCoreApplication &app) {
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption host("host", "Controller address.", "ip", "127.0.0.1"),
        port("port", "Controller UDP port.", "port", "5000"), format("format", "Frame format, 0 or 1.", "n", "0"),
        passes("passes", "Full read passes before stopping.", "n", "3");
    parser.addOptions({host, port, format, passes});
    parser.process(app);
    Options o;
    o.host = parser.value(host);
    o.port = parser.value(port).toInt();
    o.format = parser.value(format).toInt();
    o.passes = parser.value(passes).toInt();
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const Options o = parse(app);
    const int fd = openSocket(o);
    if (fd < 0) {
        std::fprintf(stderr, "minimal-host: cannot reach %s:%d\n", qPrintable(o.host), o.port);
        return 2;
    }
    ComInfo info = configure(o.format);
    SetComInfo(&info);
    RegistCallBackFuncIntf(onceEnded, nullptr);
    // Two variables in one block: the block's label is the first one's.
    std::vector<HostVariable> vars{{"words", tarvik::RegType::word2, "0", 16}, {"setpoint", tarvik::RegType::word2, "10", 1}};
    std::vector<HostVarEntry> entries(vars.size());
    QList<HostVarEntry *> list;
    for (size_t i = 0; i < vars.size(); ++i) {
        entries[i].regType = uint8_t(vars[i].regType);
        entries[i].addressText = QString::fromLatin1(vars[i].address);
        entries[i].label = QString::fromLatin1(vars[i].name);
        entries[i].count = vars[i].count;
        list << &entries[i];
    }
    ReCreatReadVarList(&list);

    Writes writes;
    writes.write(tarvik::RegType::word2, "10", QByteArray::fromHex("2a00"), 1);
    OnceReads once;
    once.read(info, tarvik::RegType::word2, "20", 2);
    Passes passes;
    const int failures = communicate(fd, o, writes, once, vars, passes);
    close(fd);
    if (failures > 0) {
        std::fprintf(stderr, "minimal-host: the controller does not answer\n");
        return 1;
    }
    QString at = QStringLiteral("10");
    QByteArray value;
    GetRegisterData(nullptr, tarvik::RegType::word2, &at, 0, &value, 1);
    std::printf("word 10 = %d after %d passes; %s read %d and %s %d times; one-shot reads pending: %zu\n",
                uint8_t(value[0]) | uint8_t(value[1]) << 8, passes.done, vars[0].name, vars[0].reads, vars[1].name,
                vars[1].reads, once.pending.size());
    return 0;
}
