// LogCapture.h - collects the library's log lines for a test (one capture at a time).
#ifndef TAVLEX_TEST_LOG_CAPTURE_H
#define TAVLEX_TEST_LOG_CAPTURE_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TavlexHelper.h"

namespace enginetest {

// Stores the messages passed to the library's error handler, so that a test can query them by
// level and text or wait for one. Constructing a capture installs a static handler, which finds
// the live object through one shared atomic pointer, appends the line under the object's mutex and
// wakes waiters. Queries take the same mutex, so they may run while other threads log. The polling
// helper at the end covers conditions that have no log line.
struct LogLine {
    Verbosity level;
    std::string text;
};

class LogCapture {
public:
    LogCapture()
    {
        // The pointer is set before the handler is installed, so the first message already finds
        // its object; the destructor undoes both in reverse.
        Instance() = this;
        TavlexHelper::SetErrorMsgHandlerFunc(&LogCapture::Sink);
    }
    ~LogCapture()
    {
        TavlexHelper::SetErrorMsgHandlerFunc(nullptr);
        Instance() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy, so the caller can walk it without the lock while more lines arrive.
    std::vector<LogLine> Lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }
    size_t Count(const std::string& text, Verbosity level) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(), [&](const LogLine& line) {
            return line.level == level && line.text == text;
        }));
    }
    size_t CountPrefix(const std::string& prefix, Verbosity level) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(), [&](const LogLine& line) {
            // compare clips to the line's length, so "Sock" against the prefix "Socket error " is
            // merely unequal; an empty prefix matches every line at the level.
            return line.level == level && line.text.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    bool Has(const std::string& text, Verbosity level) const { return Count(text, level) > 0; }
    // Waits (bounded) until a line starting with prefix at level has been logged.
    bool WaitFor(const std::string& prefix, Verbosity level, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is tested before sleeping, so a line logged before the call returns true
        // at once.
        return mChanged.wait_for(lock, timeout, [&] {
            return std::any_of(mLines.begin(), mLines.end(), [&](const LogLine& line) {
                return line.level == level && line.text.compare(0, prefix.size(), prefix) == 0;
            });
        });
    }
    // Texts at Info level, in order.
    std::vector<std::string> InfoLines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> out;
        for (const LogLine& line : mLines)
            if (line.level == Verbosity_Info)
                out.push_back(line.text);
        return out;
    }

private:
    static std::atomic<LogCapture*>& Instance()
    {
        static std::atomic<LogCapture*> instance{nullptr};
        return instance;
    }
    static void Sink(Verbosity level, const char* message)
    {
        LogCapture* self = Instance();
        if (!self)
            return;
        {
            // This scope releases the mutex before the notify, so a woken waiter can take it
            // straight away.
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mLines.push_back(LogLine{level, message});
        }
        self->mChanged.notify_all();
    }

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<LogLine> mLines;
};

// Polls a condition until it holds or the timeout passes (at most timeout / 1 ms passes).
template <typename F> bool WaitUntil(F condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int i = 0; i < 100000; ++i) {
        // Tested ahead of the deadline, so even a zero timeout checks the condition once.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

} // namespace enginetest

#endif // TAVLEX_TEST_LOG_CAPTURE_H
