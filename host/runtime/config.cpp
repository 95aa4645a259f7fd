// SPDX-License-Identifier: Apache-2.0
#include "config.h"

#include "files.h"
#include "json_scan.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <cmath>

namespace tarvik::host {

// Turns JSON text into a checked HostConfig, and a HostConfig into what the driver is given: the
// ComInfo words and the entries of the cyclic variable list. loadConfigFile does a bounded read
// and passes the text through parseConfig to parseConfigObject. Settings are parsed before
// variables, because the checks on a variable use maxAgeMs, multiStation and maxBlockWords. A
// Reader ties one JSON object to a field prefix and the shared error string, and the first failure
// ends the parse. The result is built in a local and copied out only on success, so a refused
// configuration leaves the caller's HostConfig as it was.
bool variableNameOk(const QString &name) {
    if (name.isEmpty() || name.contains('/') || name.contains('+') || name.contains('#')) return false;
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        // A valid pair is judged as one code point, and ++i steps over its low half; otherwise the
        // lone-surrogate test below would refuse every character above U+FFFF.
        if (c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            const uint code = QChar::surrogateToUcs4(c, name[++i]);
            // The last two code points of each plane are non-characters: 0x1FFFE and 0x1FFFF both
            // give 0xFFFE under this mask.
            if ((code & 0xFFFE) == 0xFFFE) return false;
            continue;
        }
        const ushort u = c.unicode();
        // Controls (NUL cuts a topic short), lone surrogates and the
        // non-characters: what a broker refuses and no terminal shows.
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || c.isSurrogate() || (u >= 0xFDD0 && u <= 0xFDEF) || u >= 0xFFFE)
            return false;
    }
    return true;
}

// Worded as the end of a sentence, since Reader::fail puts the field in front: "variables[0].name:
// cannot be a topic level ...".
const char *variableNameRule() {
    return "cannot be a topic level (empty, /, +, # or a control character); a name is one MQTT topic level, "
           "so every command takes the same names";
}

// An exact, case-sensitive scan; parsing refuses duplicate names, so the first match is the only
// one in a parsed configuration. The pointer refers into `variables` and lasts only until that
// list changes; null means no such name.
const VariableConfig *HostConfig::find(const QString &name) const {
    for (const auto &v : variables)
        if (v.name == name) return &v;
    return nullptr;
}

// These are the words parseVariable accepts for "display", so the two lists must change together.
// The return after the switch covers a value outside the enumerators.
const char *displayName(Display d) {
    switch (d) {
    case Display::dec: return "dec";
    case Display::signedDec: return "signed";
    case Display::hex: return "hex";
    case Display::bits: return "bits";
    }
    return "dec";
}

// Checks only the form of the text; withinRegisterSpace checks the range later. The digit limits
// keep firstUnit's conversions well inside 64 bits.
bool addressWellFormed(int regType, const QString &text) {
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{1,8}$"));
    static const QRegularExpression wordBit(QStringLiteral("^[0-9]{0,7}[0-9A-Fa-f]$"));
    static const QRegularExpression dec(QStringLiteral("^[0-9]{1,7}$"));
    switch (regType) {
    case 0: case 1: case 4: case 5: return hex.match(text).hasMatch();
    case 2: case 3: return wordBit.match(text).hasMatch();
    default: return dec.match(text).hasMatch();
    }
}

namespace {

// Field readers: each returns false with "name: reason" in *error.
struct Reader {
    const QJsonObject &obj;
    QString prefix;
    QString *error;

    bool fail(const QString &key, const QString &why) {
        *error = prefix + key + ": " + why;
        return false;
    }
    // An absent key succeeds and leaves *out alone, so the default already in the struct stands; a
    // required key needs its own contains() check. The range is tested on the double before the
    // cast, because converting an out-of-range double to int is undefined.
    bool integer(const QString &key, int lo, int hi, int *out) {
        if (!obj.contains(key)) return true;
        QJsonValue v = obj.value(key);
        double d = v.toDouble();
        if (!v.isDouble() || d != std::floor(d) || d < lo || d > hi)
            return fail(key, QStringLiteral("must be an integer %1..%2").arg(lo).arg(hi));
        *out = int(d);
        return true;
    }
    // The range test is a negated "inside" rather than "below or above", so a NaN, which fails
    // every comparison, is refused too.
    bool number(const QString &key, double lo, double hi, double *out) {
        if (!obj.contains(key)) return true;
        QJsonValue v = obj.value(key);
        if (!v.isDouble() || !(v.toDouble() >= lo && v.toDouble() <= hi))
            return fail(key, QStringLiteral("must be a number %1..%2").arg(lo).arg(hi));
        *out = v.toDouble();
        return true;
    }
    // An empty string is refused even for an optional key: leaving the key out is the way to get
    // the default.
    bool text(const QString &key, QString *out, bool required) {
        if (!obj.contains(key)) return required ? fail(key, QStringLiteral("missing")) : true;
        QJsonValue v = obj.value(key);
        if (!v.isString() || v.toString().isEmpty()) return fail(key, QStringLiteral("must be a non-empty string"));
        *out = v.toString();
        return true;
    }
    bool flag(const QString &key, bool *out) {
        if (!obj.contains(key)) return true;
        QJsonValue v = obj.value(key);
        if (v.isBool()) *out = v.toBool();
        else if (v.isDouble() && (v.toDouble() == 0 || v.toDouble() == 1)) *out = v.toDouble() == 1;
        else return fail(key, QStringLiteral("must be true, false, 0 or 1"));
        return true;
    }
    // The other readers treat an absent key as success, so without this check a misspelled key
    // would silently leave its default in force.
    bool onlyKnown(const QStringList &known) {
        for (const QString &k : obj.keys())
            if (!known.contains(k)) return fail(k, QStringLiteral("unknown field"));
        return true;
    }
};

// The first bit (bit views) or word of an address already found well formed.
long long firstUnit(int regType, const QString &text) {
    switch (regType) {
    case 0: case 1: case 4: case 5: return text.toLongLong(nullptr, 16);
    case 2: case 3:
        return text.left(text.size() - 1).toLongLong() * 16 + text.right(1).toLongLong(nullptr, 16);
    default: return text.toLongLong();
    }
}

// Nothing past the last word of an area: 65536 words, 16 bits each.
bool withinRegisterSpace(const VariableConfig &v, Reader &r) {
    // The end is exclusive, so it may equal the size of the area: a word view at 65535 passes with
    // count 1 (65536 <= 65536) and fails with count 2. The sum is done in long long, as an
    // eight-digit hexadecimal address alone can exceed an int.
    const long long units = tarvik::isBitView(v.regType) ? 65536LL * 16 : 65536LL, first = firstUnit(v.regType, v.address);
    if (first + v.count <= units) return true;
    const char *what = tarvik::isBitView(v.regType) ? "bit" : "word";
    return r.fail(QStringLiteral("address"), QStringLiteral("\"%1\" with count %2 ends past the last %3 of the area (%4)")
                                                 .arg(v.address).arg(v.count).arg(what).arg(units - 1));
}

// Needs the settings in cfg to be final. Type comes before address, count and display since it
// decides how each of them is read, and *out is written only after the last check.
bool parseVariable(const QJsonValue &value, int index, const HostConfig &cfg, VariableConfig *out, QString *error) {
    QString prefix = QStringLiteral("variables[%1].").arg(index);
    if (!value.isObject()) {
        *error = QStringLiteral("variables[%1]: must be an object").arg(index);
        return false;
    }
    QJsonObject o = value.toObject();
    Reader r{o, prefix, error};
    VariableConfig v;
    if (!r.onlyKnown({"name", "type", "address", "count", "station", "display", "format", "wordOrder", "byteOrder",
                      "scale", "offset", "unit", "writable", "deadband", "pollIntervalMs"}))
        return false;
    if (!r.text("name", &v.name, true)) return false;
    if (!variableNameOk(v.name)) return r.fail("name", QString::fromLatin1(variableNameRule()));
    // Reader::integer accepts an absent key, which would quietly make the variable type 6, so
    // presence is checked first.
    if (!o.contains("type")) return r.fail("type", QStringLiteral("missing"));
    if (!r.integer("type", 0, 7, &v.regType)) return false;
    if (!r.text("address", &v.address, true)) return false;
    if (!addressWellFormed(v.regType, v.address))
        return r.fail("address", QStringLiteral("\"%1\" is not an address of type %2").arg(v.address).arg(v.regType));
    if (!r.integer("count", 1, 4096, &v.count)) return false;
    // The lower bound of 0 means a file cannot spell out -1; that value remains only when the key
    // is absent, and stationOf then falls back to defaultStation.
    if (!r.integer("station", 0, 255, &v.station)) return false;
    if (!r.flag("writable", &v.writable)) return false;
    if (!r.integer("pollIntervalMs", 10, 86400000, &v.pollIntervalMs)) return false;
    // Read less often than the staleness bound, a good value would show
    // stale between its reads.
    if (v.pollIntervalMs >= cfg.maxAgeMs)
        return r.fail("pollIntervalMs", QStringLiteral("%1 is not below maxAgeMs (%2): the value would show stale "
                                                       "between reads; raise maxAgeMs").arg(v.pollIntervalMs).arg(cfg.maxAgeMs));
    if (o.contains("deadband")) {
        QJsonValue d = o.value("deadband");
        if (!d.isDouble() || d.toDouble() < 0) return r.fail("deadband", QStringLiteral("must be a number of 0 or more"));
        v.deadband = d.toDouble();
    }
    // stationOf ignores a variable's station unless multiStation is on, so the key would have no
    // effect; its mere presence is refused, whatever its value.
    if (o.contains("station") && !cfg.multiStation)
        return r.fail("station", QStringLiteral("only meaningful with multiStation"));
    v.display = tarvik::isBitView(v.regType) ? Display::bits : Display::dec;
    if (o.contains("display")) {
        // A value that is not a string converts to an empty one, matches none of the words and
        // ends in the same error.
        QString d = o.value("display").toString();
        if (d == "dec") v.display = Display::dec;
        else if (d == "signed") v.display = Display::signedDec;
        else if (d == "hex") v.display = Display::hex;
        else if (d == "bits") v.display = Display::bits;
        else return r.fail("display", QStringLiteral("must be dec, signed, hex or bits"));
        if (tarvik::isBitView(v.regType) && v.display != Display::bits)
            return r.fail("display", QStringLiteral("bit types show as bits"));
    }
    QString field, why;
    if (!readFormatFields(o, v.regType, cfg.maxBlockWords, &v.format, &v.count, &field, &why)) return r.fail(field, why);
    // After the format, which sets the count of a wide value.
    if (!withinRegisterSpace(v, r)) return false;
    *out = v;
    return true;
}

}  // namespace

namespace {

// Appends to c->variables in file order. `error` is passed on beside `r` because parseVariable
// makes its own Reader, whose prefix names the array element.
bool parseVariables(const QJsonObject &o, Reader &r, HostConfig *c, QString *error) {
    if (!o.contains("variables")) return r.fail("variables", QStringLiteral("missing"));
    if (!o.value("variables").isArray()) return r.fail("variables", QStringLiteral("must be an array"));
    QJsonArray vars = o.value("variables").toArray();
    if (vars.isEmpty()) return r.fail("variables", QStringLiteral("must list at least one variable"));
    QSet<QString> names;
    for (int i = 0; i < vars.size(); ++i) {
        VariableConfig v;
        if (!parseVariable(vars.at(i), i, *c, &v, error)) return false;
        if (names.contains(v.name)) {
            *error = QStringLiteral("variables[%1].name: \"%2\" is used twice").arg(i).arg(v.name);
            return false;
        }
        names.insert(v.name);
        c->variables.append(v);
    }
    return true;
}

// Writes straight into c, even when a later field fails; that is harmless because
// parseConfigObject discards its local copy on failure.
bool parseSettings(const QJsonObject &o, Reader &r, HostConfig &c) {
    if (!r.onlyKnown({"host", "transport", "port", "timeoutMs", "pollIntervalMs", "frameFormat", "maxBlockWords", "retryLimit",
                      "writeMode", "multiStation", "defaultStation", "configTag", "variables", "maxRate", "writeRequeues",
                      "maxAgeMs"}))
        return false;
    if (!r.text("host", &c.host, false)) return false;
    if (o.contains("transport")) {
        QString t = o.value("transport").toString();
        if (t == "tcp") c.transport = TransportKind::tcp;
        else if (t == "udp") c.transport = TransportKind::udp;
        else return r.fail("transport", QStringLiteral("must be \"tcp\" or \"udp\""));
    }
    if (!r.integer("port", 1, 65535, &c.port) || !r.integer("timeoutMs", 1, 60000, &c.timeoutMs) ||
        !r.integer("pollIntervalMs", 0, 3600000, &c.pollIntervalMs) || !r.number("maxRate", 0, 1e6, &c.maxRate) ||
        !r.integer("writeRequeues", 0, 100, &c.writeRequeues))
        return false;
    // The range above lets through rates between 0 and 0.001, which this refuses: 0.0005 a second
    // would mean a gap of 2000 s, against 1000 s at the slowest rate allowed.
    if (!HostConfig::rateAllowed(c.maxRate))
        return r.fail("maxRate", QStringLiteral("must be 0 (no cap) or a number 0.001..1000000"));
    if (o.contains("frameFormat")) {
        QJsonValue f = o.value("frameFormat");
        // QJsonValue equality compares type as well as value, so the string "0" and a lower-case
        // "a" are both refused.
        if (f == QJsonValue("A") || f == QJsonValue(0)) c.frameFormat = 0;
        else if (f == QJsonValue("B") || f == QJsonValue(1)) c.frameFormat = 1;
        else return r.fail("frameFormat", QStringLiteral("must be \"A\", \"B\", 0 or 1"));
    }
    // A read of n words brings a 30 + 2n byte reply; 4096 keeps that within
    // one UDP datagram with room to spare.
    if (!r.integer("maxBlockWords", 1, 4096, &c.maxBlockWords) || !r.integer("retryLimit", 0, 1000, &c.retryLimit) ||
        !r.integer("writeMode", 0, 2, &c.writeMode) || !r.flag("multiStation", &c.multiStation) ||
        !r.integer("defaultStation", 0, 255, &c.defaultStation) ||
        !r.integer("configTag", INT32_MIN, INT32_MAX, &c.configTag) || !r.integer("maxAgeMs", 1, 86400000, &c.maxAgeMs))
        return false;
    // Format A frames carry no station: every "station" would be the same
    // controller, and a write to one would change the others.
    if (c.multiStation && c.frameFormat == 0)
        return r.fail("multiStation", QStringLiteral("needs frameFormat B (format A carries no station)"));
    return true;
}

}  // namespace

bool parseConfig(const QByteArray &json, HostConfig *out, QString *error) {
    QJsonObject o;
    return parseJsonObject(json, &o, error, QStringLiteral("file: ")) && parseConfigObject(o, out, error);
}

// Starts from a default HostConfig, so nothing from an earlier *out survives a successful parse: a
// key left out returns to its default.
bool parseConfigObject(const QJsonObject &o, HostConfig *out, QString *error) {
    Reader r{o, QString(), error};
    HostConfig c;
    if (!parseSettings(o, r, c) || !parseVariables(o, r, &c, error)) return false;
    *out = c;
    return true;
}

bool loadConfigFile(const QString &path, HostConfig *out, QString *error) {
    QFile f;
    if (!openRegularFile(path, &f, error)) return false;
    // Read with a bound: a device or a runaway file is refused, not read
    // until memory runs out; 100,000 variables take about 5 MiB.
    constexpr qint64 kMaxConfigBytes = 16 << 20;
    // Asking for one byte more than the limit tells a file of exactly 16 MiB, which is accepted,
    // from a longer one.
    const QByteArray text = f.read(kMaxConfigBytes + 1);
    if (text.size() > kMaxConfigBytes) {
        *error = QStringLiteral("%1: larger than %2 MiB, not a configuration").arg(path).arg(kMaxConfigBytes >> 20);
        return false;
    }
    // The path goes in front of the parser's message, giving for example "plant.json:
    // variables[2].type: must be an integer 0..7".
    if (!parseConfig(text, out, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

// Clears every word first, so those not set here are 0 whatever the caller's record held.
void fillComInfo(const HostConfig &c, ComInfo *info) {
    for (int &w : info->word) w = 0;
    info->word[tarvik::ComInfoWord::maxBlockWords] = c.maxBlockWords;
    info->word[tarvik::ComInfoWord::defaultStation] = c.defaultStation;
    info->word[tarvik::ComInfoWord::retryLimit] = c.retryLimit;
    info->word[tarvik::ComInfoWord::multiStation] = c.multiStation ? 1 : 0;
    info->word[tarvik::ComInfoWord::frameFormat] = c.frameFormat;
    info->word[tarvik::ComInfoWord::configTag] = c.configTag;
    info->word[tarvik::ComInfoWord::writeMode] = c.writeMode;
    info->word[tarvik::ComInfoWord::notifyId] = 1;
}

// Variables with their own interval are skipped, so positions in this list need not match
// positions in c.variables, and the list can be empty.
QList<HostVarEntry *> makeVarEntries(const HostConfig &c) {
    QList<HostVarEntry *> list;
    for (const auto &v : c.variables) {
        if (v.pollIntervalMs > 0) continue;  // read on its own schedule
        auto *e = new HostVarEntry;
        // The casts lose nothing for a parsed configuration: types are 0..7, and stationOf gives a
        // value in 0..255, never the -1 that marks an unset station.
        e->regType = uint8_t(v.regType);
        e->station = uint8_t(c.stationOf(v));
        e->addressText = v.address;
        e->label = v.name;
        e->count = v.count;
        list.append(e);
    }
    return list;
}

}  // namespace tarvik::host
