// SPDX-License-Identifier: Apache-2.0
// The options of commands that run without a configuration file: the
// target (--host, --port, --udp, --format, --station) and variables given
// as TYPE:ADDRESS[:COUNT[:FORMAT]].
#ifndef TARVIK_HOST_ADHOC_CLI_H
#define TARVIK_HOST_ADHOC_CLI_H

#include "adhoc.h"

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>

namespace tarvik::host {

QList<QCommandLineOption> targetOptions();
// The target from those options; false with *error for a bad value.
bool targetFromOptions(const QCommandLineParser &p, AdHocTarget *t, QString *error);
// With --config: the target options override the file's settings. Without:
// a configuration of the first `variableCount` positional arguments (-1: all).
bool prepareAdHoc(const QCommandLineParser &p, int variableCount, HostConfig *cfg, QString *error);

}  // namespace tarvik::host

#endif
