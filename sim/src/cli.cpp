// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include "allow_list.h"
#include "tarvik/version.h"

#include <QCommandLineParser>

#include <algorithm>
#include <cmath>

namespace tarvik::sim {

namespace {

using Opt = QCommandLineOption;

// Turns the command line into a Command: the options are declared, Qt splits the arguments, and a
// Reader copies each option that is set into its field after a range check. Options left out keep
// the values the structs start with. A bad value does not stop the reading; the Reader keeps the
// first message and remembers the failure, which decides the result. The check of the port range
// comes after the single options, since it needs the port and the controller count already read.
void define(QCommandLineParser &p)
{
    p.setApplicationDescription(QStringLiteral(
        "Controller simulator: answers both request frame formats over TCP and UDP on one port.\n"
        "Listens on loopback by default; bound to a network address it answers anyone who can reach it "
        "unless --allow limits the senders."));
    // The defaults named in these texts are prose: no option gives the parser a default value, so
    // an absent one leaves its field as initialised in Options, Faults or Command. Change a
    // default in both places.
    p.addOptions({
        Opt("bind", "Address to listen on, IPv4 or IPv6 (default 127.0.0.1).", "ADDR"),
        Opt("port", "TCP and UDP port; 0 picks one free for both (default 0).", "N"),
        Opt("controllers", "Serve N controllers, each with its own registers, on ports PORT..PORT+N-1 "
                           "(with --port 0, each on a free port) (default 1).", "N"),
        Opt("format", "Frame formats accepted: auto, A or B (default auto).", "auto|A|B"),
        Opt("station", "Station served by format A requests, 0..255 (default 0).", "N"),
        Opt("stations", "Answer only these stations, e.g. 1,3,8-15 (default: every station); a request for "
                        "another gets no reply.", "LIST"),
        Opt("machine", "Registers that change by themselves."),
        Opt(QStringList{"v", "verbose"}, "Log connections, refusals and faults to stderr."),
        Opt("load", "Preload registers from a JSON scenario file.", "FILE"),
        Opt("dump", "Write the registers to FILE as a scenario on exit.", "FILE"),
        Opt("control", "Take commands on stdin (get, set, bits, setbits, load, faults, stats) and answer each "
                       "with a line on stdout; the end of stdin stops the simulator."),
        Opt("allow", "Answer only senders in this network; repeatable (default: everyone).", "ADDR/PREFIX"),
        Opt("max-connections", "Open TCP connections at most (default 256).", "N"),
        Opt("max-connections-per-peer", "Open TCP connections from one address at most "
                                        "(default a quarter of --max-connections).", "N"),
        Opt("idle-timeout", "Close a connection silent this long; 0: never (default 60).", "SECONDS"),
        Opt("request-timeout", "Close a connection whose request stays unfinished this long; 0: never (default 5).",
            "SECONDS"),
        Opt("drop", "Fault: share of requests left unanswered, 0..1.", "SHARE"),
        Opt("delay", "Fault: delay before every reply, 0..600000.", "MS"),
        Opt("truncate", "Fault: share of replies cut short.", "SHARE"),
        Opt("garbage", "Fault: share of replies replaced by random bytes of the same length.", "SHARE"),
        Opt("wrong-length", "Fault: share of replies one byte too long.", "SHARE"),
        Opt("close-every", "Fault: close a TCP connection at every Nth request on it.", "N"),
        Opt("duplicate", "Fault: share of replies sent twice.", "SHARE"),
        Opt("duplicate-delay", "Fault: the copy of a reply sent twice follows it this long after, 0..60000 "
                               "(fractions too; default 0: at once).", "MS"),
        Opt("seed", "Seed of the fault generator, for repeatable runs (default 1).", "N"),
        Opt("version", "Print the version and exit."),
        Opt(QStringList{"h", "help"}, "This text."),
    });
}

// Reads the options that are set; each check names the option it refused.
class Reader {
public:
    // Holds the parser by reference and the error string by pointer, so both must outlive the
    // Reader. With a null error the message is lost but ok() still turns false.
    Reader(const QCommandLineParser &p, QString *error) : p_(p), error_(error) {}
    bool ok() const { return ok_; }

    // An unset or refused option leaves `out` alone. The range must fit T, because the value is
    // cast right after the check: the port allows 0..65535 for its uint16_t. Only decimal is read,
    // so 0x10 is refused.
    template <typename T> void whole(const char *name, long long min, long long max, T &out)
    {
        if (!p_.isSet(name)) return;
        bool good = false;
        const long long v = p_.value(name).toLongLong(&good);
        if (good && v >= min && v <= max) out = static_cast<T>(v);
        else fail(name, QStringLiteral("a whole number %1..%2").arg(min).arg(max));
    }
    void share(const char *name, double &out) { number(name, 0, 1, out); }
    // A time given in milliseconds, fractions allowed, kept in microseconds.
    void microseconds(const char *name, double maxMs, int &outUs)
    {
        // Starting from the current value lets an unset option convert back to what it was. With
        // --duplicate-delay 0.25 the result is 250.
        double ms = outUs / 1000.0;
        number(name, 0, maxMs, ms);
        outUs = static_cast<int>(std::lround(ms * 1000));
    }
    void seconds(const char *name, int &outMs)
    {
        // As in microseconds, the present value goes out and back when the option is unset. 2.5
        // becomes 2500 ms, while 0.0001 would round to 0 and is lifted to 1.
        double s = outMs / 1000.0;
        number(name, 0, 86400, s);
        // 0 means "never": a positive time-out stays at least 1 ms.
        outMs = s > 0 ? std::max(1, static_cast<int>(std::lround(s * 1000))) : 0;
    }
    // `expected` finishes a sentence, so word it to follow "is not": --port 70000 gives "--port:
    // 70000 is not a whole number 0..65535".
    void fail(const char *name, const QString &expected)
    {
        refuse(QStringLiteral("--%1: %2 is not %3").arg(name, p_.value(name), expected));
    }
    void refuse(const QString &message)  // the first refusal is the one reported
    {
        if (ok_ && error_) *error_ = message;
        ok_ = false;
    }

private:
    void number(const char *name, double min, double max, double &out)
    {
        if (!p_.isSet(name)) return;
        bool good = false;
        const double v = p_.value(name).toDouble(&good);
        // NaN parses as a double but fails both comparisons, so it is refused like a value outside
        // the range.
        if (good && v >= min && v <= max) out = v;
        else fail(name, QStringLiteral("a number %1..%2").arg(min).arg(max));
    }
    const QCommandLineParser &p_;
    QString *error_;
    bool ok_ = true;
};

// "1,3,8-15": each station once, in order.
bool parseStations(const QString &text, std::vector<int> *out)
{
    // Marking stations in a table merges overlaps and sorts them: "3,1-3" gives 1, 2, 3.
    std::vector<bool> seen(256, false);
    for (const QString &part : text.split(',')) {
        const QStringList ends = part.trimmed().split('-');
        bool ok1 = false, ok2 = false;
        // A single number is a range of one: "3" has one end, so last equals first, while "8-15"
        // has two.
        const int first = ends.value(0).toInt(&ok1), last = ends.size() == 2 ? ends[1].toInt(&ok2) : first;
        // These bounds keep the indexing below inside `seen`. An empty part, as in "1,,3", is not
        // a number and fails, so an accepted list names at least one station; an empty result
        // would mean every station.
        if (ends.size() > 2 || !ok1 || (ends.size() == 2 && !ok2) || first < 0 || last > 255 || first > last)
            return false;
        for (int s = first; s <= last; ++s) seen[size_t(s)] = true;
    }
    // `out` is touched only after the whole text has passed, so a refused list leaves it
    // unchanged.
    out->clear();
    for (int s = 0; s < 256; ++s)
        if (seen[size_t(s)]) out->push_back(s);
    return true;
}

// Problems go to the Reader instead of a return value, so the caller has to ask r.ok() at the end.
void readServing(const QCommandLineParser &p, Reader &r, Options &o)
{
    if (p.isSet("bind")) o.bindAddress = p.value("bind").toStdString();
    // An empty address would listen on every interface: say so, do not guess.
    if (o.bindAddress.empty()) r.refuse("--bind: empty address (0.0.0.0 or :: listens on every interface)");
    r.whole("port", 0, 65535, o.port);
    r.whole("station", 0, 255, o.formatAStation);
    if (p.isSet("stations") && !parseStations(p.value("stations"), &o.stations))
        r.fail("stations", "a list of stations 0..255 such as 1,3,8-15");
    if (p.isSet("format")) {
        const QString f = p.value("format").toLower();
        if (f == "auto") o.format = Format::automatic;
        else if (f == "a") o.format = Format::A;
        else if (f == "b") o.format = Format::B;
        else r.fail("format", "auto, A or B");
    }
    o.machineMode = p.isSet("machine");
    o.verbose = p.isSet("verbose");
    r.whole("max-connections", 1, 1000000, o.maxConnections);
    // The lowest value is 1: the 0 that stands for a quarter of the maximum is reached only by
    // leaving the option out.
    r.whole("max-connections-per-peer", 1, 1000000, o.maxPerPeer);
    r.seconds("idle-timeout", o.idleTimeoutMs);
    r.seconds("request-timeout", o.requestTimeoutMs);
    for (const QString &net : p.values("allow")) {
        // A throwaway list checks the syntax, so a bad network is reported here under its option;
        // Options carries the text, not the parsed form.
        AllowList check;
        std::string why;
        if (!check.add(net.toStdString(), &why)) r.fail("allow", QString::fromStdString(why).prepend("ADDR/PREFIX: "));
        o.allow.push_back(net.toStdString());
    }
}

// The ranges equal those that setFault in control.cpp applies at run time. Change both together,
// or a setting accepted in one place is refused in the other.
void readFaults(Reader &r, Faults &f)
{
    r.share("drop", f.dropShare);
    r.share("truncate", f.truncateShare);
    r.share("garbage", f.garbageShare);
    r.share("wrong-length", f.wrongLengthShare);
    r.whole("delay", 0, 600000, f.delayMs);
    r.whole("close-every", 0, 1 << 30, f.closeEvery);
    r.share("duplicate", f.duplicateShare);
    r.microseconds("duplicate-delay", 60000, f.duplicateDelayUs);
    r.whole("seed", 0, 0xFFFFFFFFLL, f.seed);
}

}  // namespace

// `command` may be partly filled when this returns false, so use its fields only after true.
bool parseCommandLine(const QStringList &arguments, Command &command, QString *error)
{
    QCommandLineParser p;
    // Makes -port mean --port; Qt's default mode would read it as the bundled short options p, o,
    // r and t.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    define(p);
    if (!p.parse(arguments)) {
        if (error) *error = p.errorText();
        return false;
    }
    if (!p.positionalArguments().isEmpty()) {
        if (error) *error = QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments().first());
        return false;
    }
    // Has to follow define, because the text is built from the declared options.
    command.helpText = p.helpText();
    // Help wins when both are given.
    if (p.isSet("help")) command.action = Command::Action::help;
    else if (p.isSet("version")) command.action = Command::Action::version;
    Reader r(p, error);
    readServing(p, r, command.options);
    readFaults(r, command.options.faults);
    r.whole("controllers", 1, Command::kMaxControllers, command.controllers);
    const int port = command.options.port;
    // The last port is port + controllers - 1: port 65530 with 6 controllers ends at 65535 and
    // passes, with 7 it is refused. Port 0 skips the check, since each controller then takes a
    // free port.
    if (port > 0 && port + command.controllers - 1 > 65535)
        r.refuse(QStringLiteral("--controllers: ports %1..%2 go past 65535").arg(port).arg(port + command.controllers - 1));
    // One file for many register sets would keep only one of them.
    if (command.controllers > 1 && p.isSet("dump")) r.refuse("--dump: serves one controller only, not --controllers");
    if (command.controllers > 1 && p.isSet("control"))
        r.refuse("--control: serves one controller only, not --controllers");
    // An absent option yields an empty string, which Command takes as none; the loop below
    // separates that from an option given with an empty value.
    command.loadFile = p.value("load");
    command.dumpFile = p.value("dump");
    command.control = p.isSet("control");
    // Set but empty (an unset shell variable) would silently stage or keep nothing.
    for (const char *file : {"load", "dump"})
        if (p.isSet(file) && p.value(file).isEmpty()) r.refuse(QStringLiteral("--%1: empty file name").arg(file));
    return r.ok();
}

}  // namespace tarvik::sim
