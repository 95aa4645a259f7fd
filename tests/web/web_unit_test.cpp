// SPDX-License-Identifier: Apache-2.0
// The web server's parts that need no socket: settings, the token, the
// trend ring and the metrics' histogram.
#include "http_settings.h"
#include "metrics.h"
#include "token.h"
#include "trend.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <cmath>
#include <fstream>
#include <sys/stat.h>

using namespace tarvik::web;

TEST(WebSettings, ListenAddresses) {
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        int port;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080}, {"0.0.0.0", true, "0.0.0.0", 8080},
        {"[::1]:9000", true, "::1", 9000},           {"localhost:0", true, "localhost", 0},
        {"127.0.0.1:70000", false, "", 0},           {"127.0.0.1:http", false, "", 0},
        {"[::1", false, "", 0},                      {":8080", false, "", 0},
    };
    // A missing port falls back to 8080, brackets around an IPv6 host are stripped, and port 0 is
    // accepted as it stands. 70000 fails because a port ends at 65535.
    for (const Case &c : cases) {
        HttpSettings s;
        std::string error;
        EXPECT_EQ(parseListen(c.text, &s, &error), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(s.host, c.host) << c.text;
            EXPECT_EQ(s.port, c.port) << c.text;
        } else {
            // Every rejected address must name the setting in its message, whichever part of the
            // text was wrong.
            EXPECT_NE(error.find("http.listen"), std::string::npos) << error;
        }
    }
    EXPECT_TRUE(isLoopback("127.0.0.2") && isLoopback("::1") && isLoopback("localhost"));
    EXPECT_FALSE(isLoopback("0.0.0.0") || isLoopback("192.0.2.1") || isLoopback("::"));
}

TEST(WebSettings, HttpObjectFieldsAreChecked) {
    struct Case {
        const char *json;
        const char *error;  // "" when accepted
    } cases[] = {
        {R"({"listen": "127.0.0.1:0", "tokenFile": "/t", "variableMetrics": true, "trendPoints": 10})", ""},
        {R"({"listne": "127.0.0.1:0"})", "http.listne: unknown field"},
        {R"({"cert": "/c.pem"})", "give both"},
        {R"({"trendPoints": -1})", "http.trendPoints"},
        {R"({"trendIntervalMs": 1.5})", "http.trendIntervalMs"},
        {R"({"variableMetrics": "yes"})", "http.variableMetrics"},
        {R"({"tokenFile": ""})", "http.tokenFile"},
        {R"([1])", "expected an object"},
    };
    for (const Case &c : cases) {
        HttpSettings s;
        std::string error;
        // An empty expected error marks an accepted row, so `!*c.error` is the expected return
        // value. For such a row the find below matches at position 0 whatever the message holds;
        // only the return value is tested.
        EXPECT_EQ(readHttpSettings(c.json, &s, &error), !*c.error) << c.json;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " -> " << error;
    }
}

TEST(WebSettings, TokenFileMustBePrivateAndLongEnough) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("token").toStdString();
    struct Case {
        const char *content;
        mode_t mode;
        const char *error;
    } cases[] = {
        {"0123456789abcdef-secret\nignored second line\n", 0600, ""},
        {"0123456789abcdef-secret\n", 0644, "readable by others"},
        {"short\n", 0600, "at least 16"},
        {"\n", 0400, "at least 16"},
    };
    for (const Case &c : cases) {
        // The temporary stream closes at the end of this statement, so the content is on file
        // before loadToken reads it. Each row truncates and rewrites the same path, which is why
        // the read-only 0400 row comes last: an ordinary user could not reopen that file for
        // writing.
        std::ofstream(path) << c.content;
        // Set explicitly, because the mode of a newly created file depends on the umask and a
        // rewritten one keeps the mode of the previous row.
        chmod(path.c_str(), c.mode);
        std::string token, error;
        EXPECT_EQ(loadToken(path, &token, &error), !*c.error) << c.content;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (!*c.error) {
            // Only the first line counts, without its newline.
            EXPECT_EQ(token, "0123456789abcdef-secret");
        }
    }
    std::string token, error;
    EXPECT_FALSE(loadToken(dir.filePath("missing").toStdString(), &token, &error));
    EXPECT_FALSE(loadToken(dir.path().toStdString(), &token, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(WebToken, AcceptsOnlyTheExactBearerToken) {
    const Token t("0123456789abcdef");
    EXPECT_TRUE(t.accepts("Bearer 0123456789abcdef"));
    // One character short, one too long, a lower-case scheme, another scheme and no scheme at all:
    // each near miss must fail.
    for (const char *h : {"", "Bearer ", "Bearer 0123456789abcde", "Bearer 0123456789abcdefg", "bearer 0123456789abcdef",
                          "Basic 0123456789abcdef", "0123456789abcdef"})
        EXPECT_FALSE(t.accepts(h)) << h;
    EXPECT_FALSE(Token().accepts("Bearer ")) << "no token configured accepts nothing, not even an empty one";
}

TEST(WebTrend, RingKeepsTheNewestSamplesWithGaps) {
    TrendStore t(3);
    t.reset({2});
    // Five samples go into a ring of three, so times 0 and 1000 are pushed out and 2000 to 4000
    // remain.
    for (int k = 0; k < 5; ++k) {
        t.begin(1000 * k);
        // The skipped sample still takes a slot with its time, and its value reads back as NaN,
        // which keeps values and times aligned.
        if (k != 3) t.set(0, 0, k * 1.5);  // no good value at k = 3: a gap
        t.end();
    }
    const TrendStore::Series s = t.series(0, 0);
    EXPECT_EQ(s.timesMs, (std::vector<int64_t>{2000, 3000, 4000}));
    ASSERT_EQ(s.values.size(), 3u);
    EXPECT_EQ(s.values[0], 3.0);
    EXPECT_TRUE(std::isnan(s.values[1]));
    EXPECT_EQ(s.values[2], 6.0);
    EXPECT_TRUE(t.series(0, 1).values.empty()) << "a variable that never had a number holds no ring";
    EXPECT_TRUE(t.series(5, 0).values.empty());
    // One time ring and one value ring of three slots each: 3 * 8 + 3 * 4 = 36 bytes. The variable
    // that was never set adds nothing.
    EXPECT_EQ(t.bytes(), 3 * sizeof(int64_t) + 3 * sizeof(float));
    // A capacity of 0 turns the trend off; the same calls stay valid but store nothing.
    TrendStore off(0);
    off.reset({1});
    off.begin(1);
    off.set(0, 0, 1);
    off.end();
    EXPECT_TRUE(off.series(0, 0).values.empty());
}

TEST(WebMetrics, HistogramIsCumulativeAndLabelsEscaped) {
    RoundTrips rt;
    tarvik::runtime::Exchange e;
    e.sent = true;
    for (int64_t us : {500, 1000, 1500, 40000, 9000000}) {
        e.roundTripUs = us;
        rt.observe(e);
    }
    e.sent = false;  // not sent: no round trip to count
    rt.observe(e);
    const RoundTrips::Snapshot s = rt.snapshot();
    // Bounds are inclusive: both 500 us and exactly 1000 us land here.
    EXPECT_EQ(s.cumulative[0], 2u);  // <= 1 ms
    EXPECT_EQ(s.cumulative[1], 3u);  // <= 2 ms
    EXPECT_EQ(s.cumulative[5], 4u);  // <= 50 ms
    // The 9 s round trip lies above the last bound, so it shows up only in the count and the sum.
    EXPECT_EQ(s.cumulative.back(), 4u);
    EXPECT_EQ(s.count, 5u);
    // 500 + 1000 + 1500 + 40000 + 9000000 us = 9.043 s; the unsent exchange still carries 9000000
    // us and would double that part if it were counted.
    EXPECT_NEAR(s.sumSeconds, 9.043, 1e-9);
    EXPECT_EQ(labelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}
