// LastErrorText.h - the reason of a client's last failure, kept for the application to read.
#ifndef TAVLEX_LAST_ERROR_TEXT_H
#define TAVLEX_LAST_ERROR_TEXT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include "TavlexTypes.h"

namespace tavlex {

// One text of at most TAVLEX_MAX_ERROR_TEXT - 1 characters. Written by the thread that makes a
// request, read by any thread, so it is guarded by its own small lock.
class LastErrorText {
public:
    void Set(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        char text[TAVLEX_MAX_ERROR_TEXT];
        const int written = vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (written < 0)
            text[0] = '\0';
        std::lock_guard<std::mutex> lock(mMutex);
        mText = text;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mText.clear();
    }
    std::string Get() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mText;
    }
    // Copies the text into buffer (size > 0), always terminated; false when it had to be cut.
    bool CopyTo(char* buffer, size_t size) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const size_t length = mText.size() < size ? mText.size() : size - 1;
        mText.copy(buffer, length);
        buffer[length] = '\0';
        return length == mText.size();
    }

private:
    mutable std::mutex mMutex;
    std::string mText;
};

} // namespace tavlex

#endif // TAVLEX_LAST_ERROR_TEXT_H
