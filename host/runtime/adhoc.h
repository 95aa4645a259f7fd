// SPDX-License-Identifier: Apache-2.0
// Variables given on the command line instead of a configuration file:
// TYPE:ADDRESS[:COUNT[:FORMAT[:ORDER]]], e.g. 6:300:10, 6:300:2:float32 or
// 6:0:2:int32:high-first (ORDER: a wide number's register order, a
// string's character order in each register).
#ifndef TARVIK_HOST_ADHOC_H
#define TARVIK_HOST_ADHOC_H

#include "config.h"

#include <QtCore/QStringList>

namespace tarvik::host {

struct AdHocTarget {
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;
    bool udp = false;
    int frameFormat = 0;  // 0 A, 1 B
    int station = -1;     // -1: none given (station 0, single station)
};

// A configuration with one variable per argument, named by the argument, and
// checked by the same rules as a file. Errors name the argument and the field:
// "6:70000:1: address: ...".
bool adHocConfig(const AdHocTarget &target, const QStringList &given, HostConfig *out, QString *error);

}  // namespace tarvik::host

#endif
