// OutputFile.h - a file the tool writes (a recording, a CSV), written under a temporary name
// beside its target and renamed over the target only once it is complete, so that an existing
// file is never truncated or removed by a run that fails (no server, a refused option, a full
// disk).
#ifndef TAVLEX_TOOL_OUTPUT_FILE_H
#define TAVLEX_TOOL_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace tavlextool {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { Abandon(); }

    // Creates the temporary file "TARGET.partial-XXXXXX" in the target's directory. A target
    // that exists and is not a regular file (a pipe, /dev/stdout, a terminal) is written in
    // place: there is nothing to keep and nothing to rename over. False with the reason.
    bool Open(const std::string& target, std::string& error);
    // Where the bytes go until Commit: the temporary name, or the target written in place.
    const std::string& WritePath() const { return mWritePath; }
    // The open stream on WritePath, for writers that take a FILE (null before Open).
    std::FILE* Stream();
    // Closes the stream (if Stream made one) and renames the file over the target. False with
    // the reason; the temporary file is then removed and the target left as it was.
    bool Commit(std::string& error);
    // Closes and removes the temporary file; the target stays as it was. Safe to call twice.
    void Abandon();

private:
    std::string mTarget, mWritePath;
    int mFd = -1;
    std::FILE* mStream = nullptr;
    bool mInPlace = false, mOpen = false;
};

} // namespace tavlextool

#endif // TAVLEX_TOOL_OUTPUT_FILE_H
