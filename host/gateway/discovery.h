// SPDX-License-Identifier: Apache-2.0
// Home Assistant MQTT discovery: one retained config message per variable,
// each controller one device whose availability is its link topic and the
// gateway's status.
#ifndef TARVIK_GATEWAY_DISCOVERY_H
#define TARVIK_GATEWAY_DISCOVERY_H

#include <tarvik/runtime/runtime.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tarvik::gateway {

struct DiscoveryTopics {
    QString discoveryPrefix;  // "homeassistant"
    QString prefix;           // the gateway's topic prefix
    QString controller;
};

struct DiscoveryMessage {
    QString topic;  // <discovery>/<component>/<node>/<object>/config
    QByteArray payload;
};

// The entity a variable becomes: a bit a binary_sensor (a switch when
// writable), a number a sensor (a number entity when writable), a string
// or several values a sensor (a text entity when writable).
const char *componentOf(const tarvik::runtime::Variable &v);

DiscoveryMessage discoveryMessage(const DiscoveryTopics &t, const tarvik::runtime::Variable &v, int station);

// A topic level or id from free text: [A-Za-z0-9_-] kept, the rest '_',
// with a short digest of the original when anything was replaced, so two
// names that differ only there stay apart.
QString discoveryId(const QString &text);

}  // namespace tarvik::gateway

#endif
