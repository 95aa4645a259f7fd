// SPDX-License-Identifier: Apache-2.0
// The host's configuration file (JSON) and the records it fills for the
// driver: the ComInfo words and the cyclic variable list.
#ifndef TARVIK_HOST_CONFIG_H
#define TARVIK_HOST_CONFIG_H

#include "formats.h"

#include <tarvik/tarvik.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

namespace tarvik::host {

enum class TransportKind { tcp, udp };
enum class Display { dec, signedDec, hex, bits };

struct VariableConfig {
    QString name;
    int regType = 6;
    QString address;
    int count = 1;     // bits for types 0..3, words for 4..7
    int station = -1;  // -1: defaultStation
    Display display = Display::dec;
    ValueFormat format;  // word types; none: one number per register
    bool writable = false;  // the bridge takes "set" requests for it
    double deadband = 0;    // the bridge publishes smaller changes of one number only at the heartbeat
    // Its own read interval: left out of the cyclic list and read by
    // one-shot requests this often (ReadSchedule). 0: every cyclic pass.
    int pollIntervalMs = 0;
};

struct HostConfig {
    QString host = QStringLiteral("127.0.0.1");
    TransportKind transport = TransportKind::tcp;
    int port = 0;  // 0: only valid with --simulate
    int timeoutMs = 500;
    // Pacing of the cyclic reads, so that a controller is never polled flat
    // out unless asked for: a pass starts at most every pollIntervalMs
    // (start to start), and at most maxRate cyclic requests go out a
    // second. 0 turns either off. Writes and one-shot reads do not wait.
    int pollIntervalMs = 1000;
    double maxRate = 100;
    // The slowest cap: a gap between requests the loop's wait can hold.
    static constexpr double kSlowestRate = 0.001;
    static bool rateAllowed(double r) { return r == 0 || (r >= kSlowestRate && r <= 1e6); }
    int frameFormat = 0;  // 0 format A, 1 format B
    int maxBlockWords = 64;
    int retryLimit = 2;
    int writeMode = 2;
    int writeRequeues = 3;  // times a write dropped by an abandonment is queued again
    bool multiStation = false;
    int defaultStation = 0;
    int configTag = 1;
    int maxAgeMs = 10000;  // a good value older than this (or twice the last pass) shows as stale
    QList<VariableConfig> variables;

    int stationOf(const VariableConfig &v) const {
        return multiStation && v.station >= 0 ? v.station : defaultStation;
    }
    const VariableConfig *find(const QString &name) const;
};

// Parses a configuration; on failure returns false and sets *error to
// "FIELD: reason", e.g. "variables[2].type: must be an integer 0..7".
bool parseConfig(const QByteArray &json, HostConfig *out, QString *error);
// The same for a document already read (one made in code, which cannot
// hold a key twice): the rules and texts of a file.
bool parseConfigObject(const QJsonObject &o, HostConfig *out, QString *error);
// The one rule for variable names, in a file, on the command line and on
// MQTT: not empty, no / + # and no control character.
bool variableNameOk(const QString &name);
const char *variableNameRule();
bool loadConfigFile(const QString &path, HostConfig *out, QString *error);

// Address text check by register type: hexadecimal for types 0, 1, 4, 5,
// decimal word plus one hexadecimal bit digit for 2, 3, decimal for 6, 7.
// Stricter than the driver, which reads unparsable text as 0.
bool addressWellFormed(int regType, const QString &text);

// The driver's settings in ComInfo words; the host's own words (0..3, 5)
// stay 0.
void fillComInfo(const HostConfig &config, ComInfo *info);

// Host-owned records for ReCreatReadVarList, one per variable. The caller
// owns them (qDeleteAll) and keeps them alive while the driver runs.
QList<HostVarEntry *> makeVarEntries(const HostConfig &config);

const char *displayName(Display d);

}  // namespace tarvik::host

#endif
