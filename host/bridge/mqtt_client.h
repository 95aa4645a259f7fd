// SPDX-License-Identifier: Apache-2.0
// A broker connection over libmosquitto: MQTT 3.1.1 or 5, the bridge's last
// will, TLS and credentials, and its own network thread that reconnects
// with capped, jittered back-off. Publishing is safe from any thread.
#ifndef TARVIK_HOST_BRIDGE_MQTT_CLIENT_H
#define TARVIK_HOST_BRIDGE_MQTT_CLIENT_H

#include <tarvik/runtime/runtime.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mqtt5__property;
struct mosquitto_message;

namespace tarvik::host::bridge {

struct MqttSettings {
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;
    int version = 5;  // 3 (3.1.1) or 5
    QString clientId;
    int keepAliveS = 30;
    bool cleanSession = true;
    uint32_t sessionExpiryS = 3600;  // MQTT 5 persistent sessions only
    QString username;
    QString password;  // from a file or the environment, never printed
    QString caFile, certFile, keyFile;
    QString willTopic;  // receives "offline", retained, when the link dies
};

// "HOST", "HOST:PORT" or "[V6]:PORT" into host and port.
bool parseBrokerAddress(const QString &text, QString *host, int *port, QString *error);
// The password from FILE (first line) or the environment variable VAR;
// the error names where it was looked for, never what was found.
bool loadPassword(const QString &file, const QString &envVar, QString *out, QString *error);
// Settings that cannot work together (a key without a certificate, ...).
bool checkSettings(const MqttSettings &s, QString *error);

struct Incoming {
    QString topic;
    QByteArray payload;
    QByteArray correlation;  // MQTT 5 correlation data, if any
    bool retained = false;   // published with the retain flag (MQTT 5), or from the broker's store
    // A payload past kMaxPayload is left out (`payload` empty) as soon as
    // it arrives, so a flood of them holds no copies; `size` says how big.
    static constexpr int kMaxPayload = 64 * 1024;
    bool oversized = false;
    int size = 0;
};

class MqttClient {
public:
    using MessageHandler = std::function<void(const Incoming &)>;
    using ConnectHandler = std::function<void()>;

    explicit MqttClient(MqttSettings settings);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Set before start(). onConnect runs on the network thread after every
    // accepted connection; onMessage for every message of a subscription.
    void onConnect(ConnectHandler h) { onConnect_ = std::move(h); }
    void onMessage(MessageHandler h) { onMessage_ = std::move(h); }
    // While busy() says so, the network thread writes and keeps the
    // connection alive but reads nothing, so the broker keeps what it has
    // for us. Reading goes on while many of our own messages still wait
    // for their acknowledgement (they come on the same connection), so
    // results can always go out.
    void holdReading(std::function<bool()> busy) { busy_ = std::move(busy); }

    bool start(QString *error);
    // Publishes "offline" on the will topic, disconnects and joins.
    void stop();

    bool connected() const { return connected_; }
    // QoS 1. False when not connected, when kMaxOutstanding messages still
    // wait for the broker's acknowledgement (the library would queue without
    // bound), or when the library refused. Messages that are not retained
    // (results, metrics) have kMaxOutstanding more: values cannot crowd
    // out the answers to sets.
    static constexpr int kMaxOutstanding = 2000;
    static constexpr uint32_t kMaxIncomingBytes = 128 * 1024;
    static constexpr int kReceiveMaximum = 256;
    bool publish(const QString &topic, const QByteArray &payload, bool retain,
                 const QByteArray &correlation = QByteArray());
    bool subscribe(const QString &pattern);

    uint64_t reconnects() const { return reconnects_; }
    std::string lastError() const;

private:
    static void connectCb(mosquitto *, void *self, int rc, int flags, const mqtt5__property *);
    static void disconnectCb(mosquitto *, void *self, int rc, const mqtt5__property *);
    static void publishCb(mosquitto *, void *self, int mid, int rc, const mqtt5__property *);
    static void messageCb(mosquitto *, void *self, const mosquitto_message *, const mqtt5__property *);
    static void logCb(mosquitto *, void *self, int level, const char *text);
    // What a failed connect or a lost connection was, in words that say
    // what to fix: the keep-alive, or which TLS check failed.
    std::string causeOf(int rc) const;
    std::string noConnection(int rc) const;
    std::string tlsCause() const;
    void run();
    int step();
    bool connectOnce();
    void setError(const std::string &e);

    MqttSettings s_;
    mosquitto *mosq_ = nullptr;
    ConnectHandler onConnect_;
    MessageHandler onMessage_;
    std::function<bool()> busy_;

    // Network thread state.
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};  // run() has returned
    std::atomic<bool> connected_{false};
    bool everConnected_ = false;
    bool refused_ = false;  // the broker answered the last attempt with a refusal
    std::atomic<bool> sessionUp_{false};  // this connection was accepted, so its end is a loss
    tarvik::runtime::Backoff backoff_{500, 30000};
    std::atomic<uint64_t> reconnects_{0};
    std::atomic<int> outstanding_{0};  // published, not yet acknowledged

    // Network thread: the client library's last error lines (OpenSSL's
    // among them) and the certificate check's verdict, since its return
    // code says only "A TLS error occurred.".
    std::string libraryError_;
    long verifyResult_ = 0;

    mutable std::mutex errorMutex_;
    std::string lastError_;
};

}  // namespace tarvik::host::bridge

#endif
