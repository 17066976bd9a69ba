// TavlexPyLog.h - the library's log lines in Python's logging (logger "tavlex"), and the
// reason of a failed connect read from them.
#ifndef TAVLEX_PY_LOG_H
#define TAVLEX_PY_LOG_H

#include <string>

namespace tavlexpy {

// Installs the process-wide log function of the library. Needs the GIL.
void InstallLogBridge();
// Stops handing lines to Python (at interpreter exit): a library thread must not wait for a
// GIL that will never come back.
void StopLogBridge();
// Logs one line through logger "tavlex" at an error level. Needs the GIL.
void LogPythonError(const std::string& text);
// Whether the application configured logging for "tavlex": a handler other than a NullHandler on
// it or on an ancestor it propagates to. Needs the GIL.
bool LoggingConfigured();

// Remembers what the library says while a connect runs, to name the reason if it fails.
// Connects of several clients at once share it; the reason then may come from another one.
class ConnectTrace {
public:
    ConnectTrace();
    ~ConnectTrace();
    ConnectTrace(const ConnectTrace&) = delete;
    ConnectTrace& operator=(const ConnectTrace&) = delete;
    // The reason in words a user can act on; `answered` says whether the host answered at all.
    std::string Reason(int result, bool answered) const;
};

} // namespace tavlexpy

#endif // TAVLEX_PY_LOG_H
