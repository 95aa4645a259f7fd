// SPDX-License-Identifier: Apache-2.0
// Register scenarios as JSON, so a user can stage a run (--load) and keep
// what a run left (--dump):
//
//   {"registers": [
//     {"station": 0, "area": 2, "start": 300, "words": [1, 2, "0xBEEF", -1]},
//     {"station": 0, "area": 0, "bit": 805, "bits": "1011"}
//   ]}
//
// Words are 0..65535, -32768..-1 (16-bit two's complement) or "0x" hex
// text; bits are a string of 0 and 1, the first character for bit `bit`.
#ifndef TARVIK_SIM_SCENARIO_H
#define TARVIK_SIM_SCENARIO_H

#include "tarvik/sim/registers.h"

#include <QByteArray>
#include <QString>

namespace tarvik::sim {

// All or nothing: a file with any fault changes no register, and the
// message names the entry and the field.
bool loadScenario(const QByteArray &json, RegisterStore &store, QString *error);
// Every run of non-zero words of every station written to, as entries of
// the same form; loading it gives the same registers back.
QByteArray dumpScenario(const RegisterStore &store);

bool loadScenarioFile(const QString &path, RegisterStore &store, QString *error);
bool dumpScenarioFile(const QString &path, const RegisterStore &store, QString *error);
// Whether dumpScenarioFile could write there now, checked before a run so
// that a path that cannot be written is refused before the run's registers
// depend on it. Leaves no file behind.
bool canDumpTo(const QString &path, QString *error);

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_SCENARIO_H
