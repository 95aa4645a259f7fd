// SPDX-License-Identifier: Apache-2.0
#include "mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QtCore/QRegularExpression>

#ifdef TARVIK_BRIDGE_WITH_OPENSSL
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvik::host::bridge {

namespace {

std::once_flag g_libInit, g_wakeInit;

void sleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The client library's connect blocks, for minutes where a firewall drops
// the packets. A signal with an empty handler, installed without
// SA_RESTART, ends such a call with EINTR so that stopping does not wait.
int wakeSignal() {
    std::call_once(g_wakeInit, [] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(SIGRTMIN, &sa, nullptr);
    });
    return SIGRTMIN;
}

}  // namespace

bool parseBrokerAddress(const QString &text, QString *host, int *port, QString *error) {
    static const QRegularExpression re(QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([^:\\[\\]]+))(?::([0-9]{1,5}))?$"));
    QRegularExpressionMatch m = re.match(text);
    int p = m.captured(3).isEmpty() ? 1883 : m.captured(3).toInt();
    if (!m.hasMatch() || p < 1 || p > 65535) {
        *error = QStringLiteral("--broker \"%1\": expected HOST, HOST:PORT or [IPV6]:PORT").arg(text);
        return false;
    }
    *host = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
    *port = p;
    return true;
}

bool loadPassword(const QString &file, const QString &envVar, QString *out, QString *error) {
    if (!file.isEmpty() && !envVar.isEmpty()) {
        *error = QStringLiteral("give --password-file or --password-env, not both");
        return false;
    }
    if (!envVar.isEmpty()) {
        const char *v = std::getenv(envVar.toLocal8Bit().constData());
        if (!v) return *error = QStringLiteral("--password-env: %1 is not set").arg(envVar), false;
        *out = QString::fromLocal8Bit(v);
        return true;
    }
    if (file.isEmpty()) return true;
    std::string text, why;
    if (!tarvik::runtime::readUserFile(file.toStdString(), 4095, true, &text, &why))
        return *error = QStringLiteral("--password-file ") + QString::fromStdString(why), false;
    // The first line, without its line end: what `echo secret > file` makes.
    const size_t end = text.find('\n');
    QByteArray line = QByteArray::fromStdString(end == std::string::npos ? text : text.substr(0, end + 1));
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    *out = QString::fromUtf8(line);
    return true;
}

namespace {

// The client library says only "invalid arguments" for a file it cannot
// read; name the option and the file instead.
bool tlsFilesReadable(const MqttSettings &s, QString *error) {
    const std::pair<const char *, QString> files[] = {{"--tls-ca", s.caFile}, {"--tls-cert", s.certFile},
                                                      {"--tls-key", s.keyFile}};
    for (const auto &[option, path] : files) {
        std::string why;
        if (!path.isEmpty() && !tarvik::runtime::readUserFile(path.toStdString(), 0, path == s.keyFile, nullptr, &why))
            return *error = QStringLiteral("%1 %2").arg(option, QString::fromStdString(why)), false;
    }
    return true;
}

}  // namespace

bool checkSettings(const MqttSettings &s, QString *error) {
    if (s.version != 3 && s.version != 5) *error = QStringLiteral("--mqtt-version: must be 3.1.1 or 5");
    else if (s.clientId.isEmpty() && !s.cleanSession)
        *error = QStringLiteral("a persistent session needs --client-id");
    else if (s.certFile.isEmpty() != s.keyFile.isEmpty())
        *error = QStringLiteral("--tls-cert and --tls-key go together");
    else if (!s.certFile.isEmpty() && s.caFile.isEmpty())
        *error = QStringLiteral("--tls-cert needs --tls-ca");
    else if (!s.password.isEmpty() && s.username.isEmpty())
        *error = QStringLiteral("a password needs --username");
    else if (s.keepAliveS < 5 || s.keepAliveS > 65535)
        *error = QStringLiteral("--keepalive: must be 5..65535 seconds");
    else return tlsFilesReadable(s, error);
    return false;
}

MqttClient::MqttClient(MqttSettings settings) : s_(std::move(settings)) {}

MqttClient::~MqttClient() {
    stop();
    if (mosq_) mosquitto_destroy(mosq_);
}

void MqttClient::setError(const std::string &e) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_ = e;
}

std::string MqttClient::lastError() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return lastError_;
}

bool MqttClient::start(QString *error) {
    std::call_once(g_libInit, [] { mosquitto_lib_init(); });
    QByteArray id = s_.clientId.toUtf8();
    wakeSignal();
    mosq_ = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), s_.cleanSession, this);
    if (!mosq_) return *error = QStringLiteral("cannot create the MQTT client"), false;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, s_.version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // MQTT 5: the broker sends at most this many sets ahead of their
    // acknowledgements, which go out only as the bridge reads; so while
    // reading is held (holdReading) the rest stay in the broker's queue.
    if (s_.version == 5) mosquitto_int_option(mosq_, MOSQ_OPT_RECEIVE_MAXIMUM, kReceiveMaximum);
    mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_v5_callback_set(mosq_, &MqttClient::connectCb);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttClient::disconnectCb);
    mosquitto_message_v5_callback_set(mosq_, &MqttClient::messageCb);
    mosquitto_publish_v5_callback_set(mosq_, &MqttClient::publishCb);
    mosquitto_log_callback_set(mosq_, &MqttClient::logCb);
    int rc = MOSQ_ERR_SUCCESS;
    if (!s_.username.isEmpty())
        rc = mosquitto_username_pw_set(mosq_, s_.username.toUtf8().constData(),
                                       s_.password.isEmpty() ? nullptr : s_.password.toUtf8().constData());
    if (rc == MOSQ_ERR_SUCCESS && !s_.caFile.isEmpty()) {
        QByteArray ca = s_.caFile.toLocal8Bit(), cert = s_.certFile.toLocal8Bit(), key = s_.keyFile.toLocal8Bit();
        rc = mosquitto_tls_set(mosq_, ca.constData(), nullptr, cert.isEmpty() ? nullptr : cert.constData(),
                               key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return *error = QStringLiteral("TLS files refused: %1").arg(mosquitto_strerror(rc)), false;
    }
    if (rc == MOSQ_ERR_SUCCESS && !s_.willTopic.isEmpty())
        rc = mosquitto_will_set_v5(mosq_, s_.willTopic.toUtf8().constData(), 7, "offline", 1, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return *error = QString::fromUtf8(mosquitto_strerror(rc)), false;
    thread_ = std::thread([this] { run(); });
    return true;
}

bool MqttClient::connectOnce() {
    refused_ = false;
    mosquitto_property *props = nullptr;
    if (s_.version == 5 && !s_.cleanSession)
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, s_.sessionExpiryS);
    // The library would take a message of any size into memory; an MQTT 5
    // broker sends nothing larger than this (a set is at most 64 KiB).
    if (s_.version == 5) mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaxIncomingBytes);
    int rc = mosquitto_connect_bind_v5(mosq_, s_.host.toUtf8().constData(), s_.port, s_.keepAliveS, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) setError(noConnection(rc));
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::run() {
    bool socketUp = false;
    while (!stop_) {
        if (!socketUp) socketUp = connectOnce();
        int rc = socketUp ? step() : MOSQ_ERR_NO_CONN;
        if (rc == MOSQ_ERR_SUCCESS || stop_) continue;
        // A refused CONNACK has set its own cause; keep it.
        // A failed connect has set its own cause too.
        if (sessionUp_.exchange(false))
            setError(std::string("broker: connection lost (") + causeOf(rc) + ")");
        else if (socketUp && !refused_)
            setError(noConnection(rc));
        libraryError_.clear();
        verifyResult_ = 0;
        socketUp = false;
        connected_ = false;
        // Waits in slices so stop() is not held up by a long back-off.
        for (int64_t left = backoff_.next(); left > 0 && !stop_; left -= 50) sleepMs(std::min<int64_t>(left, 50));
    }
    finished_ = true;
}

int MqttClient::step() {
    // Reading is held only while our results can still go out; at their
    // bound the acknowledgements behind the unread sets are needed.
    if (!busy_ || !busy_() || outstanding_ >= 2 * kMaxOutstanding) return mosquitto_loop(mosq_, 100, 1);
    int rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    sleepMs(2);
    return rc;
}

void MqttClient::stop() {
    if (!thread_.joinable()) return;
    if (connected_ && !s_.willTopic.isEmpty()) {
        // A clean disconnect does not fire the will; say it ourselves and
        // give the network thread a moment to send it.
        publish(s_.willTopic, "offline", true);
        for (int i = 0; i < 10 && connected_; ++i) sleepMs(20);
    }
    stop_ = true;
    for (int i = 0; !finished_; ++i) {
        if (i % 10 == 0) pthread_kill(thread_.native_handle(), wakeSignal());
        sleepMs(10);
    }
    thread_.join();
    mosquitto_disconnect(mosq_);
    mosquitto_loop(mosq_, 50, 1);
    connected_ = false;
}

bool MqttClient::publish(const QString &topic, const QByteArray &payload, bool retain, const QByteArray &correlation) {
    if (!connected_ || outstanding_ >= (retain ? 1 : 2) * kMaxOutstanding) return false;
    mosquitto_property *props = nullptr;
    if (s_.version == 5 && !correlation.isEmpty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.constData(),
                                      uint16_t(std::min<int>(correlation.size(), 65535)));
    int rc = mosquitto_publish_v5(mosq_, nullptr, topic.toUtf8().constData(), payload.size(), payload.constData(), 1,
                                  retain, props);
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_SUCCESS) ++outstanding_;
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::publishCb(mosquitto *, void *self, int, int, const mqtt5__property *) {
    auto *c = static_cast<MqttClient *>(self);
    int n = c->outstanding_.load();
    while (n > 0 && !c->outstanding_.compare_exchange_weak(n, n - 1)) {
    }
}

bool MqttClient::subscribe(const QString &pattern) {
    // A broker clears the retain flag of a message it passes on live, so a
    // retained set would look like any other; retain-as-published keeps it
    // (MQTT 5 only: under 3.1.1 only sets from the broker's store show it).
    const int options = s_.version == 5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    return mosquitto_subscribe_v5(mosq_, nullptr, pattern.toUtf8().constData(), 1, options, nullptr) ==
           MOSQ_ERR_SUCCESS;
}

void MqttClient::logCb(mosquitto *m, void *self, int level, const char *text) {
    if (level != MOSQ_LOG_ERR || !text) return;
    auto *c = static_cast<MqttClient *>(self);
    // A failure comes as a few lines (the library's, then OpenSSL's); kept
    // together, bounded, until the next attempt.
    if (c->libraryError_.size() < 1024) c->libraryError_ += (c->libraryError_.empty() ? "" : "; ") + std::string(text);
#ifdef TARVIK_BRIDGE_WITH_OPENSSL
    // Still open while the library reports the failed handshake.
    if (auto *ssl = static_cast<SSL *>(mosquitto_ssl_get(m)); ssl && c->verifyResult_ == 0)
        c->verifyResult_ = SSL_get_verify_result(ssl);
#else
    (void)m;
#endif
}

std::string MqttClient::causeOf(int rc) const {
    if (rc == MOSQ_ERR_KEEPALIVE)
        return "no answer from the broker within the keep-alive of " + std::to_string(s_.keepAliveS) + " s";
    if (rc == MOSQ_ERR_TLS || (!s_.caFile.isEmpty() && !libraryError_.empty() && rc == MOSQ_ERR_CONN_LOST))
        return "TLS: " + tlsCause();
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// One text whether the attempt failed in the connect or right after it (a
// TLS handshake ends in either), so the log tells it once.
std::string MqttClient::noConnection(int rc) const {
    std::string cause = causeOf(rc);
    if (rc == MOSQ_ERR_CONN_LOST && s_.caFile.isEmpty())
        cause = "the broker closed the connection before accepting it (a TLS listener? give --tls-ca)";
    return "broker " + s_.host.toStdString() + ":" + std::to_string(s_.port) + ": no connection: " + cause;
}

std::string MqttClient::tlsCause() const {
    const std::string &e = libraryError_;
    auto has = [&](const char *part) { return e.find(part) != std::string::npos; };
    bool wrongName = has("host name verification");
    std::string verdict;
#ifdef TARVIK_BRIDGE_WITH_OPENSSL
    const long v = verifyResult_;
    wrongName = wrongName || v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH;
    if (v != X509_V_OK) verdict = std::string(" (wrong CA?): ") + X509_verify_cert_error_string(v);
#endif
    if (wrongName)
        return "the broker's certificate is not for " + s_.host.toStdString() +
               " (wrong name: give --broker the name or address the certificate holds)";
    if (has("certificate verify failed")) return "the broker's certificate does not check out against --tls-ca" + verdict;
    if (has("Unable to load CA")) return "--tls-ca " + s_.caFile.toStdString() + ": no CA certificate in it";
    if (has("inconsistent") || has("key values mismatch"))
        return "--tls-cert and --tls-key do not belong together (key mismatch)";
    if (has("client certificate") || has("client key")) return e;
    if (has("certificate required") || has("handshake failure"))
        return "the broker wants a client certificate (--tls-cert and --tls-key)";
    return e.empty() ? "A TLS error occurred." : e;
}

void MqttClient::connectCb(mosquitto *, void *self, int rc, int, const mqtt5__property *) {
    auto *c = static_cast<MqttClient *>(self);
    if (rc != 0) {
        // The broker refused us (credentials, client id, protocol); it
        // closes the connection and the loop backs off.
        c->refused_ = true;
        c->setError(std::string("broker refused the connection: ") +
                    (c->s_.version == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
        return;
    }
    if (c->everConnected_) ++c->reconnects_;
    c->everConnected_ = true;
    c->backoff_.reset();
    // Each loss after this one is news, even with the same cause as before.
    c->setError(std::string());
    c->sessionUp_ = true;
    // What the library re-sends from the last session is acknowledged
    // again; counting from zero keeps the bound from creeping up.
    c->outstanding_ = 0;
    c->connected_ = true;
    if (c->onConnect_) c->onConnect_();
}

void MqttClient::disconnectCb(mosquitto *, void *self, int, const mqtt5__property *) {
    static_cast<MqttClient *>(self)->connected_ = false;
}

void MqttClient::messageCb(mosquitto *, void *self, const mosquitto_message *m, const mqtt5__property *props) {
    auto *c = static_cast<MqttClient *>(self);
    if (!c->onMessage_ || !m->topic) return;
    Incoming in{QString::fromUtf8(m->topic), QByteArray(), {}, m->retain};
    in.size = m->payloadlen;
    in.oversized = m->payloadlen > Incoming::kMaxPayload;
    if (!in.oversized) in.payload = QByteArray(static_cast<const char *>(m->payload), m->payloadlen);
    void *data = nullptr;
    uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        in.correlation = QByteArray(static_cast<const char *>(data), len);
        free(data);
    }
    c->onMessage_(in);
}

}  // namespace tarvik::host::bridge
