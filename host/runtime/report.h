// SPDX-License-Identifier: Apache-2.0
// Texts the commands print and log: timestamps and status codes.
#ifndef TARVIK_HOST_REPORT_H
#define TARVIK_HOST_REPORT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <string>

namespace tarvik::host {

// ISO 8601 in UTC with milliseconds: "2026-12-30T08:50:20.123Z".
QString isoTimestamp(int64_t msSinceEpoch);
// The same as bytes, for payloads and log rows written by the thousand.
QByteArray isoTimestampUtf8(int64_t msSinceEpoch);
// A status code with its name: "41 (no reply, kind 0)", "1 (good)".
std::string statusLabel(int code);

}  // namespace tarvik::host

#endif
