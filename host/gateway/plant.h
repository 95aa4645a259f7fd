// SPDX-License-Identifier: Apache-2.0
// A plant configuration: the gateway's shared settings and every controller,
// each with the fields of a tarvik-host configuration, given inline or as
// the path of such a file. Loading checks the whole file and names the
// controller and the field of every error.
#ifndef TARVIK_GATEWAY_PLANT_H
#define TARVIK_GATEWAY_PLANT_H

#include <tarvik/runtime/runtime.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

namespace tarvik::host::bridge {}

namespace tarvik::gateway {

// The bridge's MQTT pieces, which the gateway shares.
namespace bridge = ::tarvik::host::bridge;

struct MqttOptions {
    bool enabled = false;  // a broker is given
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;
    int version = 5;  // 3 (3.1.1) or 5
    QString clientId;  // "": tarvik-gateway-<prefix>
    int keepAliveS = 30;
    bool persistentSession = false;
    QString username, passwordFile, passwordEnv;
    QString caFile, certFile, keyFile;
    int heartbeatS = 60;  // re-publish an unchanged value this often
    int metricsS = 5;
};

struct HttpOptions {
    bool enabled = false;
    QString listen = QStringLiteral("127.0.0.1:8080");
    QString tokenFile, cert, key;
    bool variableMetrics = false;  // every numeric variable as a gauge in /metrics
    int trendPoints = 600, trendIntervalMs = 1000;
};

// One controller of the plant, checked.
struct ControllerSpec {
    QString name;
    QString source;  // "" inline, else the tarvik-host configuration file it came from
    tarvik::runtime::Config config;
    // The checked configuration as text, to tell a changed controller on reload.
    std::string fingerprint;
};

struct Plant {
    QString prefix = QStringLiteral("tarvik");
    MqttOptions mqtt;
    HttpOptions http;
    bool homeAssistant = false;
    QString discoveryPrefix = QStringLiteral("homeassistant");
    QString driver;  // libtarvik.so to load; "": the default search
    std::vector<ControllerSpec> controllers;

    const ControllerSpec *find(const QString &name) const;
};

// What the command line puts over the file.
struct Overrides {
    QString broker, prefix;
    QString httpListen;  // the web panel's HOST:PORT; serves the panel even without an "http" section
};

// Every error found, one a line: "controllers[2] \"press\": variables[1].type: ...".
bool parsePlant(const QByteArray &json, const QString &baseDir, const Overrides &o, Plant *out, QStringList *errors);
bool loadPlant(const QString &path, const Overrides &o, Plant *out, QStringList *errors);

// A controller name: 1..64 of A-Z a-z 0-9 _ -, so that it is a topic level,
// a discovery id, a file name and a log word as it is.
bool controllerNameOk(const QString &name);

}  // namespace tarvik::gateway

#endif
