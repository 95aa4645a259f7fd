// SPDX-License-Identifier: Apache-2.0
#include "set_request.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>

#include <cmath>

namespace tarvik::gateway {

namespace {

// Turns a set payload into the text of a write and a count of its values. A payload that is a
// plain number is copied digit for digit; anything else goes through the JSON parser, where an
// object is first reduced to its "value". Scalars and array elements then share one conversion,
// and elements are joined with commas.
constexpr int kMaxPayload = 65536;
// Integers beyond this are not exact as the doubles Qt's parser makes.
constexpr double kExact = 9007199254740992.0;

// Booleans become "1" or "0" and strings pass unchanged. Other numbers get the shortest text that
// reads back as the same double, so 0.1 stays "0.1".
bool unitText(const QJsonValue &v, QString *out, QString *error) {
    if (v.isBool()) return *out = v.toBool() ? "1" : "0", true;
    if (v.isString()) return *out = v.toString(), true;
    if (!v.isDouble()) return *error = QStringLiteral("a value is a number, true/false or a string"), false;
    const double d = v.toDouble();
    if (d == std::floor(d) && std::fabs(d) > kExact)
        return *error = QStringLiteral("an integer beyond 2^53 is not exact in JSON: send it as a string or a bare "
                                       "number"), false;
    *out = QString::number(d, 'g', QLocale::FloatingPointShortest);
    return true;
}

// A bare number as sent, so a big integer keeps every digit.
bool bareNumber(const QByteArray &payload, SetText *out) {
    static const QRegularExpression number(QStringLiteral("^\\s*(-?[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?)\\s*$"));
    const auto m = number.match(QString::fromUtf8(payload));
    if (!m.hasMatch()) return false;
    out->text = m.captured(1);
    out->units = 1;
    return true;
}

bool oneJsonValue(const QByteArray &payload, QJsonValue *out) {
    QJsonParseError perr;
    // The brackets let a lone scalar parse as a document. The size test then refuses an empty
    // payload, which gives "[]", and "1,2", which gives two elements.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + payload + "]", &perr);
    if (doc.isNull() || doc.array().size() != 1) return false;
    *out = doc.array().at(0);
    return true;
}

bool fromObject(QJsonValue *v, SetText *out, QString *error) {
    const QJsonObject o = v->toObject();
    // Taken before the checks that can fail, so a refused request still carries its id.
    if (o.contains("id")) out->id = o.value("id");
    for (const QString &k : o.keys())
        if (k != "value" && k != "id") return *error = QStringLiteral("unknown field \"%1\"").arg(k), false;
    if (!o.contains("value")) return *error = QStringLiteral("no \"value\""), false;
    *v = o.value("value");
    return true;
}

}  // namespace

bool parseSetText(const QByteArray &payload, SetText *out, QString *error) {
    *out = SetText();
    if (payload.size() > kMaxPayload) return *error = QStringLiteral("payload longer than 64 KiB"), false;
    // Must come before the JSON parser, which could round a long integer.
    if (bareNumber(payload, out)) return true;
    QJsonValue v;
    if (!oneJsonValue(payload, &v)) return *error = QStringLiteral("payload is not one JSON value"), false;
    if (v.isObject() && !fromObject(&v, out, error)) return false;
    if (!v.isArray()) {
        out->units = 1;
        return unitText(v, &out->text, error);
    }
    const QJsonArray a = v.toArray();
    if (a.isEmpty()) return *error = QStringLiteral("an empty array sets nothing"), false;
    QStringList parts;
    for (const QJsonValue &e : a) {
        QString t;
        if (e.isArray() || e.isObject())
            return *error = QStringLiteral("an array holds numbers, true/false or strings"), false;
        if (!unitText(e, &t, error)) return false;
        parts << t;
    }
    // [1, true, 3] becomes "1,1,3" with 3 units.
    out->text = parts.join(',');
    out->units = int(a.size());
    return true;
}

}  // namespace tarvik::gateway
