// SPDX-License-Identifier: Apache-2.0
// What Qt's JSON parser drops, read from the text itself: a key given twice
// in one object (Qt keeps the last silently) and numbers as they were
// written (Qt keeps a double, which cannot hold every 64-bit integer).
// Both take text that QJsonDocument has already accepted.
#ifndef TARVIK_HOST_JSON_SCAN_H
#define TARVIK_HOST_JSON_SCAN_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tarvik::host {

// The path of the first key that an object holds twice, as configuration
// errors name fields ("variables[2].name", "port"); empty when none is.
QString duplicateJsonKey(const QByteArray &json);

// A JSON object as a configuration file holds one. Refused: text that is
// not JSON ("not JSON: REASON at line L, column C"), a top level that is
// not an object, and a key given twice ("PATH: given twice (only one can
// count)"). `whole` goes before the first two, which speak of the text as
// a whole rather than of one field.
bool parseJsonObject(const QByteArray &json, QJsonObject *out, QString *error, const QString &whole = QString());

// The numbers of a JSON value as written, in document order. With a
// member name and an object at the top, only that member's numbers.
QStringList jsonNumberTexts(const QByteArray &json, const QString &member = QString());

// A JSON number's text as a plain integer ("1e6" -> "1000000", "-2.0" ->
// "-2") when its value is a whole number of at most 40 digits; otherwise
// the text unchanged.
QString integerText(const QString &number);

}  // namespace tarvik::host

#endif
