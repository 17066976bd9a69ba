// fuzz_capture.cpp - the recording reader as `stream --file` and `serve --replay` use it: the
// bytes are a capture file (held in memory, opened by its /proc path), read by
// LoadRecordedSession (libpcap, the link, IPv4 and UDP walk, the session picker), its frames
// streamed by RecordedFrameReader and each decoded as `stream --file` decodes it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzChecks.h"
#include "TavlexCAPI.h"
#include "TavlexRecordedSession.h"

using tavlexfuzz::Check;

namespace {

// One in-memory file for the whole run: a regular file to the reader, nothing on disk.
int File()
{
    static const int fd = memfd_create("fuzz_capture", MFD_CLOEXEC);
    return fd;
}

void Silent(Verbosity, const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (Tavlex_SetLogCallback(Silent), true);
    (void)quiet;
    const int fd = File();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    tavlexsim::RecordedSession session;
    std::string error;
    if (!tavlexsim::LoadRecordedSession(path, session, error)) {
        Check(!error.empty());                            // a refusal says why
        Check(error.find('\n') == std::string::npos);     // in one line
        return 0;
    }
    Check(session.frameCount > 0);
    Check(session.hostInfo.size() >= 264);
    Check(session.protocolVersion[0] != 0);
    Check(session.usableEnd <= size);
    Check(session.firstFrame.datagram.size() >= 4);

    tavlexsim::RecordedFrameReader frames;
    Check(frames.Open(session, error));
    std::unique_ptr<sFrameOfMocapData> record(new sFrameOfMocapData());
    uint64_t read = 0;
    for (tavlexsim::RecordedFrame frame; frames.Next(frame);) {
        ++read;
        const uint8_t* d = frame.datagram.data();
        Check(frame.datagram.size() >= 4);
        const int payloadBytes = d[2] | (d[3] << 8);
        Check(static_cast<size_t>(payloadBytes) + 4 <= frame.datagram.size()); // only checked datagrams
        if (read == 1)
            Check(frame.datagram == session.firstFrame.datagram);
        std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
        if (Tavlex_DecodeFrame(d + 4, payloadBytes, session.protocolVersion.data(), record.get()) == ResultCode_OK) {
            tavlexfuzz::CheckFrameCounts(*record);
            Tavlex_FreeFrame(record.get());
        }
    }
    // The second pass sees what the first saw.
    Check(frames.Error().empty());
    Check(read == session.frameCount);
    if (session.hasDescriptions) {
        sDataDescriptions* descriptions = nullptr;
        if (Tavlex_DecodeDataDescriptions(session.descriptions.data(), static_cast<int>(session.descriptions.size()),
                                          session.protocolVersion.data(), &descriptions) == ResultCode_OK)
            Tavlex_FreeDescriptions(descriptions);
    }
    return 0;
}
