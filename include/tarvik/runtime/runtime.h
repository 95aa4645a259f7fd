// SPDX-License-Identifier: Apache-2.0
// The host runtime as a library: load the driver, open a controller from a
// configuration, run its communication thread, read values with their
// quality, queue writes and follow their outcome. Only standard C++ types
// cross this boundary; every class keeps its state behind a pointer, so
// later additions keep the library's ABI. docs/runtime.md has the rules.
#ifndef TARVIK_RUNTIME_RUNTIME_H
#define TARVIK_RUNTIME_RUNTIME_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(TARVIK_RUNTIME_BUILD)
#define TARVIK_RUNTIME_API __attribute__((visibility("default")))
#else
#define TARVIK_RUNTIME_API
#endif

namespace tarvik::runtime {

// The library's version, "MAJOR.MINOR.PATCH" (the project's).
TARVIK_RUNTIME_API const char *version();

enum class Quality { neverRead, good, stale, writePending, failed };
// "never read", "good", "stale", "write pending", "failed"
TARVIK_RUNTIME_API const char *qualityName(Quality q);

enum class Transport { tcp, udp };

// The controller's side of a configuration; the defaults are a file's.
struct Settings {
    std::string host = "127.0.0.1";
    Transport transport = Transport::tcp;
    int port = 0;             // 1..65535; 0: not set (open() refuses it)
    int timeoutMs = 500;
    int pollIntervalMs = 1000;  // a pass of cyclic reads at most this often; 0: no pause
    double maxRate = 100;       // cyclic requests a second at most; 0: no cap
    int frameFormat = 0;        // 0: format A, 1: format B
    int maxBlockWords = 64;
    int retryLimit = 2;
    int writeMode = 2;
    int writeRequeues = 3;
    bool multiStation = false;
    int defaultStation = 0;
    int configTag = 1;
    int maxAgeMs = 10000;  // a good value older than this is stale
};

// One variable, with the fields of a configuration file's variable.
struct Variable {
    std::string name;
    int regType = 6;       // 0..7
    std::string address;   // as the register type writes it
    int count = 0;         // bits or words; 0: one value of the format (1 without one)
    int station = -1;      // -1: the default station
    std::string display;   // "dec", "signed", "hex", "bits"; "": the type's default
    std::string format;    // "int16" ... "float64", "string"; "": one number per register
    std::string wordOrder; // "low-first" or "high-first"; "": low-first
    std::string byteOrder; // strings: "low-first" or "high-first"; "": low-first
    double scale = 1, offset = 0;
    std::string unit;
    bool writable = false;
    double deadband = 0;
    // Its own read interval in ms: read by one-shot requests this often
    // (merged into blocks with the variables of the same interval) instead
    // of on every cyclic pass. 0: every pass.
    int pollIntervalMs = 0;
};

// A checked configuration. Every way in applies the rules of a file and
// refuses with "FIELD: reason" in *error, leaving *out as it was.
class TARVIK_RUNTIME_API Config {
public:
    Config();
    ~Config();
    Config(const Config &);
    Config &operator=(const Config &);
    Config(Config &&) noexcept;
    Config &operator=(Config &&) noexcept;

    static bool fromFile(const std::string &path, Config *out, std::string *error);
    static bool fromJson(const std::string &json, Config *out, std::string *error);
    // One variable per target TYPE:ADDRESS[:COUNT[:FORMAT]], named by it;
    // errors name the target ("6:70000:1: address: ...").
    static bool adHoc(const Settings &settings, const std::vector<std::string> &targets, Config *out,
                      std::string *error);
    // Built in code.
    static bool build(const Settings &settings, const std::vector<Variable> &variables, Config *out,
                      std::string *error);

    Settings settings() const;
    const std::vector<Variable> &variables() const;
    // The station a variable's requests go to.
    int stationOf(const Variable &v) const;
    // The configuration as a file would hold it.
    std::string toJson() const;

    // The library's own records (opaque here).
    struct Impl;
    Impl &impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A loaded copy of the driver library (libtarvik.so).
class TARVIK_RUNTIME_API Driver {
public:
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // path "": the default search (beside the program, ../lib from it, then
    // beside this library). privateCopy: load a private copy of the file, so
    // that several controllers in one process each get their own driver
    // object (the driver keeps its state in one object per loaded file).
    // nullptr with a one-line reason in *error.
    static std::shared_ptr<Driver> load(const std::string &path, bool privateCopy, std::string *error);
    // The places the default search looks, in order.
    static std::vector<std::string> searchPath();
    // The file the default search would load; "" with the places tried
    // ("A, B, ...") in *tried when there is none.
    static std::string findDefault(std::string *tried);
    // The DT_SONAME of a shared object file; "" with the reason in *error.
    static std::string sonameOf(const std::string &path, std::string *error);

    std::string path() const;    // the file asked for (not the private copy)
    std::string soname() const;  // its DT_SONAME; "" when not read
    bool privateCopy() const;

    struct Impl;  // the library's own records (opaque here)
    Impl &impl() const { return *impl_; }

private:
    Driver();
    std::unique_ptr<Impl> impl_;
};

// One variable now.
struct Value {
    Quality quality = Quality::neverRead;
    int64_t timestampMs = -1;  // last good read, ms since the epoch (UTC); -1: never
    int64_t ageMs = -1;        // since then; -1: never
    int lastStatus = -1;       // the last final status of a read of it; -1: none
    bool known = false;        // false: never read nor written; the local zeros are no value
    std::vector<int> raw;      // bits 0/1 or register words of the local copy
    std::string text;          // in the variable's format, without the unit; "-" unknown
    std::string unit;          // the unit, or for bits which comes first
    std::string json;          // the value as JSON text: number, string, array; "null" unknown
};

// "good 0.3 s", "stale 12 s", "never read", ...: the quality and the age
// of the last good read, as tarvik-host shows them.
TARVIK_RUNTIME_API std::string qualityText(const Value &v);
// "0.3 s", "12 s", "4 min"; "-" for a negative age (never).
TARVIK_RUNTIME_API std::string ageText(int64_t ms);

// Where a variable stands in a pass of cyclic reads (Controller::beginPass).
enum class PassState { pending, read, failed };

enum class WriteState { unknown, pending, written, partlyWritten, notWritten, refused };
// What became of one bit or word of a write: abandoned with its own
// request, dropped by another's abandonment, replaced by a newer write of
// the same registers, not sent (no request built), or unsent (every try
// fell while there was no connection).
enum class UnitState { pending, written, abandoned, dropped, replaced, notSent, unsent };
struct WriteOutcome {
    WriteState state = WriteState::unknown;  // unknown: no such ticket (or long forgotten)
    bool final = false;
    std::string text;       // "written", "partly written: ...", ...
    int failureStatus = 0;  // the status that abandoned or dropped a part
    int requeues = 0;       // times dropped parts were queued again
    std::string requeueReason;  // what the last re-queue followed: "dropped by an abandonment (...)"
};

struct Counters {
    uint64_t exchanges = 0;       // replies handed to the driver
    uint64_t sent = 0;            // frames sent
    uint64_t replies = 0;         // exchanges that brought a complete reply
    uint64_t timeouts = 0;        // nothing or a partial reply in time
    uint64_t notSent = 0;         // failures fed while there was no connection
    uint64_t connects = 0, connectFailures = 0;
    uint64_t staleDiscarded = 0;  // sends preceded by dropping bytes that came unasked
    uint64_t abandoned = 0;       // results with a failure code
    uint64_t writesGood = 0, writesFailed = 0, cyclicGood = 0;
    uint64_t failuresInARow = 0, connectFailuresInARow = 0;
    int lastStatus = -1;
    bool cycleDone = false;  // the driver finished a pass of cyclic reads
    std::map<int, uint64_t> statusCounts;
    std::string lastError;  // last connect failure
    std::string lastCause;  // what went wrong last, in words
    uint64_t duplicates = 0;  // signs of a reply sent twice, seen and dropped
};

// The name of a result status ("good", "retrying", ...).
TARVIK_RUNTIME_API std::string statusName(int status);
// A status with its name: "41 (no reply, kind 0)", "1 (good)".
TARVIK_RUNTIME_API std::string statusLabel(int status);
// ISO 8601 in UTC with milliseconds: "2026-12-30T08:50:20.123Z".
TARVIK_RUNTIME_API std::string isoTimestamp(int64_t msSinceEpoch);
// A good reply (with the configuration tag or an older one).
TARVIK_RUNTIME_API bool isGoodStatus(int status);
// A final failure: the request was given up (neither good nor retrying).
TARVIK_RUNTIME_API bool isFailureStatus(int status);

// One request and what came of it, for traces and metrics.
struct Exchange {
    uint64_t seq = 0;
    std::vector<uint8_t> frame;  // the request as sent
    std::vector<uint8_t> reply;  // what arrived (possibly partial)
    int replyLength = 0;         // what a correct reply has
    int status = 0;              // the result record's
    int sourceList = 0;          // which list the request came from
    bool sent = false;           // false: no connection, failure fed to the driver
    bool newChoice = true;       // a request the driver chose now, not a retry
    int64_t roundTripUs = -1;    // -1: not sent
    int64_t startedMs = 0;       // on the controller's steady clock
    size_t staleDropped = 0;     // bytes that came before the send, dropped
    std::string note;            // "" for a reply, else "timeout", "connection lost", ...
    // The request's item.
    int regType = 0, station = 0, startAddress = 0, count = 0, requestKind = 0, requestId = 0;
    bool isWrite = false;
    int lengthGiven = 0;  // the reply length handed to the driver
};

// One exchange sent by probeOnce, and what came of it.
struct ProbeReply {
    std::vector<uint8_t> reply;  // what arrived within the time-out (possibly partial)
    bool connectionLost = false; // the peer closed or the socket failed while waiting
    std::string cause;           // why no connection or send, or the socket's error that lost it
    double rttMs = 0;            // from the start of the connect to the end of the wait
};
// Sends `frame` once on a connection of its own to the settings' host,
// port and transport, and waits up to timeoutMs for replyLength bytes: a
// probe of a controller (a scan), with no driver and no thread.
TARVIK_RUNTIME_API ProbeReply probeOnce(const Settings &settings, const std::vector<uint8_t> &frame, int replyLength);

// One controller: its driver set up from a configuration, and the thread
// that talks to it. Safe from any thread unless said otherwise.
class TARVIK_RUNTIME_API Controller {
public:
    ~Controller();  // stops the thread
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Sets the driver up (a driver drives one controller at a time: load a
    // private copy for each further one). nullptr with *error on refusal.
    static std::unique_ptr<Controller> open(std::shared_ptr<Driver> driver, const Config &config,
                                            std::string *error);
    // The request the driver frames first for this configuration, and the
    // length of a correct reply, without sending it (for probeOnce). The
    // driver is left with nothing queued; not while it drives a controller.
    static bool probeFrame(const std::shared_ptr<Driver> &driver, const Config &config, std::vector<uint8_t> *frame,
                           int *replyLength, std::string *error);
    void start();
    void stop();
    bool running() const;
    std::shared_ptr<Driver> driver() const;

    const Config &config() const;
    size_t variableCount() const;
    const Variable &variable(size_t index) const;  // index < variableCount()
    int indexOf(const std::string &name) const;    // -1: none
    Value value(size_t index) const;               // an index out of range: a never-read Value
    // The quality alone, without formatting the value (cheaper than
    // value()); *timestampMs, when given, the last good read (-1: never).
    Quality quality(size_t index, int64_t *timestampMs = nullptr) const;
    // The variables whose value or quality may have changed since `cursor`,
    // appended to *out (possibly more than once), from a journal the
    // communication thread keeps of its results and writes: a caller that
    // follows the values pays for what changed, not for every variable.
    // Returns the cursor for the next call. *all when more changed than
    // the journal holds, or for cursor 0 (the first call): then any may
    // have. Ageing into stale is not journalled: a good value older than
    // staleAfterMs() shows stale without an entry.
    uint64_t changes(uint64_t cursor, std::vector<size_t> *out, bool *all) const;
    // The variables whose last good read lies in [sinceMs, beforeMs) on
    // nowMs()'s clock, appended to *out: with beforeMs = nowMs() -
    // staleAfterMs() and sinceMs the previous call's beforeMs, those that
    // aged into stale since, found in one pass over the variables' read
    // times rather than a quality() for each. Returns the earliest last good
    // read at or after beforeMs (INT64_MAX: none): no other good value can
    // turn stale before that time plus staleAfterMs().
    int64_t readGoodBetween(int64_t sinceMs, int64_t beforeMs, std::vector<size_t> *out) const;
    // The wall clock the values' times are on (ms since the epoch, UTC).
    int64_t nowMs() const;

    // Text in the variable's format (engineering units), comma-separated
    // for several values; bits as "1", "0", "1011". Returns a ticket, or 0
    // with *error when refused (bad text, bad index, too many open writes).
    // Written by the communication thread ahead of the next request.
    uint64_t queueWrite(size_t index, const std::string &text, std::string *error);
    WriteOutcome writeOutcome(uint64_t ticket) const;
    // The same, with each bit or word of the write in *units (in order;
    // empty for an unknown ticket), taken at the same moment.
    WriteOutcome writeOutcome(uint64_t ticket, std::vector<UnitState> *units) const;
    // Whether queueWrite would take `text` for the variable: false with the
    // reason alone in *error (queueWrite puts the variable's name first).
    bool checkWrite(size_t index, const std::string &text, std::string *error) const;
    // The value into the driver's local copy, untracked: with writeMode 2
    // the driver also sends it, otherwise nothing goes to the controller.
    bool writeLocal(size_t index, const std::string &text, std::string *error);
    // Waits until the outcome is final or timeoutMs passed; true when final.
    // Not from the exchange hook.
    bool waitWrite(uint64_t ticket, int timeoutMs, WriteOutcome *out);
    // Asks for these variables now (ahead of the cyclic reads) and waits
    // until each has been read by a request started after this call, or
    // failed, or timeoutMs passed. True when all were read; else *error
    // names the others. Needs the thread running. Not from the exchange hook.
    bool readNow(const std::vector<size_t> &indices, int timeoutMs, std::string *error);
    // Passes of cyclic reads: from beginPass(), a variable is read once
    // every word of it came in a good reply, failed when its requests were
    // abandoned twice without that (a dead station, say), else pending.
    void beginPass();
    PassState passState(size_t index) const;
    bool passFinished() const;  // none pending
    // The variable as a JSON object: name, type, address, station, value,
    // raw, quality, timestamp (ISO 8601 UTC, null when never read), age_ms,
    // status, status_name, and format and unit where it has them.
    std::string variableJson(size_t index) const;
    // For a wide value read in several requests (so its parts may be from
    // different moments): a note saying so and the remedy; "" otherwise.
    std::string splitNote(size_t index) const;
    // Whether splitNote(index) is final: a wide value once every register
    // of it came in some cyclic block, any other at once.
    bool splitSettled(size_t index) const;
    // The first bit or word number of the variable's address, as the
    // driver converts it; -1 when it does not convert.
    int firstRegister(size_t index) const;
    // Raw units (bits 0/1 or register words, as Value::raw) in the
    // variable's format, with its unit: how a value seen elsewhere (a
    // simulator's registers, another copy) looks beside value().
    std::string formatRaw(size_t index, const std::vector<int> &raw) const;
    // The configured variables a request covers, in the configuration's order.
    std::vector<size_t> variablesServed(const Exchange &x) const;
    // Waits until the next exchange (or timeoutMs); false on time-out.
    bool waitExchange(int timeoutMs) const;

    Counters counters() const;
    // The cyclic read blocks the driver made of the variables (with
    // several stations; 1 with one).
    int readBlocks() const;
    // The age beyond which a good value shows stale: maxAgeMs, or twice
    // the last pass of cyclic reads where passes take longer.
    int64_t staleAfterMs() const;
    // How long the last finished pass of cyclic reads took; 0: none yet.
    int64_t lastPassMs() const;
    // Runs on the communication thread after every exchange; it must not
    // block nor call waitWrite, readNow or stop. Only while stopped (false
    // when running); an empty function removes it.
    bool setExchangeHook(std::function<void(const Exchange &)> hook);

    struct Impl;  // the library's own records (opaque here)
    Impl &impl() const { return *impl_; }

private:
    Controller();
    std::unique_ptr<Impl> impl_;
};

// Helpers that front ends share with the runtime's own configuration
// reading: files a user names, JSON as written, reconnect delays.

// Reads up to maxBytes of a file a user named (0: only opens it), so that
// a FIFO or a device cannot hang the program in open(). Refused, naming
// the path: what cannot be opened, what is not a regular file, and with
// `secret` (a password, a private key) a file every user of the machine
// may read, as ssh refuses such a key (its group may).
TARVIK_RUNTIME_API bool readUserFile(const std::string &path, size_t maxBytes, bool secret, std::string *content,
                                     std::string *error);

// What a JSON parser drops, read from text it has accepted: the path of
// the first key an object holds twice ("variables[2].name"; "" when none),
TARVIK_RUNTIME_API std::string duplicateJsonKey(const std::string &json);
// the numbers of a value as written, in document order (with a member
// name and an object at the top, only that member's),
TARVIK_RUNTIME_API std::vector<std::string> jsonNumberTexts(const std::string &json,
                                                            const std::string &member = std::string());
// and a number's text as a plain integer ("1e6" -> "1000000", "-2.0" ->
// "-2") when it is a whole number of at most 40 digits, else unchanged.
TARVIK_RUNTIME_API std::string integerText(const std::string &number);
// Whether `json` is one JSON object as a configuration file holds one:
// "" when it is, else why not ("not JSON: REASON at line L, column C",
// "top level must be an object", "PATH: given twice (only one can count)").
TARVIK_RUNTIME_API std::string jsonObjectError(const std::string &json);

// Capped exponential back-off with jitter, as the communication thread
// reconnects: the nominal delay doubles from firstMs up to capMs, and
// each delay lies in [nominal / 2, nominal], so clients that lost the same
// peer do not come back in lock step. `unit` draws a number in [0, 1];
// the default is a seeded generator. Not shared between threads.
class TARVIK_RUNTIME_API Backoff {
public:
    explicit Backoff(int64_t firstMs = 50, int64_t capMs = 5000, std::function<double()> unit = {});
    ~Backoff();
    Backoff(const Backoff &);
    Backoff &operator=(const Backoff &);

    int64_t next();  // the delay before the next attempt
    void reset();    // after a success: the next delay is firstMs again
    int64_t nominal() const;

    struct Impl;  // the library's own records (opaque here)

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::runtime

#endif
