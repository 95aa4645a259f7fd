// SPDX-License-Identifier: Apache-2.0
#include "payloads.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

#include <mosquitto.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>

namespace tarvik::host::bridge {

namespace rt = tarvik::runtime;

namespace {

bool isBitVar(const rt::Variable &var) { return var.regType >= 0 && var.regType <= 3; }
bool formatted(const rt::Variable &var) { return !isBitVar(var) && !var.format.empty(); }

// A JSON value as the host's write text: strings as they are, arrays
// joined by commas, numbers as the payload wrote them (`numbers`, in
// document order), since the double Qt parsed them into cannot hold every
// 64-bit integer and its shortest text is "1e+06" for 1000000.
bool asText(const QJsonValue &v, std::deque<std::string> &numbers, QString *out) {
    if (v.isString()) return *out = v.toString(), true;
    if (v.isDouble() && !numbers.empty()) {
        *out = QString::fromStdString(rt::integerText(numbers.front()));
        numbers.pop_front();
        return true;
    }
    if (!v.isArray() || v.toArray().isEmpty()) return false;
    QStringList parts;
    for (const QJsonValue &e : v.toArray()) {
        if (e.isArray() || !asText(e, numbers, out)) return false;
        parts << *out;
    }
    return *out = parts.join(','), true;
}

// One unit from JSON as write text ("1", "0" for a bit, a number for a
// word), refused in the payload's own terms.
bool unitText(const rt::Variable &var, const QJsonValue &v, QString *out, QString *error) {
    if (isBitVar(var)) {
        if (v.isBool()) *out = v.toBool() ? "1" : "0";
        else if (v.isDouble() && (v.toDouble() == 0 || v.toDouble() == 1)) *out = v.toDouble() == 1 ? "1" : "0";
        else return *error = QStringLiteral("a bit takes true, false, 0 or 1"), false;
        return true;
    }
    double d = v.toDouble();
    bool isSigned = var.display == "signed";
    // The command line's range: a negative number on an unsigned word is
    // refused, not written as its 16-bit pattern.
    double lo = isSigned ? -32768 : 0, hi = isSigned ? 32767 : 65535;
    if (!v.isDouble() || d != std::floor(d) || d < lo || d > hi)
        return *error = QStringLiteral("a word takes an integer %1..%2").arg(lo).arg(hi) +
                        (v.isDouble() && d < 0 && !isSigned
                             ? QStringLiteral("; int16 takes negative numbers (:int16 after TYPE:ADDRESS:COUNT, or "
                                              "\"format\": \"int16\" in the configuration)")
                             : QString()),
               false;
    *out = QString::number(int(d));
    return true;
}

bool valueText(const rt::Variable &var, const QJsonValue &v, std::deque<std::string> numbers, SetRequest *out,
               QString *error) {
    const QString name = QString::fromStdString(var.name);
    if (formatted(var)) {
        if (asText(v, numbers, &out->text)) return true;
        return *error = QStringLiteral("%1 takes a number, a string or an array of them").arg(name), false;
    }
    if (v.isString()) return out->text = v.toString(), true;
    QJsonArray units = v.isArray() ? v.toArray() : QJsonArray{v};
    if (units.isEmpty() || units.size() > var.count)
        return *error = QStringLiteral("%1 takes 1..%2 values").arg(name).arg(var.count), false;
    QStringList parts;
    for (const QJsonValue &u : units) {
        QString t;
        if (!unitText(var, u, &t, error)) return false;
        parts << t;
    }
    out->text = parts.join(',');
    return true;
}

}  // namespace

QString isoTime(int64_t epochMs) { return QString::fromStdString(rt::isoTimestamp(epochMs)); }

bool topicLevelOk(const QString &level) {
    if (level.isEmpty() || level.contains('/') || level.contains('+') || level.contains('#')) return false;
    // The broker refuses a topic with a control character, and a NUL would
    // cut it short on the way into the client library.
    const QByteArray utf8 = level.toUtf8();
    return mosquitto_validate_utf8(utf8.constData(), utf8.size()) == MOSQ_ERR_SUCCESS;
}

bool prefixOk(const QString &prefix) {
    // Topics starting with $ are the broker's own ($SYS): it takes no
    // publish there, and + matches none of them.
    if (prefix.startsWith('$')) return false;
    for (const QString &level : prefix.split('/'))
        if (!topicLevelOk(level)) return false;
    return true;
}

QString varTopic(const QString &prefix, int station, const QString &name) {
    return prefix + '/' + QString::number(station) + '/' + name;
}

bool reservedTopicWord(const QString &name) {
    static const QStringList words{"set", "result", "link", "status", "metrics"};
    return words.contains(name);
}

bool topicPrefixesOverlap(const QString &a, const QString &b) {
    const QStringList x = a.split('/'), y = b.split('/');
    const int n = std::min(x.size(), y.size());
    return std::equal(x.begin(), x.begin() + n, y.begin());
}

bool parseSetTopic(const QString &prefix, const QString &topic, int *station, QString *name) {
    if (!topic.startsWith(prefix + '/')) return false;
    QStringList rest = topic.mid(prefix.size() + 1).split('/');
    if (rest.size() != 3 || rest[2] != QLatin1String("set")) return false;
    // An answer the client library would refuse would stay at the head of
    // the waiting results and hold up every one after it.
    if (topic.toUtf8().size() - 4 + 7 > 65535) return false;  // "/set" becomes "/result"
    bool ok = false;
    *station = rest[0].toInt(&ok);
    *name = rest[1];
    return ok && *station >= 0 && *station <= 255 && rest[0] == QString::number(*station);
}

VarSample sampleOf(const rt::Value &v) {
    VarSample s;
    s.quality = v.quality;
    if (v.timestampMs <= 0) return s;
    s.goodAtMs = v.timestampMs;
    s.raw = v.raw;
    s.json = v.json;
    return s;
}

bool scalarOf(const std::string &j, double *out) {
    if (j.empty() || j == "null" || j[0] == '"' || j[0] == '[') return false;
    char *end = nullptr;
    *out = std::strtod(j.c_str(), &end);
    return end && *end == '\0';
}

// Built as Qt writes a compact object (members in key order), without a
// QJsonObject and a parse of the value: this runs for every value sent.
QByteArray valuePayload(const VarSample &s) {
    const bool hasValue = s.goodAtMs > 0;
    QByteArray b;
    b.reserve(64 + int(s.json.size()) + 6 * int(s.raw.size()));
    b.append("{\"quality\":\"").append(rt::qualityName(s.quality)).append("\",\"raw\":[");
    for (size_t i = 0; hasValue && i < s.raw.size(); ++i) b.append(i ? "," : "").append(QByteArray::number(s.raw[i]));
    b.append("],\"ts\":");
    if (hasValue) b.append('"').append(rt::isoTimestamp(s.goodAtMs).c_str()).append('"');
    else b.append("null");
    return b.append(",\"value\":").append(hasValue ? s.json.c_str() : "null").append('}');
}

namespace {

// Qt's parser takes only objects and arrays at the top level; a bare
// value is read as the single element of an array around it.
bool oneJsonValue(const QByteArray &payload, QJsonValue *out) {
    QJsonParseError perr;
    QJsonDocument doc = QJsonDocument::fromJson("[" + payload + "]", &perr);
    if (doc.isNull() || doc.array().size() != 1) return false;
    *out = doc.array().at(0);
    return true;
}

}  // namespace

QJsonValue setRequestId(const QByteArray &payload) {
    QJsonValue v;
    if (payload.size() > 65536 || !oneJsonValue(payload, &v) || !v.isObject()) return QJsonValue(QJsonValue::Undefined);
    return v.toObject().value("id");
}

bool parseSetPayload(const rt::Variable &var, const QByteArray &payload, SetRequest *out, QString *error) {
    *out = SetRequest();
    if (payload.size() > 65536) return *error = QStringLiteral("payload longer than 64 KiB"), false;
    QJsonValue v;
    if (!oneJsonValue(payload, &v)) return *error = QStringLiteral("payload is not one JSON value"), false;
    const bool wrapped = v.isObject();
    if (wrapped) {
        QJsonObject o = v.toObject();
        for (const QString &k : o.keys())
            if (k != QLatin1String("value") && k != QLatin1String("id"))
                return *error = QStringLiteral("unknown field \"%1\"").arg(k), false;
        if (!o.contains("value")) return *error = QStringLiteral("no \"value\""), false;
        if (const std::string twice = rt::duplicateJsonKey(payload.toStdString()); !twice.empty())
            return *error = QStringLiteral("\"%1\" given twice").arg(QString::fromStdString(twice)), false;
        out->id = o.value("id");
        v = o.value("value");
    }
    const std::vector<std::string> numbers = rt::jsonNumberTexts(payload.toStdString(), wrapped ? "value" : "");
    return valueText(var, v, {numbers.begin(), numbers.end()}, out, error);
}

const char *writeOutcomeName(WriteOutcome o) {
    switch (o) {
    case WriteOutcome::written: return "written";
    case WriteOutcome::partlyWritten: return "partly written";
    case WriteOutcome::dropped: return "dropped";
    case WriteOutcome::refused: return "refused";
    case WriteOutcome::replaced: return "replaced";
    }
    return "refused";
}

QByteArray resultPayload(const WriteResult &r, int64_t nowMs) {
    QJsonObject o{{"outcome", writeOutcomeName(r.outcome)}, {"seq", double(r.seq)}, {"ts", isoTime(nowMs)}};
    if (!r.id.isUndefined()) o.insert("id", r.id);
    if (!r.reason.isEmpty()) o.insert("reason", r.reason);
    if (r.outcome != WriteOutcome::refused) {
        o.insert("written", r.unitsWritten);
        o.insert("of", r.units);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

const char *linkName(Link l) {
    switch (l) {
    case Link::online: return "online";
    case Link::offline: return "offline";
    case Link::reconnecting: return "reconnecting";
    }
    return "offline";
}

QByteArray linkPayload(Link state, int64_t sinceMs, const QString &cause) {
    QJsonObject o{{"state", linkName(state)}, {"since", isoTime(sinceMs)}};
    o.insert("cause", cause.isEmpty() ? QJsonValue() : QJsonValue(cause));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace tarvik::host::bridge
