// SPDX-License-Identifier: Apache-2.0
// Real parts for the bridge's tests: a mosquitto broker on a free loopback
// port with a configuration file the test writes, child processes, and a
// subscriber written with libmosquitto that keeps what arrives.
#ifndef TARVIK_TESTS_BRIDGE_RIG_H
#define TARVIK_TESTS_BRIDGE_RIG_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace rig {

using Clock = std::chrono::steady_clock;

int freePort();
bool waitForPort(int port, int timeoutMs);
// A TCP socket listening on a free loopback port (the port in *port).
int listenOnLoopback(int backlog, int *port);
// A TCP socket connected to a loopback port; -1 where nothing listens. A
// non-blocking one is returned with its connect under way.
int connectToLoopback(int port, bool nonBlocking = false);

// A child process with its output in a log file; killed when destroyed.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { kill(9); }
    bool start(const std::vector<std::string> &argv, const std::string &logPath);
    // The exit status once the child has ended within timeoutMs; -1 if not.
    int exitStatus(int timeoutMs);
    // Sends `sig` and waits for the end (SIGKILL after 5 s).
    void kill(int sig);
    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

class Broker {
public:
    explicit Broker(std::string dir) : dir_(std::move(dir)) {}
    // The first start picks the port; later ones reuse it. `extra` is
    // appended to the configuration (more listeners, with their settings).
    bool start(const std::string &extra = "");
    void stop() { child_.kill(15); }
    int port() const { return port_; }
    int pid() const { return child_.pid(); }

private:
    std::string dir_, extra_;
    int port_ = 0;
    Child child_;
};

struct Message {
    QString topic;
    QByteArray payload;
    QByteArray correlation;
    Clock::time_point at;
    QJsonObject json() const;
};

// Subscribes to everything under `filter` (MQTT 5), reconnecting by itself.
class Subscriber {
public:
    Subscriber(int port, QString filter);
    ~Subscriber();
    bool publish(const QString &topic, const QByteArray &payload, const QByteArray &correlation = {},
                 bool retain = false);
    // The first message from index `from` on that satisfies `pred`.
    bool waitFor(const std::function<bool(const Message &)> &pred, int timeoutMs, Message *out = nullptr,
                 size_t from = 0);
    std::vector<Message> messages() const;
    size_t count() const;
    // Messages published and not yet acknowledged by the broker.
    long outstanding() const { return published_ - acked_; }

private:
    static void onConnect(mosquitto *, void *self, int rc, int flags, const mqtt5__property *);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *m, const mqtt5__property *props);
    mosquitto *mosq_ = nullptr;
    QString filter_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    std::atomic<long> published_{0}, acked_{0};
};

}  // namespace rig

#endif
