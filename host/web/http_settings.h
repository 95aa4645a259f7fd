// SPDX-License-Identifier: Apache-2.0
// The HTTP listener's settings, as a configuration's "http" object gives
// them, and the secrets they name (token, certificate, key) read and checked
// before anything listens.
#ifndef TARVIK_WEB_HTTP_SETTINGS_H
#define TARVIK_WEB_HTTP_SETTINGS_H

#include <cstddef>
#include <string>

namespace tarvik::web {

struct HttpSettings {
    std::string host = "127.0.0.1";  // http.listen, HOST[:PORT]; [::1]:PORT for IPv6
    int port = 8080;                 // 0: any free port (tests)
    std::string tokenFile;           // http.tokenFile: without it writes are refused
    std::string certFile, keyFile;   // http.cert and http.key: TLS when both are given
    bool variableMetrics = false;    // http.variableMetrics: every numeric variable as a gauge
    int trendPoints = 600;           // http.trendPoints: samples kept per variable (0: no trend)
    int trendIntervalMs = 1000;      // http.trendIntervalMs: one sample this often
    // Bounds that keep a long-running process small whatever clients do.
    size_t maxBodyBytes = 16 * 1024;
    int maxStreams = 32;   // live streams at once; the 33rd is told 503
    int threads = 48;      // connections served at once (streams included)
    int writeWaitMs = 3000;  // a write not final by then is answered 202
};

// "HOST[:PORT]" (or "[V6]:PORT") into s->host and s->port.
bool parseListen(const std::string &text, HttpSettings *s, std::string *error);

// The fields of a configuration's "http" object (JSON text), each checked;
// an unknown field is refused so a typo does not silently drop a setting.
bool readHttpSettings(const std::string &objectJson, HttpSettings *s, std::string *error);

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopback(const std::string &host);

// The token of s.tokenFile: its first line, trimmed. Refused when the file
// is not a regular file, is readable by group or others, is empty or
// shorter than 16 characters, or longer than 4 KiB.
bool loadToken(const std::string &path, std::string *token, std::string *error);

}  // namespace tarvik::web

#endif
