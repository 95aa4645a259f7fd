// SPDX-License-Identifier: Apache-2.0
#include "api.h"

#include "assets.h"
#include "json_text.h"

#include <httplib.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarvik::web {

using tarvik::runtime::Controller;
using tarvik::runtime::WriteOutcome;
using tarvik::runtime::WriteState;

// Answers the web server's HTTP requests with JSON about controllers, variables, trends and
// writes, with metrics text, a live event stream and the panel's embedded files. installRoutes
// sends GET and POST to one handler, which takes the current ServedState, splits the target into
// segments, applies the guards in admitted and lets a dispatcher pick the route by segment count
// and words. Routes turn names into indices through indexOf and locate; the same index addresses
// ctls, roundTrips, the feed's summaries and the trend store, so these must keep one order.
int ServedState::indexOf(const std::string &name) const {
    for (size_t i = 0; i < ctls.size(); ++i)
        if (ctls[i].name == name) return int(i);
    return -1;
}

namespace {

// Every answer is JSON but the panel's files, the stream and the metrics.
void reply(httplib::Response &res, int status, const std::string &json) {
    res.status = status;
    res.set_content(json, "application/json");
}

// The message may quote names taken from the request, so it passes through jsonString, which also
// supplies the surrounding quotes.
void fail(httplib::Response &res, int status, const std::string &why) {
    reply(res, status, "{\"error\":" + jsonString(why) + "}");
}

// The request's path as segments, each percent-decoded, so that a name
// holding "/" or a space is reached as %2F or %20.
std::vector<std::string> segments(const httplib::Request &req) {
    // Works on the raw target, since the library has already decoded req.path and an encoded slash
    // could no longer be told from a separator there.
    const std::string target = req.target.substr(0, req.target.find('?'));
    std::vector<std::string> out;
    // Splitting comes before decoding: "/api/controllers/a%2Fb" gives "api", "controllers", "a/b".
    // Empty parts are dropped, so doubled or trailing slashes do not change the segment count the
    // dispatchers match on.
    for (const QByteArray &part : QByteArray::fromStdString(target).split('/'))
        if (!part.isEmpty()) out.push_back(QByteArray::fromPercentEncoding(part).toStdString());
    return out;
}

const char *writeStateName(WriteState s) {
    switch (s) {
    case WriteState::pending: return "pending";
    case WriteState::written: return "written";
    case WriteState::partlyWritten: return "partly written";
    case WriteState::notWritten: return "not written";
    case WriteState::refused: return "refused";
    default: return "unknown";
    }
}

// `var` may be empty: getWrite knows a write only by its ticket and passes no variable name.
std::string outcomeJson(const std::string &ctl, const std::string &var, uint64_t ticket, const WriteOutcome &o) {
    std::string out = "{\"controller\":" + jsonString(ctl) + ",\"variable\":" + jsonString(var) +
                      ",\"ticket\":" + std::to_string(ticket) + ",\"state\":" + jsonString(writeStateName(o.state)) +
                      ",\"final\":" + (o.final ? "true" : "false") + ",\"text\":" + jsonString(o.text) +
                      ",\"failureStatus\":" + std::to_string(o.failureStatus) +
                      ",\"requeues\":" + std::to_string(o.requeues) + "}";
    return out;
}

// Reads the value once into `v`, so quality, text, raw data and times in one object describe the
// same reading. `i` must be below variableCount(). v.json goes in unquoted because it is already
// JSON, and null replaces it while the value is not known.
std::string variableJson(const Controller &c, size_t i) {
    const tarvik::runtime::Variable &var = c.variable(i);
    const tarvik::runtime::Value v = c.value(i);
    std::string out = "{\"name\":" + jsonString(var.name) + ",\"station\":" + std::to_string(c.config().stationOf(var)) +
                      ",\"unit\":" + jsonString(v.unit) + ",\"writable\":" + (var.writable ? "true" : "false") +
                      ",\"quality\":" + jsonString(tarvik::runtime::qualityName(v.quality)) +
                      ",\"known\":" + (v.known ? "true" : "false") + ",\"value\":" + (v.known ? v.json : "null") +
                      ",\"text\":" + jsonString(v.text) + ",\"raw\":[";
    for (size_t k = 0; k < v.raw.size(); ++k) out.append(k ? "," : "").append(std::to_string(v.raw[k]));
    // A negative timestamp means there is none: "timestamp" becomes null, while "timestampMs"
    // still carries the negative number.
    out.append("],\"timestamp\":").append(v.timestampMs < 0 ? "null" : jsonString(isoTime(v.timestampMs)));
    out.append(",\"timestampMs\":").append(std::to_string(v.timestampMs));
    out.append(",\"ageMs\":").append(std::to_string(v.ageMs));
    out.append(",\"lastStatus\":").append(std::to_string(v.lastStatus)).append("}");
    return out;
}

// Link, rate and last error come from the summary `s`, the rest from the controller's entry, so
// the caller must pass the summary that belongs to `e`.
std::string controllerJson(const ControllerEntry &e, const LiveFeed::Summary &s) {
    const tarvik::runtime::Settings cfg = e.controller->config().settings();
    std::string rate;
    // Keeps one decimal: 12.34 becomes 123.4, rounds to 123 and is sent as 12.3.
    appendJsonNumber(&rate, std::round(s.rate * 10) / 10);
    return "{\"name\":" + jsonString(e.name) + ",\"link\":" + jsonString(s.link.text) +
           ",\"up\":" + (s.link.up ? "true" : "false") + ",\"cause\":" + jsonString(s.link.cause) +
           ",\"rate\":" + rate + ",\"lastError\":" + jsonString(s.lastError) +
           ",\"host\":" + jsonString(cfg.host) + ",\"port\":" + std::to_string(cfg.port) +
           ",\"transport\":" + (cfg.transport == tarvik::runtime::Transport::udp ? "\"udp\"" : "\"tcp\"") +
           ",\"variables\":" + std::to_string(e.controller->variableCount()) + "}";
}

}  // namespace

namespace {

// What a route needs for one request. The references are valid only while the handler runs, so
// nothing that outlives it, such as a stream's callbacks, may capture a Call.
struct Call {
    ApiContext &ctx;
    ServedState &state;
    const httplib::Request &req;
    httplib::Response &res;
    std::vector<std::string> seg;
};

// The controller seg[2] and, with `withVariable`, its variable seg[4];
// false after answering 404.
bool locate(Call &c, bool withVariable, int *ctl, int *var) {
    *ctl = c.state.indexOf(c.seg[2]);
    // fail returns nothing; the comma makes the whole expression false. seg[2] and seg[4] are read
    // without a length check here, so the dispatchers must have matched at least 3 segments, or 5
    // with `withVariable`.
    if (*ctl < 0) return fail(c.res, 404, "no controller named \"" + c.seg[2] + "\""), false;
    if (!withVariable) return true;
    *var = c.state.ctls[*ctl].controller->indexOf(c.seg[4]);
    if (*var < 0) return fail(c.res, 404, "controller \"" + c.seg[2] + "\" has no variable \"" + c.seg[4] + "\""), false;
    return true;
}

void getControllers(Call &c) {
    // Summaries are matched to controllers by position, both when the link is refreshed and when
    // the JSON is built.
    std::vector<LiveFeed::Summary> sums = c.state.feed->summaries();
    for (size_t i = 0; i < sums.size(); ++i) sums[i].link = linkOf(c.state.ctls[i]);  // now, not as of the last tick
    // "writes" tells the client whether a token is configured; without one writeAllowed refuses
    // each POST with 403.
    std::string out = std::string("{\"writes\":") + (c.ctx.token.configured() ? "true" : "false") + ",\"controllers\":[";
    for (size_t i = 0; i < c.state.ctls.size(); ++i)
        out.append(i ? "," : "").append(controllerJson(c.state.ctls[i], sums[i]));
    reply(c.res, 200, out + "]}");
}

void getVariables(Call &c) {
    int ctl = -1, var = -1;
    if (!locate(c, false, &ctl, &var)) return;
    const Controller &controller = *c.state.ctls[ctl].controller;
    std::string out = "{\"controller\":" + jsonString(c.seg[2]) + ",\"variables\":[";
    for (size_t i = 0; i < controller.variableCount(); ++i) out.append(i ? "," : "").append(variableJson(controller, i));
    reply(c.res, 200, out + "]}");
}

void getVariable(Call &c) {
    int ctl = -1, var = -1;
    if (locate(c, true, &ctl, &var)) reply(c.res, 200, variableJson(*c.state.ctls[ctl].controller, size_t(var)));
}

// Sends the series as two parallel arrays: times[k] belongs to values[k]. "points" is the store's
// own figure and not the length of this series, which the client takes from the arrays.
void getTrend(Call &c) {
    int ctl = -1, var = -1;
    if (!locate(c, true, &ctl, &var)) return;
    const TrendStore::Series s = c.state.trend->series(size_t(ctl), size_t(var));
    std::string out = "{\"controller\":" + jsonString(c.seg[2]) + ",\"variable\":" + jsonString(c.seg[4]) +
                      ",\"intervalMs\":" + std::to_string(c.ctx.settings.trendIntervalMs) +
                      ",\"points\":" + std::to_string(c.state.trend->points()) + ",\"times\":[";
    for (size_t k = 0; k < s.timesMs.size(); ++k) out.append(k ? "," : "").append(std::to_string(s.timesMs[k]));
    out.append("],\"values\":[");
    for (size_t k = 0; k < s.values.size(); ++k) {
        if (k) out.push_back(',');
        appendJsonNumber(&out, s.values[k]);
    }
    reply(c.res, 200, out + "]}");
}

void getWrite(Call &c) {
    int ctl = -1, var = -1;
    if (!locate(c, false, &ctl, &var)) return;
    bool ok = false;
    // A segment that is not an unsigned decimal number leaves `ok` false, and the controller is
    // then not asked at all.
    const uint64_t ticket = QByteArray::fromStdString(c.seg[4]).toULongLong(&ok);
    const WriteOutcome o = ok ? c.state.ctls[ctl].controller->writeOutcome(ticket) : WriteOutcome{};
    // An unknown state is answered as 404, so a client polling a ticket must be ready for that as
    // well as for an outcome.
    if (o.state == WriteState::unknown) return fail(c.res, 404, "no write " + c.seg[4] + " on \"" + c.seg[2] + "\"");
    reply(c.res, 200, outcomeJson(c.seg[2], "", ticket, o));
}

void getMetrics(Call &c) {
    std::vector<MetricsSource> src;
    // The sources hold pointers into c.state, which stays alive until the text has been built
    // below. The link state is read afresh for each request.
    for (size_t i = 0; i < c.state.ctls.size(); ++i)
        src.push_back({&c.state.ctls[i], linkOf(c.state.ctls[i]), c.state.roundTrips[i].get()});
    const ServerGauges g{c.state.trend->bytes(), c.ctx.streams.load()};
    // The content type is the one of the Prometheus text format, which scrapers use to choose
    // their parser.
    c.res.set_content(metricsText(src, g, c.ctx.settings.variableMetrics), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

namespace {

// {"value": V} to the text the runtime takes: a number as written
// shortest, a string as it is, true/false as 1/0, an array comma-joined.
bool valueText(const QJsonValue &v, std::string *text, std::string *error) {
    // The shortest form that reads back to the same double: 0.1 stays "0.1" and does not become
    // "0.10000000000000001".
    if (v.isDouble()) return *text = QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest).toStdString(), true;
    if (v.isString()) return *text = v.toString().toStdString(), true;
    if (v.isBool()) return *text = v.toBool() ? "1" : "0", true;
    // An empty array falls through to the error at the end, as null and objects do.
    if (v.isArray() && !v.toArray().isEmpty()) {
        std::string out, part;
        for (const QJsonValue &e : v.toArray()) {
            // Nested arrays are refused before the recursive call, so recursion goes one level
            // deep at most. The element's own error is replaced by one that speaks of the array.
            // For [1.5, true] the parts are "1.5" and "1", joined to "1.5,1".
            if (e.isArray() || !valueText(e, &part, error)) return *error = "\"value\": an array of numbers or strings", false;
            out.append(out.empty() ? "" : ",").append(part);
        }
        return *text = out, true;
    }
    return *error = "\"value\": expected a number, a string, true/false or an array of them", false;
}

bool bodyValue(Call &c, std::string *text) {
    const std::string type = c.req.get_header_value("Content-Type");
    // Compares only the first 16 characters, the length of "application/json", so a parameter such
    // as "; charset=utf-8" may follow. An HTML form cannot send this type, and a script on another
    // origin needs a preflight for it, which installRoutes answers with 405.
    if (type.compare(0, 16, "application/json") != 0)
        return fail(c.res, 415, "a write is sent as Content-Type: application/json"), false;
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(c.req.body), &pe);
    if (pe.error != QJsonParseError::NoError)
        return fail(c.res, 400, "bad JSON at offset " + std::to_string(pe.offset) + ": " +
                                    pe.errorString().toStdString()), false;
    // Only the presence of the key is checked here; {"value": null} passes and is then refused by
    // valueText.
    if (!doc.isObject() || !doc.object().contains("value"))
        return fail(c.res, 400, "expected an object {\"value\": ...}"), false;
    std::string error;
    if (!valueText(doc.object().value("value"), text, &error)) return fail(c.res, 400, error), false;
    return true;
}

// Who may write: a token file must be configured, and the request must
// carry its token. 403 when writes are off, 401 for a missing or wrong token.
bool writeAllowed(Call &c) {
    // Checked before the header, so with writes off the client learns that no token would help,
    // instead of being asked for one.
    if (!c.ctx.token.configured())
        return fail(c.res, 403, "writes are disabled: the server has no token file (http.tokenFile)"), false;
    if (!c.ctx.token.accepts(c.req.get_header_value("Authorization"))) {
        // HTTP requires a 401 to name the expected scheme in this header.
        c.res.set_header("WWW-Authenticate", "Bearer");
        return fail(c.res, 401, "a write needs the header Authorization: Bearer TOKEN"), false;
    }
    return true;
}

// The order of checks decides the answer: permission first, so a caller without the token does not
// learn which names exist, then the names, the writable flag and the body. Nothing is queued until
// all have passed.
void postVariable(Call &c) {
    int ctl = -1, var = -1;
    std::string text, error;
    if (!writeAllowed(c) || !locate(c, true, &ctl, &var)) return;
    Controller &controller = *c.state.ctls[ctl].controller;
    if (!controller.variable(size_t(var)).writable)
        return fail(c.res, 403, "variable \"" + c.seg[4] + "\" is not writable (\"writable\": true in the configuration)");
    if (!bodyValue(c, &text)) return;
    // Ticket 0 means the controller did not take the write, and `error` then holds the reason.
    // Both cases are logged below before the answer goes out.
    const uint64_t ticket = controller.queueWrite(size_t(var), text, &error);
    fprintf(stderr, "web: write %s/%s = %s from %s: %s\n", c.seg[2].c_str(), c.seg[4].c_str(),
            jsonString(text).c_str(), c.req.remote_addr.c_str(), ticket ? "queued" : error.c_str());
    if (!ticket) return fail(c.res, 422, error);
    WriteOutcome o;
    // Holds this request's thread for up to writeWaitMs, so that a write settled in that time is
    // answered directly with its outcome.
    if (!controller.waitWrite(ticket, c.ctx.settings.writeWaitMs, &o)) {
        // The wait ran out: the outcome is read again for the 202 answer, and Location names the
        // address where getWrite reports on the ticket later. The controller's name is encoded
        // again, "a/b" as a%2Fb, so that segments() gets it back whole.
        o = controller.writeOutcome(ticket);
        c.res.set_header("Location", "/api/controllers/" + QByteArray::fromStdString(c.seg[2]).toPercentEncoding().toStdString() + "/writes/" +
                                         std::to_string(ticket));
        return reply(c.res, 202, outcomeJson(c.seg[2], c.seg[4], ticket, o));
    }
    // 200 says only that the wait ended in time; whether the value was written is told by "state".
    reply(c.res, 200, outcomeJson(c.seg[2], c.seg[4], ticket, o));
}

}  // namespace

namespace {

// One client's live stream: the snapshot, then every batch as it comes, a
// comment line when nothing came for 10 s (so a gone client is noticed). It
// ends when the feed stops (shutdown or reload) or the client goes.
struct Stream {
    std::shared_ptr<ServedState> state;  // kept while the stream runs
    // Position in the feed: snapshot sets it and next advances it, so batches continue from where
    // the snapshot stood.
    uint64_t seq = 0;
    bool started = false;
};

void getEvents(Call &c, std::shared_ptr<ServedState> state) {
    // The slot is taken before the limit is compared, so two requests arriving together cannot
    // both get the last one. With a limit of 8, the ninth sees 8, gives its slot back and is
    // answered 503.
    if (c.ctx.streams.fetch_add(1) >= c.ctx.settings.maxStreams) {
        c.ctx.streams.fetch_sub(1);
        return fail(c.res, 503, "too many live streams open (" + std::to_string(c.ctx.settings.maxStreams) + ")");
    }
    // Shared by the two callbacks below, which the library keeps and runs after this function has
    // returned.
    auto stream = std::make_shared<Stream>();
    stream->state = std::move(state);
    // `c` is gone by the time the callbacks run, so they get the counter's address; the ApiContext
    // must therefore outlive every stream.
    std::atomic<int> *streams = &c.ctx.streams;
    // Asks a reverse proxy that knows this header to pass events on at once instead of collecting
    // them.
    c.res.set_header("X-Accel-Buffering", "no");
    c.res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink &sink) {
            std::string out;
            if (!stream->started) {
                // "retry: 2000" makes the browser wait 2 s before it reconnects after the stream
                // ends.
                out = "retry: 2000\n\n" + stream->state->feed->snapshot(&stream->seq);
                stream->started = true;
            } else if (!stream->state->feed->next(&stream->seq, &out, 10000)) {
                // The feed has stopped. done() ends the chunked body properly, and true tells the
                // library that this was no error.
                sink.done();
                return true;
            }
            // next returned with nothing new. Clients ignore a line starting with a colon, but
            // sending it makes a broken connection show up as a failed write.
            if (out.empty()) out = ":\n\n";
            return sink.write(out.data(), out.size());
        },
        [streams, stream](bool) {
            // Runs when the response is finished, whether it succeeded or not. It lets go of the
            // served state, which a reload may have replaced meanwhile, and returns the slot taken
            // at the top of getEvents.
            stream->state.reset();
            streams->fetch_sub(1);
        });
}

// For answers the library makes itself (a request it could not parse, a
// body over the bound).
std::string statusText(int status) {
    switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 408: return "request timed out";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 416: return "range not satisfiable";
    default: return "HTTP status " + std::to_string(status);
    }
}

// Strips the port before the test: "[::1]:8080" gives "::1" and "localhost:8080" gives
// "localhost". A bare "::1" has more than one colon and is left whole.
bool isLoopbackHost(const std::string &hostHeader) {
    std::string h = hostHeader;
    if (!h.empty() && h[0] == '[') h = h.substr(1, h.find(']') - 1);
    else if (std::count(h.begin(), h.end(), ':') == 1) h = h.substr(0, h.find(':'));
    return isLoopback(h);
}

// Guards common to every request: the Host of a loopback listener (a page
// of another site that rebinds its name to 127.0.0.1 is refused), and the
// token for reads when listening beyond loopback.
bool admitted(Call &c) {
    if (c.ctx.loopbackOnly && !isLoopbackHost(c.req.get_header_value("Host")))
        return fail(c.res, 421, "this server answers only to a loopback host name"), false;
    // Covers GET and POST alike, but only below "api" and "metrics", so the panel's page and
    // script load without a token. The size test comes first because "/" has no segments.
    if (c.ctx.readsNeedToken && c.seg.size() > 0 && (c.seg[0] == "api" || c.seg[0] == "metrics") &&
        !c.ctx.token.accepts(c.req.get_header_value("Authorization"))) {
        c.res.set_header("WWW-Authenticate", "Bearer");
        return fail(c.res, 401, "this server is reachable beyond loopback: every request needs the token"), false;
    }
    return true;
}

// Looks the name up in the embedded table and touches no file system. Assets lie one level deep,
// so a longer path cannot match; false leaves the 404 to the caller.
bool serveAsset(Call &c) {
    const std::string path = c.seg.empty() ? "/" : "/" + c.seg[0];
    if (c.seg.size() > 1) return false;
    const Asset *a = findAsset(path);
    if (!a) return false;
    c.res.set_content(reinterpret_cast<const char *>(a->data), a->size, a->type);
    return true;
}

void dispatchGet(Call &c, const std::shared_ptr<ServedState> &state) {
    const std::vector<std::string> &s = c.seg;
    const size_t n = s.size();
    // These flags test the length before they index, and the exact counts below keep each route's
    // segment accesses in range. "/api/controllers/c1/variables/t/trend" has 6 segments and
    // reaches getTrend.
    const bool api = n >= 2 && s[0] == "api", ctl = api && n >= 3 && s[1] == "controllers";
    if (n == 1 && s[0] == "metrics") return getMetrics(c);
    if (api && n == 2 && s[1] == "controllers") return getControllers(c);
    // The only route that gets the shared pointer itself, because its stream goes on using the
    // state after the handler returns.
    if (api && n == 2 && s[1] == "events") return getEvents(c, state);
    if (ctl && n == 4 && s[3] == "variables") return getVariables(c);
    if (ctl && n == 5 && s[3] == "variables") return getVariable(c);
    if (ctl && n == 6 && s[3] == "variables" && s[5] == "trend") return getTrend(c);
    if (ctl && n == 5 && s[3] == "writes") return getWrite(c);
    if (!serveAsset(c)) fail(c.res, 404, "no such resource: " + c.req.path);
}

void dispatchPost(Call &c) {
    const std::vector<std::string> &s = c.seg;
    if (s.size() == 5 && s[0] == "api" && s[1] == "controllers" && s[3] == "variables") return postVariable(c);
    // Under "api" the path may well exist for GET, hence 405; elsewhere a POST has no target and
    // gets 404.
    fail(c.res, s.size() >= 1 && s[0] == "api" ? 405 : 404, "POST goes to /api/controllers/NAME/variables/VARIABLE");
}

}  // namespace

// The handlers keep a reference to `ctx`, so it must outlive the server, and ctx.state must be set
// before requests arrive.
void installRoutes(httplib::Server &server, ApiContext &ctx) {
    // No inline script or style, nothing from elsewhere, no framing; the
    // panel's own files and the API are all it may reach.
    server.set_default_headers({
        {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    // `state` is held for the whole call because `c` only refers to the object behind it; a reload
    // in between leaves this request on the list it began with.
    auto handle = [&ctx](const httplib::Request &req, httplib::Response &res, bool post) {
        std::shared_ptr<ServedState> state = ctx.state();
        Call c{ctx, *state, req, res, segments(req)};
        if (!admitted(c)) return;
        if (post) return dispatchPost(c);
        dispatchGet(c, state);
    };
    // The library routes HEAD requests through the GET handlers too, which is why Allow lists HEAD
    // below.
    server.Get(".*", [handle](const httplib::Request &req, httplib::Response &res) { handle(req, res, false); });
    server.Post(".*", [handle](const httplib::Request &req, httplib::Response &res) { handle(req, res, true); });
    // No state changes but by POST; no cross-origin preflight is answered.
    auto notAllowed = [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Allow", "GET, HEAD, POST");
        fail(res, 405, "method not allowed");
    };
    server.Put(".*", notAllowed).Delete(".*", notAllowed).Patch(".*", notAllowed).Options(".*", notAllowed);
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        // Answers made by fail already have a body and are left alone; only the library's own
        // empty errors get a JSON text here.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        fail(res, res.status, statusText(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    // The exception's text is not passed on; the client sees only a plain 500.
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        fail(res, 500, "internal error");
    });
}

}  // namespace tarvik::web
