// SPDX-License-Identifier: Apache-2.0
#include "web_server.h"

#include "api.h"
#include "bounded_server.h"

#include <httplib.h>

#include <QtCore/QFile>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::web {

namespace {

// The library's pool with a bound on waiting connections: when every
// thread is busy and `maxWaiting` more are queued, the accept loop waits,
// so a flood of connections stays in the kernel's backlog instead of
// growing our memory.
class BoundedPool : public httplib::TaskQueue {
public:
    // Runs an HTTP or HTTPS server over a replaceable list of controllers. start() reads the
    // configured token and TLS files, builds a ServedState with the controllers, their trend and
    // the live feed, binds the port, then starts the feed and a listener thread whose connections
    // go to the workers of BoundedPool. The current state is reached through ctx.state, which
    // copies a shared_ptr under Impl::mutex, so setControllers() can swap in a new state while
    // requests finish on the old one.
    BoundedPool(size_t threads, size_t maxWaiting) : maxWaiting_(maxWaiting) {
        // Threads start in the constructor's body, when every member is initialised; started from
        // the initializer list, work() could read shutdown_ before it is set.
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The shutdown_ test lets shutdown() wake a caller that is blocked on a full queue.
        room_.wait(lock, [this] { return jobs_.size() < maxWaiting_ || shutdown_; });
        if (shutdown_) {
            // The job runs on the calling thread and may take long; the workers need the mutex
            // meanwhile to empty the queue.
            lock.unlock();
            return fn();  // serves (and closes) the connection rather than leak its socket
        }
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex, so a worker that has just tested its condition but does not
            // sleep yet cannot miss the wake-up.
            shutdown_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

private:
    void work() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
            // Shutdown ends a worker only when the queue is empty, so jobs already queued still
            // run before the joins in shutdown() return.
            if (jobs_.empty()) return;
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            room_.notify_one();
            lock.unlock();
            fn();
        }
    }
    const size_t maxWaiting_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool shutdown_ = false;
};

// Why binding failed, in the system's words: the library only says that it did.
std::string bindCause(const std::string &host, int port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0)
        return gai_strerror(rc);
    // Remains the answer when this second attempt succeeds, for instance because the port came
    // free in between.
    std::string cause = "cannot bind";
    const int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    const int yes = 1;
    // The same option as on the server's own socket, so that this attempt meets the same
    // conditions as the one that failed.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The text is taken before close(), which may change errno.
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0) cause = strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return cause;
}

bool readable(const std::string &field, const std::string &path, std::string *error) {
    QFile f(QString::fromStdString(path));
    if (f.open(QIODevice::ReadOnly)) return true;
    return *error = field + " " + path + ": " + f.errorString().toStdString(), false;
}

}  // namespace

struct WebServer::Impl {
    ApiContext ctx;
    std::vector<ControllerEntry> initial;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = 0;

    std::mutex mutex;  // state and roundTrips
    std::shared_ptr<ServedState> state;
    std::map<std::string, std::shared_ptr<RoundTrips>> roundTrips;  // by name, so hooks outlive reloads

    // The caller must hold mutex, as makeState() and exchangeHook() do. A name seen before gets
    // its existing object, so its counts carry over a reload.
    std::shared_ptr<RoundTrips> roundTripsOf(const std::string &name) {
        std::shared_ptr<RoundTrips> &rt = roundTrips[name];
        if (!rt) rt = std::make_shared<RoundTrips>();
        return rt;
    }

    // Builds a state without publishing it or starting its feed. It reads ctx.token, so start()
    // must have run secure() first.
    std::shared_ptr<ServedState> makeState(std::vector<ControllerEntry> ctls) {
        auto s = std::make_shared<ServedState>();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Entry i belongs to controller i of ctls: both lists are filled in the same order.
            for (const ControllerEntry &e : ctls) s->roundTrips.push_back(roundTripsOf(e.name));
        }
        // Copied here because the list is moved into the feed below.
        s->ctls = ctls;
        s->trend = std::make_unique<TrendStore>(ctx.settings.trendPoints);
        LiveFeed::Options o;
        o.trendIntervalMs = ctx.settings.trendIntervalMs;
        o.writes = ctx.token.configured();
        s->feed = std::make_unique<LiveFeed>(std::move(ctls), s->trend.get(), o);
        return s;
    }

    bool secure(std::string *error);
    bool bind(std::string *error);
};

bool WebServer::Impl::secure(std::string *error) {
    const HttpSettings &s = ctx.settings;
    if (!s.tokenFile.empty()) {
        std::string token;
        if (!loadToken(s.tokenFile, &token, error)) return false;
        ctx.token = Token(token);
    }
    ctx.loopbackOnly = isLoopback(s.host);
    ctx.readsNeedToken = !ctx.loopbackOnly;
    // On loopback a token is optional; on another host, a missing tokenFile stops the start here,
    // before a port is bound.
    if (ctx.readsNeedToken && !ctx.token.configured())
        return *error = "http.listen " + s.host + ": beyond loopback every request needs a token: set http.tokenFile",
               false;
    // Headers get 64 KiB beside the body's bound.
    if (s.certFile.empty()) return server = std::make_unique<BoundedServer>(64 * 1024 + s.maxBodyBytes), true;
    // Both files are opened first so that the error can name the field and the path; is_valid()
    // gives only a yes or no for the pair.
    if (!readable("http.cert", s.certFile, error) || !readable("http.key", s.keyFile, error)) return false;
    server = std::make_unique<httplib::SSLServer>(s.certFile.c_str(), s.keyFile.c_str());
    if (!server->is_valid())
        return *error = "http.cert " + s.certFile + " and http.key " + s.keyFile +
                        ": not a certificate and its private key (OpenSSL refused them)",
               false;
    return true;
}

bool WebServer::Impl::bind(std::string *error) {
    const HttpSettings &s = ctx.settings;
    const size_t threads = size_t(s.threads);
    // As many connections may wait as are being served: 8 threads allow 8 running and 8 queued.
    // The count is captured by value because the library calls this factory later, once it
    // listens.
    server->new_task_queue = [threads] { return new BoundedPool(threads, threads); };
    // The library's default also sets SO_REUSEPORT, which lets a second
    // server bind the same port unseen; a taken port must refuse the start.
    server->set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_payload_max_length(s.maxBodyBytes);
    server->set_read_timeout(5);
    server->set_write_timeout(5);
    // A kept-alive connection occupies its pool thread between requests, so the idle time and the
    // number of requests are both bounded.
    server->set_keep_alive_timeout(5);
    server->set_keep_alive_max_count(100);
    installRoutes(*server, ctx);
    // Both ways of binding give -1 on failure, so one test of port serves the two; with port 0 the
    // system's choice is stored for port() and url().
    port = s.port == 0 ? server->bind_to_any_port(s.host) : (server->bind_to_port(s.host, s.port) ? s.port : -1);
    if (port > 0) return true;
    return *error = "http.listen " + s.host + ":" + std::to_string(s.port) + ": " + bindCause(s.host, s.port), false;
}

WebServer::WebServer(HttpSettings settings, std::vector<ControllerEntry> controllers) : impl_(new Impl) {
    impl_->ctx.settings = std::move(settings);
    impl_->initial = std::move(controllers);
    // The caller gets a counted reference, which keeps a state alive after setControllers() has
    // replaced it.
    impl_->ctx.state = [impl = impl_.get()] {
        std::lock_guard<std::mutex> lock(impl->mutex);
        return impl->state;
    };
}

WebServer::~WebServer() { stop(); }

bool WebServer::start(std::string *error) {
    // A joinable listener means the server was started and not stopped since, so a repeated call
    // changes nothing.
    if (impl_->listener.joinable()) return true;
    if (!impl_->secure(error)) return false;
    std::shared_ptr<ServedState> s = impl_->makeState(impl_->initial);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->state = s;
    }
    if (!impl_->bind(error)) return false;
    // Started only after the bind, so a refused port leaves no feed running.
    s->feed->start();
    impl_->listener = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
    // The library's stop() does nothing until its loop runs: wait for that,
    // so a stop right after the start cannot leave the loop running.
    for (int ms = 0; !impl_->server->is_running() && ms < 5000; ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void WebServer::stop() {
    std::shared_ptr<ServedState> s = impl_->ctx.state();
    // The feed first: it ends the live streams, whose threads the server's
    // pool would otherwise wait for.
    if (s) s->feed->stop();
    if (impl_->server) impl_->server->stop();
    // Joining makes the listener no longer joinable, so a second stop(), such as the destructor's,
    // skips this.
    if (impl_->listener.joinable()) impl_->listener.join();
}

int WebServer::port() const { return impl_->port; }

std::string WebServer::url() const {
    const std::string &h = impl_->ctx.settings.host;
    return std::string(impl_->ctx.settings.certFile.empty() ? "http://" : "https://") +
           (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(impl_->port) + "/";
}

void WebServer::setControllers(std::vector<ControllerEntry> controllers) {
    std::shared_ptr<ServedState> next = impl_->makeState(std::move(controllers));
    std::shared_ptr<ServedState> old;
    {
        // Held for the swap alone: ctx.state() takes the same mutex, and requests need it while
        // the old state is drained below.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        old = impl_->state;
        impl_->state = next;
    }
    // Before start() there is no listener, and the feed stays idle.
    if (impl_->listener.joinable()) next->feed->start();
    if (!old) return;
    old->feed->stop();  // ends the streams; pages reconnect to the new list
    std::weak_ptr<ServedState> gone = old;
    // Our own reference must go first, or the wait below would never end. For the same reason a
    // thread that holds the old state must not call setControllers(); the wait has no time limit.
    old.reset();
    while (!gone.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::function<void(const tarvik::runtime::Exchange &)> WebServer::exchangeHook(const std::string &name) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::shared_ptr<RoundTrips> rt = impl_->roundTripsOf(name);
    // The hook shares ownership of its RoundTrips and looks nothing up later, so an exchange never
    // waits for Impl::mutex.
    return [rt](const tarvik::runtime::Exchange &e) { rt->observe(e); };
}

}  // namespace tarvik::web
