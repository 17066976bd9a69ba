// OutputFile.cpp - write beside the target, rename on completion.
#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavlextool {

namespace {

// The mode a plain fopen(..., "w") would give a new file: mkstemp makes 0600.
mode_t NewFileMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Where writing to path would create the file when realpath cannot say (the file a link names
// does not exist yet): the links followed by hand, so that the rename puts the file there and the
// link stays. A chain longer than the kernel follows (40) is left where it stops.
std::string FollowLinks(std::string path)
{
    for (int hop = 0; hop < 40; ++hop) {
        struct stat link {};
        if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            break;
        }
        std::vector<char> text(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 1);
        const ssize_t length = readlink(path.c_str(), text.data(), text.size());
        if (length <= 0 || static_cast<size_t>(length) >= text.size()) {
            break;
        }
        std::string next(text.data(), static_cast<size_t>(length));
        const size_t slash = path.rfind('/');
        if (next[0] == '/' || slash == std::string::npos) {
            path = next;
        } else {
            path = path.substr(0, slash + 1) + next;
        }
    }
    return path;
}

} // namespace

bool OutputFile::Open(const std::string& target, std::string& error)
{
    Abandon();
    mTarget = target;
    struct stat existing {};
    if (stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        mFd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (mFd < 0) {
            error = std::strerror(errno);
            return false;
        }
        mInPlace = true;
        mWritePath = target;
        mOpen = true;
        return true;
    }
    // Beside the target (through a symbolic link, beside the file it names), so that the rename
    // stays within one file system.
    std::string resolved = target;
    if (char* real = realpath(target.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    } else {
        resolved = FollowLinks(target);
    }
    // A file this user may not write stays as it is, as a plain write to it would have it: the
    // rename needs only the directory's permission and would replace a file kept read-only.
    if (access(resolved.c_str(), F_OK) == 0 && access(resolved.c_str(), W_OK) != 0) {
        error = std::strerror(errno);
        return false;
    }
    std::string name = resolved + ".partial-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    mFd = mkostemp(buffer.data(), O_CLOEXEC);
    if (mFd < 0) {
        error = std::strerror(errno);
        return false;
    }
    mWritePath = buffer.data();
    mTarget = resolved;
    // An existing target keeps its mode; a new one gets the usual one.
    fchmod(mFd, stat(resolved.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : NewFileMode());
    mInPlace = false;
    mOpen = true;
    return true;
}

std::FILE* OutputFile::Stream()
{
    if (mStream == nullptr && mFd >= 0) {
        mStream = fdopen(mFd, "w");
        if (mStream != nullptr) {
            mFd = -1; // the stream owns it now
        }
    }
    return mStream;
}

bool OutputFile::Commit(std::string& error)
{
    if (!mOpen) {
        error = "not open";
        return false;
    }
    bool closed = true;
    if (mStream != nullptr) {
        closed = std::fclose(mStream) == 0;
        mStream = nullptr;
    }
    if (mFd >= 0) {
        closed = close(mFd) == 0 && closed;
        mFd = -1;
    }
    if (!closed) {
        error = std::strerror(errno);
        Abandon();
        return false;
    }
    if (!mInPlace && std::rename(mWritePath.c_str(), mTarget.c_str()) != 0) {
        error = std::strerror(errno);
        Abandon();
        return false;
    }
    mOpen = false;
    return true;
}

void OutputFile::Abandon()
{
    if (mStream != nullptr) {
        std::fclose(mStream);
        mStream = nullptr;
    }
    if (mFd >= 0) {
        close(mFd);
        mFd = -1;
    }
    if (mOpen && !mInPlace) {
        unlink(mWritePath.c_str());
    }
    mOpen = false;
}

} // namespace tavlextool
