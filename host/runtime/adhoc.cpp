// SPDX-License-Identifier: Apache-2.0
#include "adhoc.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

namespace tarvik::host {

namespace {

// Turns one argument into the object a file would hold for that variable. Each optional group of
// the pattern can be skipped on its own, so "6:300:int32" has a format and no count. A part not
// given gets no key, which leaves the default to the parser.
bool variableObject(const QString &text, QJsonObject *out, QString *error) {
    static const QRegularExpression form(
        QStringLiteral("^(\\d+):([0-9A-Za-z]+)(?::(\\d+))?(?::([a-z0-9]+))?(?::(low-first|high-first))?$"));
    QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch()) {
        *error = QStringLiteral("\"%1\": expected TYPE:ADDRESS[:COUNT[:FORMAT[:ORDER]]], e.g. 6:300:10 or "
                                "6:0:2:int32:high-first").arg(text);
        return false;
    }
    QJsonObject o{{"name", text}, {"type", m.captured(1).toDouble()}, {"address", m.captured(2)}};
    if (!m.captured(3).isEmpty()) o.insert("count", m.captured(3).toDouble());
    if (!m.captured(4).isEmpty()) o.insert("format", m.captured(4));
    // The order of a wide number's registers, or of a string's two
    // characters in each register.
    if (!m.captured(5).isEmpty()) o.insert(m.captured(4) == "string" ? "byteOrder" : "wordOrder", m.captured(5));
    *out = o;
    return true;
}

}  // namespace

// Builds a whole configuration document and hands it to parseConfig, so no range or format rule is
// repeated here. Only the error text is reworked.
bool adHocConfig(const AdHocTarget &t, const QStringList &given, HostConfig *out, QString *error) {
    if (given.isEmpty()) {
        *error = QStringLiteral("no variables: give TYPE:ADDRESS[:COUNT[:FORMAT[:ORDER]]] (or --config FILE)");
        return false;
    }
    QJsonArray vars;
    for (const QString &text : given) {
        QJsonObject o;
        if (!variableObject(text, &o, error)) return false;
        vars.append(o);
    }
    QJsonObject doc{{"host", t.host}, {"transport", t.udp ? "udp" : "tcp"}, {"frameFormat", t.frameFormat},
                    {"variables", vars}};
    // Port 0 and station -1 mean not given, so their keys stay out of the document.
    if (t.port > 0) doc.insert("port", t.port);
    if (t.station >= 0) doc.insert("defaultStation", t.station);
    if (parseConfig(QJsonDocument(doc).toJson(), out, error)) return true;
    // "variables[2].address: ..." becomes "6:70000:1: address: ...".
    static const QRegularExpression index(QStringLiteral("^variables\\[(\\d+)\\]\\.(?:name: .* is used twice)?"));
    // Arguments become variables one to one and in order, so the index in the parser's message is
    // also the index into given. Names are the argument texts, so a name used twice means the same
    // argument twice.
    QRegularExpressionMatch m = index.match(*error);
    if (m.hasMatch()) {
        QString text = given.value(m.captured(1).toInt());
        *error = m.captured(0).contains("twice") ? text + QStringLiteral(": given twice")
                                                : text + ": " + error->mid(m.capturedLength());
    }
    return false;
}

}  // namespace tarvik::host
