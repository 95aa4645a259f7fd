// SPDX-License-Identifier: Apache-2.0
// Variable values as text: shown as configured, parsed for writes.
#ifndef TARVIK_HOST_VALUES_H
#define TARVIK_HOST_VALUES_H

#include "config.h"

namespace tarvik::host {

// `bytes` in the driver's layout: one byte per bit, or two per word with the
// low byte first.
QString formatValue(const VariableConfig &var, const QByteArray &bytes);

// Text to the driver's layout. Bits: "1", "0", or a run such as "1011"
// (first bit first) or "1,0,1,1". Words: comma-separated numbers, decimal,
// 0x hex or negative (-32768..65535). At most var.count units; *count gets
// the number given.
bool parseValue(const VariableConfig &var, const QString &text, QByteArray *out, int *count, QString *error);

// The advice for a negative number given to an unsigned value: which
// signed format takes it ("int16", "int32", "int64").
QString signedHint(const char *format);

// The word values of a word-view byte array.
QList<int> wordsOf(const QByteArray &bytes);

}  // namespace tarvik::host

#endif
