// SPDX-License-Identifier: Apache-2.0
// The public helpers over the runtime's own: user files, JSON as written,
// back-off and status classes.
#include "impl.h"

#include "backoff.h"
#include "comm_loop.h"
#include "files.h"
#include "json_scan.h"

namespace tarvik::runtime {

// Adapts the host layer to callers that use standard types: strings go in as QString or
// QByteArray, a host function does the work, and fromQt turns the answer back. The free functions
// keep no state between calls. Backoff does keep some, in a host::Backoff behind impl_, to which
// its methods forward.
bool isGoodStatus(int status) { return status == tarvik::StatusCode::good || status == tarvik::StatusCode::foreignGood; }
bool isFailureStatus(int status) { return host::isFailureStatus(status); }

bool readUserFile(const std::string &path, size_t maxBytes, bool secret, std::string *content, std::string *error) {
    QFile f;
    QString why;
    const QString name = QString::fromStdString(path);
    // The order matters: privateEnough is given the opened f, so it runs only after a successful
    // open, and only when secret is set.
    if (!host::openRegularFile(name, &f, &why) || (secret && !host::privateEnough(f, name, &why))) {
        if (error) *error = fromQt(why);
        return false;
    }
    // With maxBytes 10, a 25-byte file yields its first 10 bytes; with 0, only the checks above
    // run and the content is empty.
    if (content) *content = maxBytes ? f.read(qint64(maxBytes)).toStdString() : std::string();
    return true;
}

std::string duplicateJsonKey(const std::string &json) {
    return fromQt(host::duplicateJsonKey(QByteArray::fromStdString(json)));
}

std::vector<std::string> jsonNumberTexts(const std::string &json, const std::string &member) {
    std::vector<std::string> out;
    for (const QString &n : host::jsonNumberTexts(QByteArray::fromStdString(json), QString::fromStdString(member)))
        out.push_back(fromQt(n));
    return out;
}

std::string integerText(const std::string &number) {
    return fromQt(host::integerText(QString::fromStdString(number)));
}

std::string jsonObjectError(const std::string &json) {
    QJsonObject object;
    QString why;
    return host::parseJsonObject(QByteArray::fromStdString(json), &object, &why) ? std::string() : fromQt(why);
}

struct TARVIK_RUNTIME_LOCAL Backoff::Impl {
    host::Backoff backoff;
};

Backoff::Backoff(int64_t firstMs, int64_t capMs, std::function<double()> unit)
    : impl_(new Impl{host::Backoff(firstMs, capMs, std::move(unit))}) {}
Backoff::~Backoff() = default;
// Copies the Impl instead of sharing it, so each copy advances its own nominal delay.
Backoff::Backoff(const Backoff &o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
Backoff &Backoff::operator=(const Backoff &o) {
    if (this != &o) *impl_ = *o.impl_;
    return *this;
}
int64_t Backoff::next() { return impl_->backoff.next(); }
void Backoff::reset() { impl_->backoff.reset(); }
int64_t Backoff::nominal() const { return impl_->backoff.nominal(); }

}  // namespace tarvik::runtime
