// SPDX-License-Identifier: Apache-2.0
// read: every variable once, as soon as each has been read.
#include "command.h"
#include "commands/adhoc_cli.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tarvik::host {

namespace {

// Reads every variable in one pass of the controller and prints the result as text or as one JSON
// document. runRead starts the pass, waits until it finishes, looks hopeless or runs out of time,
// and stops polling before anything is printed. readFailure then turns the pass states and
// counters into a single message, whose emptiness decides between success and failure. Printing
// and exit status are separate matters, so a partly failed read still shows the values it got.
QList<QCommandLineOption> readOptions() {
    return QList<QCommandLineOption>{{"json", "Print one JSON document, also on failure."}} + targetOptions();
}

// -1 puts no limit on the positional arguments: each one is a variable, or with a configuration
// file the name of one to read.
bool prepareRead(const QCommandLineParser &p, tarvik::runtime::Settings *s,
                 std::vector<tarvik::runtime::Variable> *vars, QString *error) {
    return prepareAdHoc(p, -1, s, vars, error);
}

namespace rt = tarvik::runtime;

QString qs(const std::string &s) { return QString::fromStdString(s); }

// The variable with its quality; "failed" when this pass could not read it.
QJsonObject readJson(const rt::Controller &c, size_t index) {
    // The runtime already describes a variable as JSON text; it is parsed so that members can be
    // added. Text that is not a JSON object would give an empty one here.
    QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(c.variableJson(index))).object();
    // Both extra members appear only when they apply, so a reader of the output has to treat their
    // absence as false.
    if (c.passState(index) != rt::PassState::read) o.insert("failed", true);
    if (!c.splitNote(index).empty()) o.insert("split", true);
    return o;
}

// On stderr, so that what scripts parse on stdout stays as it was.
void printSplits(CommandContext &ctx) {
    for (size_t i = 0; i < ctx.controller.variableCount(); ++i) {
        const std::string note = ctx.controller.splitNote(i);
        // Variables without a note print nothing, so the error stream stays empty when no value
        // was split.
        if (!note.empty()) fprintf(ctx.err, "%s\n", note.c_str());
    }
}

// Prints whatever is known, even after a failure or interruption, so that a script gets one
// document in each case. The caller passes the failure text, and "error" is left out when it is
// empty.
void printJson(CommandContext &ctx, const QString &error) {
    const rt::Controller &c = ctx.controller;
    const rt::Counters n = c.counters();
    QJsonArray vars;
    for (size_t i = 0; i < c.variableCount(); ++i) vars.append(readJson(c, i));
    QJsonObject counts, names;
    for (const auto &[code, k] : n.statusCounts) {
        // JSON keys are strings, so the status code becomes text, and both objects use the same
        // key for a code. Counts are converted to double, the number type of JSON in Qt, which is
        // exact up to 2^53.
        counts.insert(QString::number(code), double(k));
        names.insert(QString::number(code), rt::statusName(code).c_str());
    }
    // duplicates: signs of a reply sent twice, seen and dropped.
    QJsonObject doc{{"variables", vars}, {"requests", double(n.exchanges)}, {"statusCounts", counts},
                    {"statusNames", names}, {"duplicates", double(n.duplicates)}};
    if (!error.isEmpty()) doc.insert("error", error);
    fputs(QJsonDocument(doc).toJson(QJsonDocument::Indented).constData(), ctx.out);
}

// name, type:address, station, the value with its unit, its quality.
QString variableLine(const rt::Controller &c, size_t index) {
    const rt::Variable &var = c.variable(index);
    const rt::Value v = c.value(index);
    const QString value = v.unit.empty() ? qs(v.text) : qs(v.text) + ' ' + qs(v.unit);
    // Negative widths align to the left and pad with spaces. They do not cut anything off: a name
    // of 20 characters in the 14-wide column is printed whole and pushes the rest of its line to
    // the right.
    return QStringLiteral("%1 %2 %3 = %4  %5")
        .arg(qs(var.name), -14)
        .arg(QStringLiteral("%1:%2").arg(var.regType).arg(qs(var.address)), -10)
        .arg(QStringLiteral("st %1").arg(c.config().stationOf(var)), -6)
        .arg(value, -24)
        .arg(qs(rt::qualityText(v)));
}

void printText(CommandContext &ctx) {
    const rt::Controller &c = ctx.controller;
    for (size_t i = 0; i < c.variableCount(); ++i) {
        QString line = variableLine(c, i);
        // The line still shows the variable's current value and quality; the suffix says that this
        // pass did not confirm them.
        if (c.passState(i) != rt::PassState::read) line += QStringLiteral(" (not read)");
        fprintf(ctx.out, "%s\n", qPrintable(line));
    }
}

// Something listens but nothing fits: most often the other frame format.
QString formatHint(const rt::Controller &c, const rt::Counters &n) {
    // While connections themselves are failing, the frame format cannot be the question, so no
    // hint is given.
    if (n.connectFailuresInARow > 0) return QString();
    const rt::Settings s = c.config().settings();
    return QStringLiteral("; a controller of the other frame format (this is %1) or station answers nothing: "
                          "tarvik-host scan --host %2 --port %3 tells which one answers")
        .arg(s.frameFormat ? "B" : "A", qs(s.host)).arg(s.port);
}

// Why the read is not complete; empty when every variable was read.
QString readFailure(CommandContext &ctx, bool finished, double bound) {
    const rt::Controller &c = ctx.controller;
    const rt::Counters n = c.counters();
    // The order of these checks sets which cause wins. An interruption comes first, since unread
    // variables are then expected and not worth reporting.
    if (ctx.interrupted) return QStringLiteral("interrupted");
    int failed = 0;
    // Each comparison adds 0 or 1, which counts the variables this pass did not read. If none is
    // left, the read is a success even when the wait ended at the time limit.
    for (size_t i = 0; i < c.variableCount(); ++i) failed += c.passState(i) != rt::PassState::read;
    if (failed == 0) return QString();
    const QString cause = qs(n.lastCause);
    // The pass ran to its end, so these variables were given up, not cut off by the time limit.
    // With one of three unread the message begins "1 of 3 variables".
    if (finished)
        return QStringLiteral("%1 of %2 variables could not be read (last cause: %3)")
            .arg(failed).arg(c.variableCount()).arg(cause);
    // Applies only when nothing has answered at all, the same condition that ends the wait early
    // in runRead.
    if (n.replies == 0 && hopeless(n, c)) return cause + formatHint(c, n);
    // A long list at the paced rate may simply need more time.
    const double rate = c.config().settings().maxRate;
    // The rate limit is mentioned only when it plausibly caused the shortfall, that is when at
    // least 80% of the possible requests were made. At 10 requests a second for 10 s the threshold
    // is 80: 85 exchanges bring the hint, 20 do not. A rate of 0 gives no hint.
    const QString pace = rate > 0 && double(n.exchanges) >= 0.8 * rate * bound
                             ? QStringLiteral(" (at most %1 requests a second: see --max-rate, --duration)").arg(rate)
                             : QString();
    return QStringLiteral("not every variable was read within %1 s%2%3").arg(bound, 0, 'f', 1)
        .arg(pace, cause.isEmpty() ? QString() : "; last cause: " + cause);
}

int runRead(CommandContext &ctx) {
    rt::Controller &c = ctx.controller;
    // The pass is begun before polling starts, so the first replies already count towards it.
    c.beginPass();
    c.start();
    const double bound = ctx.duration(10);
    // Once anything has answered, a silent block is a matter of its own
    // variables (a dead station among several), which fail on their own.
    bool finished = ctx.waitFor(
        [&](const rt::Counters &n) { return c.passFinished() || (n.replies == 0 && hopeless(n, c)); }, bound);
    // Polling ends before the results are examined, so the failure text, the printed values and
    // the exit status describe the same state.
    c.stop();
    // The wait also succeeds when the controller looks hopeless. Asking for the finished pass
    // again separates that case, and readFailure depends on the distinction.
    finished = finished && c.passFinished();
    const QString failure = readFailure(ctx, finished, bound);
    // JSON is printed in every case. Text is printed only after an uninterrupted read with at
    // least one reply, as otherwise it would be a list of empty values.
    if (ctx.args.isSet("json")) printJson(ctx, failure);
    else if (!ctx.interrupted && c.counters().replies > 0) printText(ctx);
    if (!ctx.interrupted) printSplits(ctx);
    if (!failure.isEmpty()) ctx.fail("read", failure);
    // An interruption takes precedence over a failure, because readFailure returns a message for
    // it too and would otherwise turn it into an ordinary failed read.
    return ctx.interrupted ? Exit::interrupted : failure.isEmpty() ? Exit::ok : Exit::failed;
}

}  // namespace

// Gives the constant external linkage, which a const at namespace scope lacks on its own, so the
// command can be referred to from elsewhere.
extern const Command readCommand;
const Command readCommand{
    "read", "[--json] [NAME... | TYPE:ADDRESS...]", "read every variable once, then print them",
    "Polls until every variable has been read with a good reply, prints each once with its\n"
    "quality and the age of its last good read, and exits. A variable whose requests were\n"
    "abandoned twice (a dead station, say) is printed as failed, with exit status 1. When the\n"
    "controller cannot be reached at all the command stops within about a second with the\n"
    "cause; at most it waits --duration (default 10 s). Ctrl-C: exit status 130. --json prints\n"
    "one JSON document, with \"error\" on failure: per variable its value (in its format, null\n"
    "until read), raw units, quality, timestamp (ISO 8601 UTC) and age_ms.\n"
    "A wide value whose registers come in more than one request (so its parts may be from\n"
    "different moments) gets a note on stderr, and \"split\": true in the JSON.\n"
    "\n"
    "With --config FILE, NAME... reads those variables only, and --host, --port, --udp, --format\n"
    "and --station override the file's controller. Without it, the variables are given as\n"
    "TYPE:ADDRESS[:COUNT[:FORMAT[:ORDER]]]: ORDER is high-first or low-first, the order of a wide\n"
    "number's registers (or of a string's two characters in each register), e.g.\n"
    "  tarvik-host read --host 10.0.0.5 --port 5010 6:300:10 2:5000:16 6:20:2:float32\n"
    "  tarvik-host --port 5010 read 6:0:2:int32:high-first\n"
    "  tarvik-host --config plant.json read temperature counter",
    readOptions, runRead, prepareRead};

}  // namespace tarvik::host
