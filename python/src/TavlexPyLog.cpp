// TavlexPyLog.cpp - forwarding library log lines to Python, and connect failure reasons.
#include "TavlexPyLog.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>

#include "TavlexHelper.h"

namespace tavlexpy {

namespace py = pybind11;

namespace {

// Receives the library's log lines in Sink, picks hints about a running connect out of them and
// hands them to Python's logging. Sink and the ConnectTrace objects share gTrace under its mutex:
// while a trace is alive Sink records what it recognizes, and Reason turns that into a sentence.
// Forwarding is a separate switch, so hints are gathered even when no line goes to Python.
// InstallLogBridge sets gLogger before it turns forwarding on, because Sink uses the logger
// without checking it.
std::atomic<bool> gForwarding{false};
py::object* gLogger = nullptr; // logging.getLogger("tavlex"), kept for the life of the process

struct TraceState {
    std::mutex mutex;
    // Number of ConnectTrace objects alive; Sink records hints only while it is above zero.
    int active = 0;
    bool noAnswer = false;
    bool wrongHash = false;
    std::string lastError;
};
TraceState gTrace;

int PythonLevel(Verbosity level)
{
    switch (level) {
    case Verbosity_Debug: return 10;
    case Verbosity_Info: return 20;
    case Verbosity_Warning: return 30;
    case Verbosity_Error: return 40;
    }
    return 20;
}

// Drops trailing line ends and spaces, then each prefix at most once and in this order: "[Client]
// [HELPER] x\n" gives "x", but "[HELPER] [Client] x" keeps "[Client] x". Null gives an empty text.
std::string Trimmed(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    for (const char* prefix : {"[Client] ", "[HELPER] "}) {
        const std::string p(prefix);
        if (text.compare(0, p.size(), p) == 0) {
            text.erase(0, p.size());
        }
    }
    return text;
}

// Runs on any library thread, and on Python threads inside library calls (which have let the
// GIL go, so taking it here cannot wait for ourselves).
void Sink(Verbosity level, const char* message)
{
    const std::string text = Trimmed(message);
    {
        // This lock ends with its block, before the GIL is asked for. Holding both would deadlock
        // with a thread that has the GIL and waits for this mutex.
        std::lock_guard<std::mutex> lock(gTrace.mutex);
        if (gTrace.active > 0) {
            if (text.find("could not verify connectivity") != std::string::npos) {
                gTrace.noAnswer = true;
            } else if (text.find("incorrect hash value") != std::string::npos) {
                // A timeout line only says that the connect failed, so it must not replace a more
                // telling error kept earlier.
                gTrace.wrongHash = true;
            } else if (level == Verbosity_Error && text.find("Timed out while connecting") == std::string::npos) {
                gTrace.lastError = text;
            }
        }
    }
    if (!gForwarding.load()) {
        return;
    }
    py::gil_scoped_acquire gil;
    // Forwarding may have been stopped while this thread waited for the GIL.
    if (!gForwarding.load()) {
        return;
    }
    try {
        const int pyLevel = PythonLevel(level);
        if (gLogger->attr("isEnabledFor")(pyLevel).cast<bool>()) {
            // Passed as an argument, the text is inserted as it is, whatever percent signs it
            // holds.
            gLogger->attr("log")(pyLevel, "%s", text);
        }
    } catch (py::error_already_set& e) {
        // A Python error must not unwind into the library code that called Sink.
        e.discard_as_unraisable("tavlex log");
    }
}

} // namespace

void InstallLogBridge()
{
    if (!gLogger) {
        py::module_ logging = py::module_::import("logging");
        gLogger = new py::object(logging.attr("getLogger")("tavlex"));
        // A library stays quiet until the application configures logging.
        gLogger->attr("addHandler")(logging.attr("NullHandler")());
    }
    gForwarding = true;
    TavlexHelper::SetErrorMsgHandlerFunc(Sink);
}

void StopLogBridge()
{
    // Sink stays installed and goes on recording hints for ConnectTrace; it just returns before it
    // touches the GIL.
    gForwarding = false;
}

void LogPythonError(const std::string& text)
{
    if (gLogger) {
        gLogger->attr("error")("%s", text);
    }
}

bool LoggingConfigured()
{
    if (!gLogger) {
        return false;
    }
    py::object nullHandler = py::module_::import("logging").attr("NullHandler");
    py::object logger = *gLogger;
    while (!logger.is_none()) {
        for (py::handle handler : logger.attr("handlers")) {
            // InstallLogBridge adds a NullHandler itself, so that kind does not count as
            // configuration.
            if (!py::isinstance(handler, nullHandler)) {
                return true;
            }
        }
        if (!logger.attr("propagate").cast<bool>()) {
            break;
        }
        // The root logger's parent is None, which ends the walk.
        logger = logger.attr("parent");
    }
    return false;
}

ConnectTrace::ConnectTrace()
{
    std::lock_guard<std::mutex> lock(gTrace.mutex);
    // Only the first of several overlapping connects clears the hints; a later one would otherwise
    // wipe what the first has gathered.
    if (gTrace.active++ == 0) {
        gTrace.noAnswer = false;
        gTrace.wrongHash = false;
        gTrace.lastError.clear();
    }
}

ConnectTrace::~ConnectTrace()
{
    std::lock_guard<std::mutex> lock(gTrace.mutex);
    --gTrace.active;
}

std::string ConnectTrace::Reason(int result, bool answered) const
{
    std::lock_guard<std::mutex> lock(gTrace.mutex);
    // The most specific cause goes first: a wrong hash wins over a general error line recorded in
    // the same connect. The bare result code is left for when nothing else is known.
    if (gTrace.wrongHash) {
        return "host validation failed: the server's answer to the challenge is wrong (different validation key?)";
    }
    if (gTrace.noAnswer) {
        return "no answer from the server (is it running there? firewall? right address and command port?)";
    }
    if (answered) {
        return "host validation failed: the server answered but did not complete the challenge";
    }
    if (!gTrace.lastError.empty()) {
        return gTrace.lastError;
    }
    return "result code " + std::to_string(result);
}

} // namespace tavlexpy
