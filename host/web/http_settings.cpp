// SPDX-License-Identifier: Apache-2.0
#include "http_settings.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tarvik::web {

// Three forms are told apart: a leading '[' means a bracketed IPv6 address, exactly one colon
// means HOST:PORT, and anything else is taken whole as the host, so a bare "::1" gets the default
// port. Host and port are written together at the end, so a refused text leaves both as they were.
bool parseListen(const std::string &text, HttpSettings *s, std::string *error) {
    QString t = QString::fromStdString(text).trimmed(), host = t, port;
    if (t.startsWith('[')) {
        const int close = t.indexOf(']');
        host = t.mid(1, close - 1);
        // indexOf gives -1 when the bracket is not closed, and this test refuses that before host
        // is used. For "[::1]:9000" close is 4, so host is the 3 characters "::1" and the port
        // text starts at index 6.
        if (close < 0 || (close + 1 < t.size() && t[close + 1] != ':'))
            return *error = "http.listen \"" + text + "\": an IPv6 address is written [ADDRESS]:PORT", false;
        port = close + 1 < t.size() ? t.mid(close + 2) : QString();
    } else if (t.count(':') == 1) {
        host = t.section(':', 0, 0);
        port = t.section(':', 1);
    }
    bool ok = true;
    // No port, or nothing after the colon, gives 8080 and leaves ok true; text that is not a
    // number clears ok.
    const int p = port.isEmpty() ? 8080 : port.toInt(&ok);
    if (host.isEmpty() || !ok || p < 0 || p > 65535)
        return *error = "http.listen \"" + text + "\": expected HOST[:PORT] with a port 0..65535", false;
    s->host = host.toStdString();
    s->port = p;
    return true;
}

bool isLoopback(const std::string &host) {
    if (host == "localhost") return true;
    unsigned char a[16];
    if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
    static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return inet_pton(AF_INET6, host.c_str(), a) == 1 && memcmp(a, v6loop, 16) == 0;
}

namespace {

// An absent field succeeds and leaves *out alone, so the default in HttpSettings stands.
bool intField(const QJsonObject &o, const char *name, int lo, int hi, int *out, std::string *error) {
    if (!o.contains(name)) return true;
    const double v = o.value(name).toDouble(-1);
    if (!o.value(name).isDouble() || v != int(v) || v < lo || v > hi)
        return *error = std::string("http.") + name + ": expected a whole number " + std::to_string(lo) + ".." +
                        std::to_string(hi),
               false;
    *out = int(v);
    return true;
}

bool stringField(const QJsonObject &o, const char *name, std::string *out, std::string *error) {
    if (!o.contains(name)) return true;
    // An explicit "" is an error, so a string still empty after success means the field was
    // absent; the listen check in readHttpSettings relies on that.
    if (!o.value(name).isString() || o.value(name).toString().isEmpty())
        return *error = std::string("http.") + name + ": expected a non-empty string", false;
    *out = o.value(name).toString().toStdString();
    return true;
}

}  // namespace

bool readHttpSettings(const std::string &objectJson, HttpSettings *s, std::string *error) {
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(objectJson));
    // Text that does not parse gives a null document, which is refused here as well.
    if (!doc.isObject()) return *error = "http: expected an object", false;
    const QJsonObject o = doc.object();
    static const QStringList known{"listen", "tokenFile", "cert", "key", "variableMetrics", "trendPoints",
                                   "trendIntervalMs"};
    for (const QString &k : o.keys())
        if (!known.contains(k))
            return *error = "http." + k.toStdString() + ": unknown field (known: " +
                            known.join(", ").toStdString() + ")",
                   false;
    std::string listen;
    // The chain stops at the first failure, whose message is the one left in *error. Fields read
    // before it are already in s, so s may be half filled when this returns false.
    if (!stringField(o, "listen", &listen, error) || (!listen.empty() && !parseListen(listen, s, error)) ||
        !stringField(o, "tokenFile", &s->tokenFile, error) || !stringField(o, "cert", &s->certFile, error) ||
        !stringField(o, "key", &s->keyFile, error) ||
        !intField(o, "trendPoints", 0, 100000, &s->trendPoints, error) ||
        !intField(o, "trendIntervalMs", 100, 3600000, &s->trendIntervalMs, error))
        return false;
    if (o.contains("variableMetrics") && !o.value("variableMetrics").isBool())
        return *error = "http.variableMetrics: expected true or false", false;
    s->variableMetrics = o.value("variableMetrics").toBool(s->variableMetrics);
    if (s->certFile.empty() != s->keyFile.empty())
        return *error = "http.cert and http.key: give both for TLS, or neither", false;
    return true;
}

bool loadToken(const std::string &path, std::string *token, std::string *error) {
    const std::string at = "http.tokenFile " + path + ": ";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return *error = at + strerror(errno), false;
    if (!S_ISREG(st.st_mode)) return *error = at + "not a regular file", false;
    // The token grants writes to machines: a copy others can read is no secret.
    if (st.st_mode & 077)
        return *error = at + "readable by others than its owner (chmod 600 " + path + ")", false;
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return *error = at + f.errorString().toStdString(), false;
    // Asking for one byte past the limit tells a file of exactly 4096 bytes, which passes, from a
    // longer one without loading the whole file.
    const QByteArray data = f.read(4097);
    if (data.size() > 4096) return *error = at + "longer than 4 KiB", false;
    // Trimming also drops the '\r' of a CRLF line; the length is checked after it.
    const QByteArray line = data.split('\n').value(0).trimmed();
    if (line.size() < 16) return *error = at + "the token (first line) must have at least 16 characters", false;
    *token = line.toStdString();
    return true;
}

}  // namespace tarvik::web
