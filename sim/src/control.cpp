// SPDX-License-Identifier: Apache-2.0
#include "control.h"

#include "scenario.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace tarvik::sim {

namespace {

// Answers one text command with one line: the first word picks a handler, which parses its
// arguments from the rest and reads or changes the simulator's registers, faults or counters. The
// parsing helpers throw Refused as soon as an argument is wrong, and handle turns that into an
// "error" reply, so handlers only build the "ok" case. Commands that set words, bits or faults
// check all their arguments before the first change, so a refusal there leaves everything as it
// was.
constexpr int kBitsPerArea = kAreaWords * 16;

// Carries the reason for an "error" reply. Code that can throw it has to run inside the try block
// of handle.
struct Refused {
    std::string why;
};

long long whole(const std::string &text, long long min, long long max, const char *what)
{
    char *end = nullptr;
    errno = 0;
    // The prefix is cut off before strtoll, so "0x1F" is read as "1F" in base 16 and gives 31. A
    // leading zero does not mean octal: "010" is 10.
    const int base = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 16 : 10;
    const long long v = std::strtoll(text.c_str() + (base == 16 ? 2 : 0), &end, base);
    // strtoll clamps a number too large for it and reports that only through errno, which is why
    // errno is cleared first.
    if (text.empty() || errno != 0 || *end != '\0' || v < min || v > max)
        throw Refused{std::string(what) + ": '" + text + "' is not a whole number " + std::to_string(min) + ".." +
                      std::to_string(max)};
    return v;
}

double share(const std::string &text, const char *what)
{
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as a negated range so that "nan", which strtod accepts, is refused: comparisons with
    // NaN are false.
    if (text.empty() || *end != '\0' || !(v >= 0 && v <= 1))
        throw Refused{std::string(what) + ": '" + text + "' is not a number 0..1"};
    return v;
}

// Milliseconds with fractions, 0..max, as whole microseconds.
int milliseconds(const std::string &text, double max, const char *what)
{
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= 0 && v <= max))
        throw Refused{std::string(what) + ": '" + text + "' is not a number of milliseconds 0.." +
                      std::to_string(int(max))};
    // 1.5 becomes 1500. A larger `max` must still fit an int after the multiplication; the 60000
    // used here gives 60000000.
    return static_cast<int>(std::lround(v * 1000));
}

std::string next(std::istringstream &in, const char *what)
{
    std::string word;
    if (!(in >> word)) throw Refused{std::string("missing ") + what};
    return word;
}

// Station, area and a first word or bit: the start of every register command.
struct Where {
    int station, area, start;
};

// `units` is the size of the area in what the command counts, words or bits, and bounds the start
// to 0..units-1. The stream is left at the first argument after the start.
Where where(std::istringstream &in, int units)
{
    Where w{};
    w.station = static_cast<int>(whole(next(in, "station"), 0, kStations - 1, "station"));
    w.area = static_cast<int>(whole(next(in, "area"), 0, kAreas - 1, "area"));
    w.start = static_cast<int>(whole(next(in, "start"), 0, units - 1, "start"));
    return w;
}

std::string getWords(std::istringstream &in, const RegisterStore &store)
{
    const Where w = where(in, kAreaWords);
    // The limit depends on the start: from word 65530 at most 6 words remain. It also bounds the
    // buffer allocated next.
    const int count = static_cast<int>(whole(next(in, "count"), 1, kAreaWords - w.start, "count"));
    std::vector<uint16_t> words(static_cast<size_t>(count));
    store.readWords(w.station, w.area, w.start, count, words.data());
    std::string out = "ok";
    for (uint16_t v : words) out += ' ' + std::to_string(v);
    return out;
}

std::string setWords(std::istringstream &in, RegisterStore &store)
{
    const Where w = where(in, kAreaWords);
    std::vector<uint16_t> words;
    // Accepts signed and unsigned spellings of a 16-bit word: -1 and 65535 store the same value.
    for (std::string word; in >> word;) words.push_back(static_cast<uint16_t>(whole(word, -32768, 65535, "word")));
    if (words.empty()) throw Refused{"missing word"};
    if (words.size() > size_t(kAreaWords - w.start)) throw Refused{"words run past word 65535"};
    store.writeWords(w.station, w.area, w.start, words.data(), static_cast<int>(words.size()));
    return "ok";
}

std::string getBits(std::istringstream &in, const RegisterStore &store)
{
    const Where w = where(in, kBitsPerArea);
    // A reply carries one character per bit, so the count is capped at 65536 although an area has
    // 1048576 bits. Bit 20 of an area is bit 4 of word 1.
    const int count = static_cast<int>(whole(next(in, "count"), 1, 65536, "count"));
    if (count > kBitsPerArea - w.start) throw Refused{"bits run past the end of the area"};
    std::string out = "ok ";
    for (int i = 0; i < count; ++i) out += store.bit(w.station, w.area, w.start + i) ? '1' : '0';
    return out;
}

std::string setBits(std::istringstream &in, RegisterStore &store)
{
    const Where w = where(in, kBitsPerArea);
    const std::string bits = next(in, "bits");
    if (bits.find_first_not_of("01") != std::string::npos) throw Refused{"bits: only 0 and 1"};
    if (bits.size() > size_t(kBitsPerArea - w.start)) throw Refused{"bits run past the end of the area"};
    std::vector<uint8_t> values(bits.begin(), bits.end());
    // Turns the characters into the numbers 1 and 0. writeBits sets a bit only for the value 1, so
    // the raw character codes would clear them all.
    for (uint8_t &v : values) v = v == '1';
    store.writeBits(w.station, w.area, w.start, values.data(), static_cast<int>(values.size()));
    return "ok";
}

std::string load(const std::string &json, RegisterStore &store)
{
    QString why;
    if (!loadScenario(QByteArray::fromStdString(json), store, &why)) throw Refused{why.toStdString()};
    return "ok";
}

std::string describe(const Faults &f)
{
    std::ostringstream out;
    // Uses the names setFault accepts, and the same units: 1500 microseconds are shown as 1.5.
    out << "ok drop=" << f.dropShare << " delay=" << f.delayMs << " truncate=" << f.truncateShare
        << " garbage=" << f.garbageShare << " wrong-length=" << f.wrongLengthShare << " close-every=" << f.closeEvery
        << " duplicate=" << f.duplicateShare << " duplicate-delay=" << f.duplicateDelayUs / 1000.0 << " seed=" << f.seed;
    return out.str();
}

// Changes `f` directly and throws on a bad name or value, so pass a copy when earlier changes must
// not survive a later refusal.
void setFault(Faults &f, const std::string &name, const std::string &v)
{
    if (name == "drop") f.dropShare = share(v, "drop");
    else if (name == "truncate") f.truncateShare = share(v, "truncate");
    else if (name == "garbage") f.garbageShare = share(v, "garbage");
    else if (name == "wrong-length") f.wrongLengthShare = share(v, "wrong-length");
    else if (name == "delay") f.delayMs = static_cast<int>(whole(v, 0, 600000, "delay"));
    else if (name == "close-every") f.closeEvery = static_cast<int>(whole(v, 0, 1 << 30, "close-every"));
    else if (name == "duplicate") f.duplicateShare = share(v, "duplicate");
    else if (name == "duplicate-delay") f.duplicateDelayUs = milliseconds(v, 60000, "duplicate-delay");
    else if (name == "seed") f.seed = static_cast<uint32_t>(whole(v, 0, 0xFFFFFFFFLL, "seed"));
    else throw Refused{"unknown fault '" + name + "'"};
}

std::string stats(const Stats &s)
{
    std::ostringstream out;
    out << "ok requests=" << s.requests << " replies=" << s.replies << " refused=" << s.refused
        << " dropped=" << s.dropped << " faulted=" << s.faulted << " connections=" << s.connections
        << " open=" << s.open;
    return out.str();
}

}  // namespace

// Faults not named keep their present setting, and with no arguments the reply simply lists them.
// The copy in faults_ is the base for the next command, so it is updated together with the
// simulator.
std::string Control::faults(const std::string &args)
{
    std::istringstream in(args);
    Faults f = faults_;  // all switches or none
    for (std::string pair; in >> pair;) {
        // Splits at the first '=': "drop=0.2" gives the name "drop" and the value "0.2".
        const size_t eq = pair.find('=');
        if (eq == std::string::npos) throw Refused{"'" + pair + "' is not NAME=VALUE"};
        setFault(f, pair.substr(0, eq), pair.substr(eq + 1));
    }
    faults_ = f;
    simulator_.setFaults(f);
    return describe(f);
}

std::string Control::handle(const std::string &line)
{
    const size_t gap = line.find(' ');
    // The test for npos matters: npos + 1 wraps to 0, and a command without arguments would get
    // its own verb as the rest.
    const std::string verb = line.substr(0, gap), rest = gap == std::string::npos ? "" : line.substr(gap + 1);
    std::istringstream in(rest);
    RegisterStore &store = simulator_.registers();
    try {
        if (verb == "get") return getWords(in, store);
        if (verb == "set") return setWords(in, store);
        if (verb == "bits") return getBits(in, store);
        if (verb == "setbits") return setBits(in, store);
        // Gets the raw text instead of the stream, because JSON may contain spaces that word-wise
        // reading would split.
        if (verb == "load") return load(rest, store);
        if (verb == "faults") return faults(rest);
        if (verb == "stats") return stats(simulator_.stats());
        throw Refused{verb.empty() ? "empty command" : "unknown command '" + verb + "'"};
    } catch (Refused &r) {
        for (char &c : r.why)
            if (c == '\n' || c == '\r') c = ' ';  // one reply, one line
        return "error " + r.why;
    }
}

}  // namespace tarvik::sim
