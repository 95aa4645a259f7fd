// SPDX-License-Identifier: Apache-2.0
#include "config.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <cmath>

namespace tarvik::host {

const VariableConfig *HostConfig::find(const QString &name) const {
    for (const auto &v : variables)
        if (v.name == name) return &v;
    return nullptr;
}

const char *displayName(Display d) {
    switch (d) {
    case Display::dec: return "dec";
    case Display::signedDec: return "signed";
    case Display::hex: return "hex";
    case Display::bits: return "bits";
    }
    return "dec";
}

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
    bool integer(const QString &key, int lo, int hi, int *out) {
        if (!obj.contains(key)) return true;
        QJsonValue v = obj.value(key);
        double d = v.toDouble();
        if (!v.isDouble() || d != std::floor(d) || d < lo || d > hi)
            return fail(key, QStringLiteral("must be an integer %1..%2").arg(lo).arg(hi));
        *out = int(d);
        return true;
    }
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
    bool onlyKnown(const QStringList &known) {
        for (const QString &k : obj.keys())
            if (!known.contains(k)) return fail(k, QStringLiteral("unknown field"));
        return true;
    }
};

bool parseVariable(const QJsonValue &value, int index, const HostConfig &cfg, VariableConfig *out, QString *error) {
    QString prefix = QStringLiteral("variables[%1].").arg(index);
    if (!value.isObject()) {
        *error = QStringLiteral("variables[%1]: must be an object").arg(index);
        return false;
    }
    QJsonObject o = value.toObject();
    Reader r{o, prefix, error};
    VariableConfig v;
    if (!r.onlyKnown({"name", "type", "address", "count", "station", "display"})) return false;
    if (!r.text("name", &v.name, true)) return false;
    if (!o.contains("type")) return r.fail("type", QStringLiteral("missing"));
    if (!r.integer("type", 0, 7, &v.regType)) return false;
    if (!r.text("address", &v.address, true)) return false;
    if (!addressWellFormed(v.regType, v.address))
        return r.fail("address", QStringLiteral("\"%1\" is not an address of type %2").arg(v.address).arg(v.regType));
    if (!r.integer("count", 1, 4096, &v.count)) return false;
    if (!r.integer("station", 0, 255, &v.station)) return false;
    if (o.contains("station") && !cfg.multiStation)
        return r.fail("station", QStringLiteral("only meaningful with multiStation"));
    v.display = tarvik::isBitView(v.regType) ? Display::bits : Display::dec;
    if (o.contains("display")) {
        QString d = o.value("display").toString();
        if (d == "dec") v.display = Display::dec;
        else if (d == "signed") v.display = Display::signedDec;
        else if (d == "hex") v.display = Display::hex;
        else if (d == "bits") v.display = Display::bits;
        else return r.fail("display", QStringLiteral("must be dec, signed, hex or bits"));
        if (tarvik::isBitView(v.regType) && v.display != Display::bits)
            return r.fail("display", QStringLiteral("bit types show as bits"));
    }
    *out = v;
    return true;
}

}  // namespace

bool parseConfig(const QByteArray &json, HostConfig *out, QString *error) {
    QJsonParseError perr;
    QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
    if (doc.isNull()) {
        *error = QStringLiteral("file: not JSON (%1 at offset %2)").arg(perr.errorString()).arg(perr.offset);
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("file: top level must be an object");
        return false;
    }
    QJsonObject o = doc.object();
    Reader r{o, QString(), error};
    HostConfig c;
    if (!r.onlyKnown({"host", "transport", "port", "timeoutMs", "pollIntervalMs", "frameFormat", "maxBlockWords", "retryLimit",
                      "writeMode", "multiStation", "defaultStation", "configTag", "variables"}))
        return false;
    if (!r.text("host", &c.host, false)) return false;
    if (o.contains("transport")) {
        QString t = o.value("transport").toString();
        if (t == "tcp") c.transport = TransportKind::tcp;
        else if (t == "udp") c.transport = TransportKind::udp;
        else return r.fail("transport", QStringLiteral("must be \"tcp\" or \"udp\""));
    }
    if (!r.integer("port", 1, 65535, &c.port)) return false;
    if (!r.integer("timeoutMs", 1, 60000, &c.timeoutMs)) return false;
    if (!r.integer("pollIntervalMs", 0, 60000, &c.pollIntervalMs)) return false;
    if (o.contains("frameFormat")) {
        QJsonValue f = o.value("frameFormat");
        if (f == QJsonValue("A") || f == QJsonValue(0)) c.frameFormat = 0;
        else if (f == QJsonValue("B") || f == QJsonValue(1)) c.frameFormat = 1;
        else return r.fail("frameFormat", QStringLiteral("must be \"A\", \"B\", 0 or 1"));
    }
    // A read of n words brings a 30 + 2n byte reply; 4096 keeps that within
    // one UDP datagram with room to spare.
    if (!r.integer("maxBlockWords", 1, 4096, &c.maxBlockWords)) return false;
    if (!r.integer("retryLimit", 0, 1000, &c.retryLimit)) return false;
    if (!r.integer("writeMode", 0, 2, &c.writeMode)) return false;
    if (!r.flag("multiStation", &c.multiStation)) return false;
    if (!r.integer("defaultStation", 0, 255, &c.defaultStation)) return false;
    if (!r.integer("configTag", INT32_MIN, INT32_MAX, &c.configTag)) return false;
    if (!o.contains("variables")) return r.fail("variables", QStringLiteral("missing"));
    if (!o.value("variables").isArray()) return r.fail("variables", QStringLiteral("must be an array"));
    QJsonArray vars = o.value("variables").toArray();
    if (vars.isEmpty()) return r.fail("variables", QStringLiteral("must list at least one variable"));
    QSet<QString> names;
    for (int i = 0; i < vars.size(); ++i) {
        VariableConfig v;
        if (!parseVariable(vars.at(i), i, c, &v, error)) return false;
        if (names.contains(v.name)) {
            *error = QStringLiteral("variables[%1].name: \"%2\" is used twice").arg(i).arg(v.name);
            return false;
        }
        names.insert(v.name);
        c.variables.append(v);
    }
    *out = c;
    return true;
}

bool loadConfigFile(const QString &path, HostConfig *out, QString *error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return false;
    }
    if (!parseConfig(f.readAll(), out, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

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

QList<HostVarEntry *> makeVarEntries(const HostConfig &c) {
    QList<HostVarEntry *> list;
    for (const auto &v : c.variables) {
        auto *e = new HostVarEntry;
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
