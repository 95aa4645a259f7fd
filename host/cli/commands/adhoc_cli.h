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
// With --config: the target options override the file's settings, and
// (variableCount -1) names given pick those variables only. Without: a
// configuration of the first `variableCount` positional arguments (-1:
// all), or with --simulate and none given the demo's variables.
bool prepareAdHoc(const QCommandLineParser &p, int variableCount, HostConfig *cfg, QString *error);
// The demo's variables over the simulator's self-changing registers, and
// a 100 ms interval unless --interval says otherwise.
bool demoConfig(const QCommandLineParser &p, HostConfig *cfg, QString *error);

}  // namespace tarvik::host

#endif
