// SPDX-License-Identifier: Apache-2.0
#include "payloads.h"

#include "formats.h"
#include "json_scan.h"
#include "values.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>
#include <QtCore/QStringList>

#include <mosquitto.h>

#include <algorithm>
#include <cmath>

namespace tarvik::host::bridge {

namespace {

bool isBitVar(const VariableConfig &var) { return tarvik::isBitView(var.regType); }
bool formatted(const VariableConfig &var) { return !isBitVar(var) && var.format.type != DataFormat::none; }

// A JSON value as the host's write text: strings as they are, arrays
// joined by commas, numbers as the payload wrote them (`numbers`, in
// document order), since the double Qt parsed them into cannot hold every
// 64-bit integer and its shortest text is "1e+06" for 1000000.
bool asText(const QJsonValue &v, QStringList &numbers, QString *out) {
    if (v.isString()) return *out = v.toString(), true;
    if (v.isDouble() && !numbers.isEmpty()) return *out = integerText(numbers.takeFirst()), true;
    if (!v.isArray() || v.toArray().isEmpty()) return false;
    QStringList parts;
    for (const QJsonValue &e : v.toArray()) {
        if (e.isArray() || !asText(e, numbers, out)) return false;
        parts << *out;
    }
    return *out = parts.join(','), true;
}

int wordAt(const QByteArray &b, int i) { return uint8_t(b[2 * i]) | (uint8_t(b[2 * i + 1]) << 8); }

QJsonValue unitValue(const VariableConfig &var, const QByteArray &bytes, int i) {
    if (isBitVar(var)) return QJsonValue(bytes[i] == 1);
    int w = wordAt(bytes, i);
    return QJsonValue(var.display == Display::signedDec ? int(int16_t(w)) : w);
}

int unitsIn(const VariableConfig &var, const QByteArray &bytes) {
    return std::min(var.count, isBitVar(var) ? int(bytes.size()) : int(bytes.size() / 2));
}

// One unit from JSON into the driver layout.
bool appendUnit(const VariableConfig &var, const QJsonValue &v, QByteArray *out, QString *error) {
    if (isBitVar(var)) {
        if (v.isBool()) out->append(char(v.toBool() ? 1 : 0));
        else if (v.isDouble() && (v.toDouble() == 0 || v.toDouble() == 1)) out->append(char(v.toDouble() == 1));
        else return *error = QStringLiteral("a bit takes true, false, 0 or 1"), false;
        return true;
    }
    double d = v.toDouble();
    bool isSigned = var.display == Display::signedDec;
    // The command line's range: a negative number on an unsigned word is
    // refused, not written as its 16-bit pattern.
    double lo = isSigned ? -32768 : 0, hi = isSigned ? 32767 : 65535;
    if (!v.isDouble() || d != std::floor(d) || d < lo || d > hi)
        return *error = QStringLiteral("a word takes an integer %1..%2").arg(lo).arg(hi) +
                        (v.isDouble() && d < 0 && !isSigned ? signedHint("int16") : QString()),
               false;
    int w = int(d) & 0xFFFF;
    out->append(char(w & 0xFF)).append(char(w >> 8));
    return true;
}

bool valueToBytes(const VariableConfig &var, const QJsonValue &v, QStringList numbers, SetRequest *out,
                  QString *error) {
    QString text;
    if (formatted(var) && !asText(v, numbers, &text))
        return *error = QStringLiteral("%1 takes a number, a string or an array of them").arg(var.name), false;
    if (formatted(var) || v.isString())
        return parseValue(var, formatted(var) ? text : v.toString(), &out->bytes, &out->count, error);
    QJsonArray units = v.isArray() ? v.toArray() : QJsonArray{v};
    if (units.isEmpty() || units.size() > var.count) {
        *error = QStringLiteral("%1 takes 1..%2 values").arg(var.name).arg(var.count);
        return false;
    }
    for (const QJsonValue &u : units)
        if (!appendUnit(var, u, &out->bytes, error)) return false;
    out->count = units.size();
    return true;
}

}  // namespace

QString isoTime(int64_t epochMs) {
    return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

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

QJsonValue payloadValue(const VariableConfig &var, const QByteArray &bytes) {
    if (formatted(var)) return formatJson(var.format, wordsOf(bytes).mid(0, var.count));
    int n = unitsIn(var, bytes);
    if (n == 0) return QJsonValue(QJsonValue::Null);
    if (var.count == 1) return unitValue(var, bytes, 0);
    QJsonArray a;
    for (int i = 0; i < n; ++i) a.append(unitValue(var, bytes, i));
    return a;
}

bool scalarOf(const VariableConfig &var, const QByteArray &bytes, double *out) {
    QJsonValue v = payloadValue(var, bytes);
    if (!v.isDouble()) return false;
    *out = v.toDouble();
    return true;
}

QByteArray valuePayload(const VariableConfig &var, const VarSample &s) {
    bool hasValue = s.goodAtMs > 0;
    QJsonArray raw;
    int n = hasValue ? unitsIn(var, s.bytes) : 0;
    for (int i = 0; i < n; ++i) raw.append(isBitVar(var) ? int(s.bytes[i] == 1) : wordAt(s.bytes, i));
    QJsonObject o{{"value", hasValue ? payloadValue(var, s.bytes) : QJsonValue()},
                  {"raw", raw},
                  {"quality", s.quality},
                  {"ts", hasValue ? QJsonValue(isoTime(s.goodAtMs)) : QJsonValue()}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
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

bool parseSetPayload(const VariableConfig &var, const QByteArray &payload, SetRequest *out, QString *error) {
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
        if (const QString twice = duplicateJsonKey(payload); !twice.isEmpty())
            return *error = QStringLiteral("\"%1\" given twice").arg(twice), false;
        out->id = o.value("id");
        v = o.value("value");
    }
    return valueToBytes(var, v, jsonNumberTexts(payload, wrapped ? QStringLiteral("value") : QString()), out, error);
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
