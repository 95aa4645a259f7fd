// SPDX-License-Identifier: Apache-2.0
#include "rig.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QtCore/QJsonDocument>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

// Gives tests live processes and recorded MQTT traffic. Broker::start writes a configuration file,
// lets Child spawn mosquitto and polls the port until a connection succeeds. In Subscriber two
// threads meet: libmosquitto's loop thread runs the callbacks, which append to messages_ under
// mutex_ and signal changed_, while the test's thread publishes and blocks in waitFor.
extern char **environ;

namespace rig {

namespace {
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
}  // namespace

// Binding to port 0 makes the kernel choose, and getsockname reads its choice back. If a step
// fails *port stays 0, yet the descriptor is still returned; closing it is up to the caller.
int listenOnLoopback(int backlog, int *port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    *port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, backlog) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        *port = ntohs(a.sin_port);
    return fd;
}

int connectToLoopback(int port, bool nonBlocking) {
    const int fd = socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    const sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 || nonBlocking) return fd;
    close(fd);
    return -1;
}

int freePort() {
    int port = 0;
    close(listenOnLoopback(1, &port));
    return port;
}

bool waitForPort(int port, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (const int fd = connectToLoopback(port); fd >= 0) return close(fd), true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool Child::start(const std::vector<std::string> &argv, const std::string &logPath) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the open, so that stderr shares the log's descriptor. O_APPEND keeps the output
    // of earlier starts in the same file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    pid_ = rc == 0 ? pid : -1;
    return rc == 0;
}

void Child::kill(int sig) {
    // Besides skipping a child already reaped, this keeps -1 from ::kill, where it would signal
    // every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    for (int i = 0; i < 250; ++i) {
        // WNOHANG gives 0 while the child lives. Once reaped its pid may be reused, so pid_ is
        // cleared. 250 rounds of 20 ms make the 5 s.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return void(pid_ = -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int Child::exitStatus(int timeoutMs) {
    for (int i = 0; pid_ > 0 && i <= timeoutMs / 10; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // Death by a signal is told as a shell does: SIGTERM, 15, gives 143. The status can be
            // had once, since pid_ is now -1 and a later call returns -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool Broker::start(const std::string &extra) {
    if (port_ == 0) port_ = freePort();
    // A restart without an argument keeps the listeners given earlier.
    if (!extra.empty()) extra_ = extra;
    std::string conf = dir_ + "/mosquitto.conf";
    // Run as whoever runs the test: started as root, mosquitto would switch
    // to its own user, which cannot read the test's private files.
    const passwd *me = getpwuid(getuid());
    std::ofstream(conf) << "user " << (me ? me->pw_name : "root") << "\n"
                        << "per_listener_settings true\npersistence false\n"
                        << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                        << extra_;
    // Debian puts the broker in /usr/sbin, which a user's PATH may lack.
    const char *exe = access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
    return child_.start({exe, "-c", conf}, dir_ + "/mosquitto.log") && waitForPort(port_, 5000);
}

QJsonObject Message::json() const { return QJsonDocument::fromJson(payload).object(); }

Subscriber::Subscriber(int port, QString filter) : filter_(std::move(filter)) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, &Subscriber::onConnect);
    mosquitto_message_v5_callback_set(mosq_, &Subscriber::onMessage);
    mosquitto_publish_callback_set(mosq_, &Subscriber::onPublish);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 10);
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
    // The loop thread ends by itself once disconnected; cancelling it could
    // leave one of libmosquitto's mutexes locked as the object is freed.
    mosquitto_disconnect(mosq_);
    // Without force this joins the thread, which is why the disconnect comes first and the destroy
    // last: no callback may run on a freed object.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::onConnect(mosquitto *m, void *self, int rc, int, const mqtt5__property *) {
    auto *s = static_cast<Subscriber *>(self);
    // Subscribing here rather than in the constructor renews the subscription after each
    // reconnect, since the session starts clean. The constructor does not wait for it.
    if (rc == 0) mosquitto_subscribe_v5(m, nullptr, s->filter_.toUtf8().constData(), 1, 0, nullptr);
}

void Subscriber::onMessage(mosquitto *, void *self, const mosquitto_message *m, const mqtt5__property *props) {
    auto *s = static_cast<Subscriber *>(self);
    Message msg{QString::fromUtf8(m->topic), QByteArray(static_cast<const char *>(m->payload), m->payloadlen), {},
                Clock::now()};
    void *data = nullptr;
    uint16_t len = 0;
    // The library hands out an allocated copy of the correlation data, to be freed here; without
    // the property msg.correlation stays empty.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        msg.correlation = QByteArray(static_cast<const char *>(data), len);
        free(data);
    }
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->messages_.push_back(msg);
    s->changed_.notify_all();
}

bool Subscriber::publish(const QString &topic, const QByteArray &payload, const QByteArray &correlation, bool retain) {
    mosquitto_property *props = nullptr;
    if (!correlation.isEmpty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.constData(),
                                      uint16_t(correlation.size()));
    // QoS 1 makes the broker acknowledge, and that is what runs onPublish and lets outstanding()
    // fall back to 0. A true result only says that the library accepted the message.
    int rc = mosquitto_publish_v5(mosq_, nullptr, topic.toUtf8().constData(), payload.size(), payload.constData(), 1,
                                  retain, props);
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_SUCCESS) ++published_;
    return rc == MOSQ_ERR_SUCCESS;
}

void Subscriber::onPublish(mosquitto *, void *self, int) { ++static_cast<Subscriber *>(self)->acked_; }

// Messages already recorded count, since the condition is tested before sleeping. `seen` outlives
// each wake-up: with three messages tested and a fourth arriving, only index 3 is tried. `pred`
// runs with mutex_ held, so it must not call messages(), count() or waitFor on this subscriber. To
// skip older messages, pass an earlier count() as `from`.
bool Subscriber::waitFor(const std::function<bool(const Message &)> &pred, int timeoutMs, Message *out, size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t seen = from;
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (; seen < messages_.size(); ++seen)
            if (pred(messages_[seen])) {
                if (out) *out = messages_[seen];
                return true;
            }
        return false;
    });
}

std::vector<Message> Subscriber::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

size_t Subscriber::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

}  // namespace rig
