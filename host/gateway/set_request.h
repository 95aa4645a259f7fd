// SPDX-License-Identifier: Apache-2.0
// A set payload as the runtime's write text: a JSON value (number,
// true/false, array, or a string in the host's write syntax) or an object
// {"value": ..., "id": ...} whose id comes back in the result.
#ifndef TARVIK_GATEWAY_SET_REQUEST_H
#define TARVIK_GATEWAY_SET_REQUEST_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

namespace tarvik::gateway {

struct SetText {
    QString text;  // "12.5", "1,2,3", "1", "abc"
    int units = 0;  // values given
    QJsonValue id{QJsonValue::Undefined};
};

// False with the reason; out->id is set whenever the payload had one.
bool parseSetText(const QByteArray &payload, SetText *out, QString *error);

}  // namespace tarvik::gateway

#endif
