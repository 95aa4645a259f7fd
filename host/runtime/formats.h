// SPDX-License-Identifier: Apache-2.0
// Data formats of word variables: numbers wider than one register, floats,
// strings, and scale / offset / unit, both ways (registers to a value for
// display and JSON, text to registers for writes).
//
// Registers are 16-bit numbers as the protocol carries them: the byte order
// inside a register is the protocol's and never changes here. What a format
// chooses is the order of the registers of a wide value (`wordOrder`) and the
// order of the two characters in each register of a string (`byteOrder`).
#ifndef TARVIK_HOST_FORMATS_H
#define TARVIK_HOST_FORMATS_H

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QString>

namespace tarvik::host {

struct VariableConfig;

enum class DataFormat { none, int16, uint16, int32, uint32, float32, int64, uint64, float64, string };
// lowFirst: the register (or character) at the lower address is the less
// significant one (or the first). The default for both orders.
enum class Order { lowFirst, highFirst };

struct ValueFormat {
    DataFormat type = DataFormat::none;  // none: one number per register, as `display` says
    Order wordOrder = Order::lowFirst;
    Order byteOrder = Order::lowFirst;   // strings only
    double scale = 1, offset = 0;        // shown = raw * scale + offset
    QString unit;

    bool scaled() const { return scale != 1 || offset != 0; }
};

const char *formatName(DataFormat f);
const char *orderName(Order o);
// Registers one value takes: 1, 2 or 4; a string takes all of the variable's
// registers (0 here), no format one per register.
int registersPerValue(DataFormat f);

// Reads "format", "wordOrder", "byteOrder", "scale", "offset" and "unit" of
// one variable object. *count is the variable's register count: set to one
// value's width when the object gives no "count", else checked to be a
// multiple of it. On failure sets *field and *why and returns false.
// A wide value must fit one request (maxBlockWords), so it is written whole.
bool readFormatFields(const QJsonObject &o, int regType, int maxBlockWords, ValueFormat *out, int *count,
                      QString *field, QString *why);

// Register values (0..65535, in address order) to text: the values separated
// by spaces, then the unit. Strings end at the first NUL; a byte that is not
// printable ASCII shows as \xNN.
QString formatText(const ValueFormat &f, const QList<int> &words);
// The same as JSON: a number (a string of digits for a 64-bit integer beyond
// 2^53, which a JSON number cannot hold exactly), a string, or an array when
// the variable holds several values.
QJsonValue formatJson(const ValueFormat &f, const QList<int> &words);
// Text to `registers` register values: comma-separated values of the format
// (engineering units when scaled; integers also as 0x hex when not), at most
// as many as fit. A string is padded with NULs. Refuses values out of range,
// not exact after scaling, or not of the format, naming the range.
bool encodeText(const ValueFormat &f, int registers, const QString &text, QList<int> *words, QString *error);

// Variable-level forms: `bytes` in the driver's word layout (two per
// register, low byte first).
QJsonValue jsonValue(const VariableConfig &var, const QByteArray &bytes);
// encodeText for `var`; *count gets the registers to write.
bool encodeFormatted(const VariableConfig &var, const QString &text, QByteArray *bytes, int *count, QString *error);
// What a value's column says about it: the unit, or for bit displays which
// bit comes first.
QString valueLabel(const VariableConfig &var);

}  // namespace tarvik::host

#endif
