// SPDX-License-Identifier: Apache-2.0
// The options of commands that run without a configuration file: the
// target (--host, --port, --udp, --format, --station) and variables given
// as TYPE:ADDRESS[:COUNT[:FORMAT]].
#ifndef TARVIK_HOST_ADHOC_CLI_H
#define TARVIK_HOST_ADHOC_CLI_H

#include <tarvik/runtime/runtime.h>

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>

#include <vector>

namespace tarvik::host {

QList<QCommandLineOption> targetOptions();
// Those of them given, over *s; false with *error for a bad value.
bool targetFromOptions(const QCommandLineParser &p, tarvik::runtime::Settings *s, QString *error);
// With --config: the target options override the file's settings, and
// (variableCount -1) names given pick those variables only. Without: the
// variables of the first `variableCount` positional arguments (-1: all),
// or with --simulate and none given the demo's variables.
bool prepareAdHoc(const QCommandLineParser &p, int variableCount, tarvik::runtime::Settings *s,
                  std::vector<tarvik::runtime::Variable> *vars, QString *error);
// The demo's variables over the simulator's self-changing registers, and
// a 100 ms interval unless --interval says otherwise.
bool demoConfig(const QCommandLineParser &p, tarvik::runtime::Settings *s, std::vector<tarvik::runtime::Variable> *vars,
                QString *error);

}  // namespace tarvik::host

#endif
