// SPDX-License-Identifier: Apache-2.0
// The HTTP API against real controllers: in-process simulators, runtime
// controllers, the server on a free loopback port, and a client.
#include "plant.h"
#include "web_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <fstream>
#include <functional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace tarvik::web;
using Clock = std::chrono::steady_clock;

namespace {

// The "wrong token" case below differs from this only in the last digit, 8 for 9, so a comparison
// of a prefix or of the length alone would not pass the test.
const char kToken[] = "test-token-0123456789";

// Gives an empty object when there was no answer or the body is not a JSON object. Looking up a
// key in it then yields an undefined value, so a check on it fails instead of crashing.
QJsonObject json(const httplib::Result &r) {
    return r ? QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object() : QJsonObject();
}

// Tries pred every 20 ms until it holds or the time is up. The predicate's own time, often an HTTP
// request, comes on top of the pause.
bool eventually(const std::function<bool()> &pred, int timeoutMs) {
    for (auto end = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < end;) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline, so a test thread that was held up past the end does not
    // fail a condition that has come true meanwhile.
    return pred();
}

// Each test gets two running controllers, "a" as unit 0 and "b" as unit 1, each with its own
// simulator. No server runs until the test calls serve(), so it can choose the settings first;
// client then talks to that server, while word() looks past it into the simulator.
class WebApi : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(plant.add("a", 0, &error)) << error;
        ASSERT_TRUE(plant.add("b", 0, &error)) << error;
    }
    // A server over the plant; with a token file unless `withToken` is false.
    void serve(bool withToken = true, HttpSettings s = {}) {
        // Port 0 lets the system pick a free one; the client asks the started server which it was.
        s.port = 0;
        if (withToken) {
            s.tokenFile = dir.filePath("token").toStdString();
            // The stream is a temporary, so the file is written and closed at the end of this
            // statement, before the server can read it. The file ends in a newline that is not
            // part of the token the tests send.
            std::ofstream(s.tokenFile) << kToken << "\n";
            chmod(s.tokenFile.c_str(), 0600);
        }
        server = std::make_unique<WebServer>(s, plant.entries());
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    }
    // A null token leaves out the Authorization header altogether, which is a different case from
    // a wrong token.
    httplib::Result write(const std::string &path, const std::string &body, const char *token = kToken,
                          const char *type = "application/json") {
        httplib::Headers h;
        if (token) h.emplace("Authorization", std::string("Bearer ") + token);
        return client->Post(path.c_str(), h, body, type);
    }
    // Reads the simulator's register directly, so it shows what really arrived there, whatever the
    // API reports.
    uint16_t word(size_t unit, int address) { return plant.unit(unit).sim->registers().word(0, webtest::kArea, address); }
    QJsonObject variable(const char *ctl, const char *name) {
        return json(client->Get((std::string("/api/controllers/") + ctl + "/variables/" + name).c_str()));
    }

    // The order of these members matters, as they are destroyed from the last to the first: the
    // client, then the server, then the plant whose controllers the server points to, and the
    // directory with the token file at the end.
    QTemporaryDir dir;
    webtest::Plant plant;
    std::unique_ptr<WebServer> server;
    std::unique_ptr<httplib::Client> client;
};

}  // namespace

TEST_F(WebApi, ReadsShowEveryControllerAndFollowTheSimulator) {
    serve();
    plant.unit(0).sim->registers().setWord(0, webtest::kArea, webtest::kSpeed, 1234);
    // The value reaches the API only after the controller has polled the simulator again, hence
    // the wait.
    ASSERT_TRUE(eventually([&] { return variable("a", "speed")["value"] == 1234; }, 3000)) << "speed never read";
    const QJsonObject v = variable("a", "speed");
    EXPECT_EQ(v["quality"], "good");
    EXPECT_EQ(v["unit"], "rpm");
    EXPECT_EQ(v["raw"].toArray(), QJsonArray{1234});
    EXPECT_TRUE(v["timestamp"].toString().endsWith('Z')) << v["timestamp"].toString().toStdString();
    // The default of -1 makes a missing or non-numeric ageMs fail this check.
    EXPECT_GE(v["ageMs"].toInt(-1), 0);

    const QJsonObject all = json(client->Get("/api/controllers"));
    ASSERT_EQ(all["controllers"].toArray().size(), 2);
    EXPECT_EQ(all["controllers"][1]["name"], "b");
    EXPECT_EQ(all["writes"], true);
    const QJsonObject list = json(client->Get("/api/controllers/b/variables"));
    // The plant was built without extra variables, so just the five fixed ones are listed, in the
    // order of the configuration.
    EXPECT_EQ(list["variables"].toArray().size(), 5);
    EXPECT_EQ(list["variables"][3]["name"], "lamps");

    // The paths that must give 404, each with a piece of the message that names what was not
    // found. In the a%2Fb case the escaped slash has to stay inside the controller's name: were it
    // decoded before the path is split, the message could not name "a/b".
    struct Missing {
        const char *path;
        const char *error;
    } missing[] = {
        {"/api/controllers/zz/variables", "no controller named \"zz\""},
        {"/api/controllers/a/variables/nope", "has no variable \"nope\""},
        {"/api/controllers/a%2Fb/variables", "no controller named \"a/b\""},
        {"/api/nothing", "no such resource"},
        {"/api/controllers/a/writes/999", "no write 999"},
    };
    for (const Missing &m : missing) {
        const httplib::Result r = client->Get(m.path);
        ASSERT_TRUE(r) << m.path;
        EXPECT_EQ(r->status, 404) << m.path;
        EXPECT_NE(json(r)["error"].toString().toStdString().find(m.error), std::string::npos) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    }
}

TEST_F(WebApi, PageIsServedWithAStrictPolicy) {
    serve();
    for (const char *path : {"/", "/panel.js", "/panel.css", "/uPlot.iife.min.js"}) {
        const httplib::Result r = client->Get(path);
        ASSERT_TRUE(r && r->status == 200) << path;
        // The page and its scripts and styles must each carry the policy, so every path is
        // checked, not only the root.
        EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(r->has_header("Set-Cookie"));
    }
    EXPECT_NE(client->Get("/")->body.find("<script src=\"/panel.js\""), std::string::npos);
    // A page elsewhere whose name was rebound to 127.0.0.1 sends its own Host.
    const httplib::Result r = client->Get("/api/controllers", {{"Host", "attacker.example:8080"}});
    ASSERT_TRUE(r);
    // The connection comes from loopback like all the others here, so the server can tell this
    // request apart only by its Host header.
    EXPECT_EQ(r->status, 421);
}

TEST_F(WebApi, WritesNeedTheTokenAndGoodInputAndNothingElseIsWritten) {
    serve();
    // A start value that no refused request carries, so a write that slipped through shows up as a
    // change from 5.
    plant.unit(0).sim->registers().setWord(0, webtest::kArea, webtest::kSpeed, 5);
    const std::string speed = "/api/controllers/a/variables/speed";
    // One request per reason for refusal, with the expected status and a piece of the error text.
    // The rows keep pointers into speed, which therefore has to live as long as the table. The out
    // of range value, 70000, does not fit uint16: cut to 16 bits it would be 4464, and must be
    // refused rather than written like that.
    struct Refused {
        const char *what, *path, *body, *token, *type;
        int status;
        const char *error;
    } refused[] = {
        {"no token", speed.c_str(), R"({"value": 42})", nullptr, "application/json", 401, "Authorization: Bearer"},
        {"wrong token", speed.c_str(), R"({"value": 42})", "test-token-0123456788", "application/json", 401, "Bearer"},
        {"bad JSON", speed.c_str(), R"({"value": 42)", kToken, "application/json", 400, "bad JSON"},
        {"no value", speed.c_str(), R"({"val": 42})", kToken, "application/json", 400, "{\"value\""},
        {"object value", speed.c_str(), R"({"value": {"x": 1}})", kToken, "application/json", 400, "expected a number"},
        {"form post", speed.c_str(), "value=42", kToken, "application/x-www-form-urlencoded", 415, "application/json"},
        {"out of range", speed.c_str(), R"({"value": 70000})", kToken, "application/json", 422, ""},
        {"not writable", "/api/controllers/a/variables/counter", R"({"value": 1})", kToken, "application/json", 403,
         "not writable"},
        {"unknown variable", "/api/controllers/a/variables/nope", R"({"value": 1})", kToken, "application/json", 404,
         "no variable"},
        {"unknown controller", "/api/controllers/x/variables/speed", R"({"value": 1})", kToken, "application/json",
         404, "no controller"},
    };
    for (const Refused &c : refused) {
        const httplib::Result r = write(c.path, c.body, c.token, c.type);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        EXPECT_NE(json(r)["error"].toString().toStdString().find(c.error), std::string::npos) << c.what << ": " << r->body;
        EXPECT_EQ(r->body.find(kToken), std::string::npos) << "the token is never echoed";
    }
    // Writes travel to the simulator in the background, so a wrongly accepted one might not be
    // there yet. 300 ms is three poll intervals of 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(word(0, webtest::kSpeed), 5) << "a refused write reached the controller";
    // These two carry no token and still get 405, not 401: the method is turned down whatever the
    // authorization.
    EXPECT_EQ(client->Put(speed.c_str(), R"({"value": 1})", "application/json")->status, 405);
    EXPECT_EQ(client->Delete(speed.c_str())->status, 405);

    const httplib::Result ok = write(speed, R"({"value": 777})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
    // The state "written" comes with status 200, so the register can be checked at once, without
    // waiting.
    EXPECT_EQ(json(ok)["state"], "written") << ok->body;
    EXPECT_EQ(word(0, webtest::kSpeed), 777);
    EXPECT_EQ(word(1, webtest::kSpeed), 0) << "the other controller is untouched";
    // An array variable takes one element for each of its count, here four bits.
    const httplib::Result bits = write("/api/controllers/a/variables/lamps", R"({"value": [1, 0, 1, 1]})");
    EXPECT_EQ(json(bits)["state"], "written") << bits->body;
}

TEST_F(WebApi, WithoutATokenFileEveryWriteIsRefused) {
    serve(false);
    // The request does carry a token, but with no token file on the server there is nothing it
    // could match, so the answer is 403 and not 401.
    const httplib::Result r = write("/api/controllers/a/variables/speed", R"({"value": 9})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_NE(r->body.find("writes are disabled"), std::string::npos) << r->body;
    EXPECT_EQ(json(client->Get("/api/controllers"))["writes"], false);
    EXPECT_EQ(word(0, webtest::kSpeed), 0);
}

TEST_F(WebApi, AWriteNotFinalInTimeIsAnswered202WithWhereToLook) {
    HttpSettings s;
    // The server waits only 1 ms for the outcome, so together with the stopped simulator the write
    // cannot be final when the answer is due.
    s.writeWaitMs = 1;
    serve(true, s);
    plant.stopSim(0);  // nothing answers: the write stays pending for a while
    const httplib::Result r = write("/api/controllers/a/variables/speed", R"({"value": 3})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    const std::string location = r->get_header_value("Location");
    // rfind with position 0 finds a match only at the very start, so this tests for the prefix;
    // the rest of the path identifies the write.
    EXPECT_EQ(location.rfind("/api/controllers/a/writes/", 0), 0u) << location;
    const QJsonObject o = json(client->Get(location.c_str()));
    EXPECT_EQ(o["ticket"], json(r)["ticket"]);
    // Only that there is a state is checked: the write may have moved on between the two requests,
    // so its exact value depends on timing.
    EXPECT_FALSE(o["state"].toString().isEmpty());
}

namespace {

// Reads the live stream on a thread of its own and keeps what came.
struct StreamReader {
    explicit StreamReader(int port) : cli("127.0.0.1", port) {
        // Allows 10 s without data. This is longer than the 3 s that the reload test waits for the
        // end of a stream, so a timeout here cannot pass for the server closing it.
        cli.set_read_timeout(10, 0);
        // Get blocks for as long as the stream lasts, so it runs on its own thread. It starts in
        // the constructor's body, when all the members it uses have been constructed.
        thread = std::thread([this] {
            cli.Get("/api/events", [this](const char *data, size_t n) {
                std::lock_guard<std::mutex> lock(mutex);
                text.append(data, n);
                // Returning false makes the client give up the transfer, so Get returns.
                return !done;
            });
            // Set however Get came to return: closed by the server, failed or cancelled from the
            // destructor.
            ended = true;
        });
    }
    ~StreamReader() {
        // done goes first, so data arriving now ends the transfer; stop() then wakes a read that
        // is waiting for data. The join has to come before the members go, since the thread uses
        // them.
        done = true;
        cli.stop();
        thread.join();
    }
    // Returns a copy made under the lock, because the reader thread may append at any moment.
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }
    httplib::Client cli;
    std::mutex mutex;
    std::string text;
    std::atomic<bool> done{false}, ended{false};
    std::thread thread;
};


// Sends a request line and then `lines` header lines of 1007 bytes; the
// bytes the server took, and the start of its answer in *reply.
size_t headerFlood(int port, int lines, std::string *reply) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return ::close(fd), 0;
    const std::string start = "GET /api/controllers HTTP/1.1\r\nHost: localhost\r\n";
    // 5 bytes of name and separator, 1000 of value and 2 of line end make the 1007.
    const std::string line = "X-A: " + std::string(1000, 'a') + "\r\n";
    size_t sent = size_t(::send(fd, start.data(), start.size(), MSG_NOSIGNAL));
    for (int k = 0; k < lines; ++k) {
        // Once the server has closed the connection, a send fails. MSG_NOSIGNAL turns that into an
        // error return, which ends the loop, instead of a SIGPIPE that would kill the test
        // process.
        const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    // Zeroed, and read one byte short of its size, so the text always ends in a null. If the
    // connection was reset, recv fails and *reply keeps what it had.
    char buf[64] = {};
    if (::recv(fd, buf, sizeof buf - 1, 0) > 0) *reply = buf;
    ::close(fd);
    return sent;
}
}  // namespace

TEST_F(WebApi, StreamStartsWithASnapshotThenCarriesChangesAndStaleness) {
    serve();
    StreamReader stream(server->port());
    ASSERT_TRUE(eventually([&] { return stream.received().find("event: snapshot") != std::string::npos; }, 3000));
    // The first "event:" in the text must be the one of the snapshot, so no change can come ahead
    // of the state it applies to.
    EXPECT_EQ(stream.received().find("event: snapshot"), stream.received().find("event:"));
    EXPECT_NE(stream.received().find("\"writes\":true"), std::string::npos);

    plant.unit(1).sim->registers().setWord(0, webtest::kArea, webtest::kSpeed, 4321);
    const auto set = Clock::now();
    // The two leading numbers are places in the lists: controller 1 is "b" and variable 1 is
    // speed, the second one in the configuration. The value travels as a string.
    ASSERT_TRUE(eventually([&] { return stream.received().find("[1,1,\"4321\",\"good\"") != std::string::npos; }, 2000))
        << stream.received().substr(0, 2000);
    EXPECT_LT(Clock::now() - set, std::chrono::seconds(2));

    plant.stopSim(1);
    // The configuration lets values age 1000 ms, so 5 s leaves ample room. The entry keeps the
    // last value, 4321, and only its quality changes.
    EXPECT_TRUE(eventually([&] { return stream.received().find("[1,1,\"4321\",\"stale\"") != std::string::npos; }, 5000))
        << "the stopped controller's values never turned stale on the stream";
    EXPECT_EQ(variable("b", "speed")["quality"], "stale");
    EXPECT_EQ(variable("a", "speed")["quality"], "good") << "the other controller is not affected";
}

TEST_F(WebApi, TrendHasPointsOncePerInterval) {
    HttpSettings s;
    // Three points at 200 ms each need roughly 600 ms, well within the 3 s allowed below.
    s.trendIntervalMs = 200;
    serve(true, s);
    plant.unit(0).sim->registers().setWord(0, webtest::kArea, webtest::kSpeed, 10);
    ASSERT_TRUE(eventually([&] {
        return json(client->Get("/api/controllers/a/variables/speed/trend"))["values"].toArray().size() >= 3;
    }, 3000));
    const QJsonObject t = json(client->Get("/api/controllers/a/variables/speed/trend"));
    // Only the newest point is sure to be 10; the first may have been taken before the controller
    // read the new value.
    EXPECT_EQ(t["values"].toArray().last(), 10);
    EXPECT_EQ(t["times"].toArray().size(), t["values"].toArray().size());
    EXPECT_TRUE(json(client->Get("/api/controllers/a/variables/label/trend"))["values"].toArray().isEmpty())
        << "a string has no trend";
}

TEST_F(WebApi, MetricsInPrometheusTextFormat) {
    // Runs once without and once with the metrics per variable, over the same plant; the other
    // lines must be there both times.
    for (bool variables : {false, true}) {
        HttpSettings s;
        s.variableMetrics = variables;
        serve(true, s);
        plant.unit(0).controller->waitExchange(2000);
        // The link gauge for "b" and the value of speed are checked below, so both controllers
        // must have been read successfully before the metrics are fetched.
        ASSERT_TRUE(eventually([&] {
            return variable("a", "speed")["quality"] == "good" && variable("b", "speed")["quality"] == "good";
        }, 3000));
        const httplib::Result r = client->Get("/metrics");
        ASSERT_TRUE(r && r->status == 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        const std::string &m = r->body;
        for (const char *line : {"# TYPE tarvik_requests_total counter\n", "tarvik_link_up{controller=\"b\"} 1\n",
                                 "# TYPE tarvik_round_trip_seconds histogram\n", "le=\"+Inf\"}",
                                 "tarvik_status_total{controller=\"a\",code=\"", "process_resident_memory_bytes "})
            EXPECT_NE(m.find(line), std::string::npos) << line;
        // Compares "the line was found" with the setting, so the line must be absent in the first
        // round and present in the second. The value is 0 because this test sets no register.
        EXPECT_EQ(m.find("tarvik_variable{controller=\"a\",station=\"0\",name=\"speed\",quality=\"good\"} 0\n") !=
                      std::string::npos,
                  variables)
            << m;
        EXPECT_EQ(m.find("name=\"label\""), std::string::npos) << "a string is no gauge";
        // Takes the old server down before serve() makes the next one; otherwise both would exist
        // for a moment.
        server.reset();
    }
}

TEST_F(WebApi, BoundsOnBodiesHeadersStreamsAndAFlood) {
    HttpSettings s;
    s.maxStreams = 2;
    serve(true, s);
    // One byte over the limit, the smallest body that must be refused.
    const httplib::Result big = write("/api/controllers/a/variables/speed", std::string(s.maxBodyBytes + 1, ' '));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(word(0, webtest::kSpeed), 0);
    const httplib::Result longHeader = client->Get("/api/controllers", {{"X-Long", std::string(20000, 'x')}});
    // No answer at all is accepted too, as the server may simply drop the connection; what must
    // not happen is a normal reply.
    EXPECT_TRUE(!longHeader || longHeader->status >= 400) << "a 20 kB header line was taken";
    const httplib::Result longTarget = client->Get(("/api/controllers/" + std::string(20000, 'x')).c_str());
    EXPECT_TRUE(!longTarget || longTarget->status == 414 || longTarget->status == 400);

    // Header lines without end, each under the library's line bound: refused
    // once the request passes its budget, not read into memory for ever.
    std::string reply;
    // The whole flood would be 20000 times 1007, or 20,140,000 bytes. Having sent less means that
    // the server hung up on the way.
    const size_t line = 1007, sent = headerFlood(server->port(), 20000, &reply);
    EXPECT_LT(sent, 20000u * line) << "20 MB of headers were all taken";
    // The answer may be lost when the connection is reset while data is still being sent, so an
    // empty reply is allowed.
    EXPECT_TRUE(reply.empty() || reply.find(" 400 ") != std::string::npos) << reply;

    StreamReader one(server->port()), two(server->port());
    // Both streams must have received something before the third is tried, or they might not yet
    // count towards the bound.
    ASSERT_TRUE(eventually([&] { return !one.received().empty() && !two.received().empty(); }, 3000));
    const httplib::Result third = client->Get("/api/events");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 503) << "a third stream over the bound of two";

    // Many clients at once, each asking as fast as it can: every answer is a
    // whole one, and the server still answers at once afterwards.
    std::atomic<int> good{0}, other{0};
    // 32 threads with 100 requests each make the 3200 checked below. Each thread has a client of
    // its own, and the two streams stay open all the while.
    std::vector<std::thread> flood;
    for (int t = 0; t < 32; ++t)
        flood.emplace_back([&] {
            httplib::Client c("127.0.0.1", server->port());
            for (int k = 0; k < 100; ++k) {
                const httplib::Result r = c.Get("/api/controllers/a/variables");
                (r && r->status == 200 ? good : other)++;
            }
        });
    for (std::thread &t : flood) t.join();
    EXPECT_EQ(good + other, 3200);
    // Tolerates up to 199 failures, since some connections may be turned away under this load.
    EXPECT_GT(good, 3000) << other << " requests failed";
    const auto before = Clock::now();
    EXPECT_EQ(client->Get("/api/controllers")->status, 200);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
}

TEST_F(WebApi, StartIsRefusedWithItsCause) {
    // This server keeps running so that its port is taken in the first case.
    serve(false);
    // Each case changes only what it is about on otherwise good settings, so the error can have no
    // other cause. The name in the last one ends in .invalid, a domain reserved so that it never
    // resolves.
    struct Case {
        const char *what;
        std::function<void(HttpSettings &)> set;
        const char *error;
    } cases[] = {
        {"port taken", [&](HttpSettings &s) { s.port = server->port(); }, "Address already in use"},
        {"beyond loopback without a token", [](HttpSettings &s) { s.host = "0.0.0.0"; }, "set http.tokenFile"},
        {"missing token file", [&](HttpSettings &s) { s.tokenFile = dir.filePath("none").toStdString(); },
         "http.tokenFile"},
        {"missing certificate",
         [&](HttpSettings &s) {
             // Both files are named, so the complaint is about a file that is not there and not
             // about one half of the pair being left out.
             s.certFile = dir.filePath("none.pem").toStdString();
             s.keyFile = s.certFile;
         },
         "http.cert"},
        {"no such host", [](HttpSettings &s) { s.host = "no-such-host.invalid"; }, "http.listen"},
    };
    for (const Case &c : cases) {
        HttpSettings s;
        s.port = 0;
        c.set(s);
        WebServer other(s, plant.entries());
        std::string error;
        EXPECT_FALSE(other.start(&error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

TEST_F(WebApi, ServesOverTlsWhenGivenACertificateAndKey) {
    const std::string cert = dir.filePath("cert.pem").toStdString(), key = dir.filePath("key.pem").toStdString();
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key +
                            " -out " + cert + " >/dev/null 2>&1";
    // The certificate is made on the spot by the openssl command, so a machine without it skips
    // the test rather than failing it.
    if (system(cmd.c_str()) != 0) GTEST_SKIP() << "no openssl command to make a certificate";
    HttpSettings s;
    s.certFile = cert;
    s.keyFile = key;
    serve(false, s);
    EXPECT_EQ(server->url().rfind("https://", 0), 0u);
    httplib::SSLClient tls("127.0.0.1", server->port());
    // The certificate is self-signed and no authority vouches for it, so a client that verified it
    // would refuse to connect.
    tls.enable_server_certificate_verification(false);
    const httplib::Result r = tls.Get("/api/controllers");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(json(r)["controllers"].toArray().size(), 2);
    // The client made by serve() speaks plain HTTP to the same port and must get no answer.
    EXPECT_FALSE(client->Get("/api/controllers")) << "plain HTTP on the TLS port";
}

TEST_F(WebApi, ReloadReplacesTheListAndEndsOldStreams) {
    serve();
    StreamReader stream(server->port());
    // The stream has to be open before the reload, or there would be no old stream to end.
    ASSERT_TRUE(eventually([&] { return !stream.received().empty(); }, 3000));
    // Copies the entry of "b" alone. Controller "a" goes on running in the plant; only the server
    // stops knowing it.
    std::vector<ControllerEntry> onlyB{plant.entries()[1]};
    server->setControllers(onlyB);
    const QJsonArray list = json(client->Get("/api/controllers"))["controllers"].toArray();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]["name"], "b");
    EXPECT_EQ(client->Get("/api/controllers/a/variables")->status, 404);
    // The reader has not asked to stop, so the Get that returns here was ended from the server's
    // side.
    EXPECT_TRUE(eventually([&] { return stream.ended.load(); }, 3000))
        << "the old stream is still open";
}
