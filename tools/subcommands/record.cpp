// record.cpp - `tavlex record FILE`: what a server sends, every datagram of both channels, into a
// pcap file that tcpdump and Wireshark read and `tavlex serve --replay` plays.
#include <climits>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ConnectionOptions.h"
#include "ExitStatus.h"
#include "ExportOptions.h"
#include "ExportSession.h"
#include "LogDisplay.h"
#include "OptionChecks.h"
#include "OutputFile.h"
#include "StopSignals.h"
#include "Subcommand.h"
#include "TavlexCaptureFile.h"

namespace tavlextool {

namespace {

constexpr uint16_t kFrameMessage = 7;    // TVX_FRAME
constexpr uint16_t kHostInfoMessage = 1; // TVX_HOSTINFO

struct RecordOptions {
    std::string file;
    ConnectOptions connect;
    int frames = 0; // 0: no limit
    double seconds = 0.0;
    ExportOptions exportFiles; // --c3d, --bvh: written from the live frames beside the pcap
};

struct LiveExport;

// Shared by the library's two receiving threads (the tap's callers) and the main loop.
struct Recording {
    std::mutex mutex; // the writer, the clock anchor and the live export
    tavlexsim::CaptureWriter writer;
    bool anchored = false;
    uint64_t realtimeAnchor = 0, monotonicAnchor = 0;
    int frameLimit = 0;
    std::atomic<int> serverCommandPort{-1}; // the port the host information came from
    std::atomic<uint64_t> frames{0}, datagrams{0}, bytes{0}, tooLong{0};
    LiveExport* live = nullptr; // set once the export has started
};

// The live export beside the recording. It is fed the streamed frames the recording writes,
// decoded as `tavlex export` decodes them from the file, and not the frames the library
// delivers: the library holds some back (the first frames after a silence, until the server
// says again how to read them), and the live files are to be the recording's export.
struct LiveExport {
    ExportSession session;
    uint8_t protocolVersion[4] = {};
    bool bodyFlagsCarried = true;
    sFrameOfMocapData frame{}; // the last decoded; its arrays are the decoder's until freed
    uint64_t frames = 0;
    bool failed = false;
    ~LiveExport() { TavlexClient::FreeFrame(&frame); }
};

void ExportDatagram(LiveExport& e, const uint8_t* bytes, uint32_t byteCount)
{
    if (e.failed || byteCount < 4)
        return;
    // The payload as its header counts it; the library accepted no datagram shorter.
    const uint32_t payloadBytes = static_cast<uint32_t>(bytes[2] | (bytes[3] << 8));
    if (payloadBytes > byteCount - 4)
        return;
    TavlexClient::FreeFrame(&e.frame);
    if (TavlexClient::DecodeFrame(bytes + 4, static_cast<int>(payloadBytes), e.protocolVersion, &e.frame) !=
        ResultCode_OK)
        return; // left out of an export of the file too
    ++e.frames;
    e.failed = !e.session.Frame(e.frame, e.bodyFlagsCarried);
}

uint16_t MessageOf(const sTavlexRawDatagram& d)
{
    return d.byteCount >= 2 ? static_cast<uint16_t>(d.bytes[0] | (d.bytes[1] << 8)) : 0xFFFF;
}

void OnDatagram(const sTavlexRawDatagram* d, void* context)
{
    auto& r = *static_cast<Recording*>(context);
    const uint16_t message = MessageOf(*d);
    if (message == kHostInfoMessage && r.serverCommandPort.load() < 0)
        r.serverCommandPort = d->senderPort;
    // A frame from the port that answered the connect replies to a frame request; the stream
    // comes from another port of the server.
    const bool streamed = message == kFrameMessage && d->senderPort != r.serverCommandPort.load();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.frameLimit > 0 && r.frames.load() >= static_cast<uint64_t>(r.frameLimit))
        return; // the file ends with the last frame asked for
    // Times in the file: the real-time clock at the first datagram, then the monotonic clock's
    // intervals, so a clock step while recording cannot bend the recorded pace.
    if (!r.anchored) {
        r.anchored = true;
        r.realtimeAnchor = d->realtimeNanoseconds;
        r.monotonicAnchor = d->monotonicNanoseconds;
    }
    const uint64_t time = r.realtimeAnchor + (d->monotonicNanoseconds - r.monotonicAnchor);
    uint32_t source, destination;
    std::memcpy(&source, d->senderAddress, 4);
    std::memcpy(&destination, d->localAddress, 4);
    if (!r.writer.Write(source, d->senderPort, destination, d->localPort, time, d->bytes, d->byteCount)) {
        ++r.tooLong;
        return;
    }
    ++r.datagrams;
    r.bytes += d->byteCount;
    if (streamed) {
        ++r.frames;
        if (r.live != nullptr)
            ExportDatagram(*r.live, d->bytes, d->byteCount);
    }
}

std::string Megabytes(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

ExportTargets LiveTargets(const RecordOptions& options, const sDataDescriptions* descriptions)
{
    ExportTargets targets = ExportTargetsFor(options.exportFiles, descriptions);
    targets.source = options.file;
    return targets;
}

int RunRecord(const RecordOptions& options)
{
    Recording r;
    r.frameLimit = options.frames;
    std::string error;
    // Written beside the file and renamed over it at the end: a run that fails leaves an
    // existing recording as it was.
    OutputFile output;
    if (!output.Open(options.file, error) || !r.writer.Open(output.WritePath(), error)) {
        Fail("cannot write " + options.file + ": " + error);
        return kExitFailure;
    }
    TavlexClient client;
    // Installed before the connect, so the host information is in the file.
    client.SetRawDatagramCallback(OnDatagram, &r);
    if (!Connect(client, options.connect)) {
        r.writer.Close();
        output.Abandon(); // a file without a session would only mislead
        return kExitFailure;
    }
    // The descriptions, once, recorded as they arrive.
    sDataDescriptions* descriptions = nullptr;
    if (client.GetDataDescriptionList(&descriptions) != ResultCode_OK) {
        descriptions = nullptr;
        Fail("no descriptions from the server: the recording holds none");
    }
    LiveExport live;
    const bool exporting =
        !options.exportFiles.c3d.empty() || !options.exportFiles.bvh.empty() || !options.exportFiles.csv.empty();
    if (exporting) {
        std::string exportError;
        sServerDescription server{};
        client.GetServerDescription(&server);
        const uint8_t* v = server.protocolVersion;
        std::memcpy(live.protocolVersion, v, sizeof live.protocolVersion);
        live.bodyFlagsCarried = v[0] > 2 || (v[0] == 2 && v[1] > 5);
        if (descriptions == nullptr) {
            exportError = "no descriptions: C3D, BVH and CSV need the names and layout they give";
        }
        if (!exportError.empty() ||
            !live.session.Start(descriptions, LiveTargets(options, descriptions), exportError)) {
            Fail(exportError + ": nothing recorded (existing files are left as they were)");
            TavlexClient::FreeDescriptions(descriptions);
            client.SetRawDatagramCallback(nullptr);
            client.Disconnect();
            r.writer.Close();
            output.Abandon();
            return kExitFailure;
        }
        std::lock_guard<std::mutex> lock(r.mutex);
        r.live = &live;
    }
    TavlexClient::FreeDescriptions(descriptions);

    const bool terminal = isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    bool interrupted = false, writeFailed = false, warned = false;
    int pass = 0;
    while (true) {
        const uint64_t frames = r.frames.load();
        if ((options.frames > 0 && frames >= static_cast<uint64_t>(options.frames)) ||
            (options.seconds > 0.0 && elapsed() >= options.seconds))
            break;
        if (WaitForStopSignal(std::chrono::milliseconds(50))) {
            interrupted = true;
            break;
        }
        if (++pass % 5 != 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            writeFailed = !r.writer.Flush(); // what is on disk stays a readable capture
        }
        if (writeFailed)
            break;
        if (!warned && frames == 0 && elapsed() > 3.0) {
            sServerDescription server{};
            client.GetServerDescription(&server);
            Fail("connected, but no frames after 3 s: " + NoFramesHint(server, options.connect));
            warned = true;
        }
        if (terminal) {
            char line[160];
            std::snprintf(line, sizeof line, "\rrecording %s: %llu frames, %s, %.1f frames/s, %.1f s   ",
                          options.file.c_str(), static_cast<unsigned long long>(frames),
                          Megabytes(r.bytes.load()).c_str(), static_cast<double>(frames) / std::max(elapsed(), 1e-3),
                          elapsed());
            std::fputs(line, stderr);
            std::fflush(stderr);
        }
    }
    // Disconnecting joins the library's threads: no datagram arrives after it.
    client.SetRawDatagramCallback(nullptr);
    client.Disconnect();
    const double recordedSeconds = elapsed();
    bool closed;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        closed = r.writer.Close();
    }
    if (terminal)
        std::fputs("\n", stderr);
    if (writeFailed || !closed) {
        output.Abandon();
        Fail("writing " + options.file + " failed: the recording is incomplete" +
             " and was not kept (an existing file is left as it was)");
        return kExitFailure;
    }
    if (r.frames.load() == 0) {
        output.Abandon();
        Fail("no frames recorded: " + options.file + " was not written (an existing file is left as it was)");
        return kExitFailure;
    }
    if (!output.Commit(error)) {
        Fail("cannot write " + options.file + ": " + error);
        return kExitFailure;
    }
    const uint64_t frames = r.frames.load();
    bool exported = true;
    if (exporting) {
        // The export is finished like the recording: complete, or not under its names at all.
        // When the frames' time stamps do not tell the rate, the frames over the time they took.
        const double fallbackRate =
            live.frames > 1 && recordedSeconds > 0 ? static_cast<double>(live.frames) / recordedSeconds : 0.0;
        std::string exportError;
        exported = !live.failed && live.session.Finish(fallbackRate, exportError);
        if (exported) {
            for (const std::string& line : live.session.Summary()) {
                std::printf("%s\n", line.c_str());
            }
        } else {
            live.session.Abandon();
            Fail("export: " + (exportError.empty() ? std::string("writing failed") : exportError) +
                 " (existing files are left as they were)");
        }
    }
    std::printf("recorded %llu frames (%llu datagrams, %s) in %.1f s to %s\n",
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(r.datagrams.load()),
                Megabytes(r.bytes.load()).c_str(), elapsed(), options.file.c_str());
    if (r.tooLong.load() > 0)
        Fail(std::to_string(r.tooLong.load()) + " datagrams too long for IPv4 were left out");
    if (!interrupted && options.frames > 0 && frames < static_cast<uint64_t>(options.frames)) {
        Fail("recorded " + std::to_string(frames) + " of " + std::to_string(options.frames) + " frames");
        return kExitFailure;
    }
    return exported ? kExitOk : kExitFailure;
}

} // namespace

Subcommand AddRecordSubcommand(CLI::App& app)
{
    auto options = std::make_shared<RecordOptions>();
    CLI::App* command = app.add_subcommand("record", "Record what a server sends into a pcap file");
    command->add_option("file", options->file, "The pcap file to write (replaced once the recording is complete; written as FILE.partial-XXXXXX until then)")->required();
    AddConnectOptions(command, options->connect);
    command->add_option("--frames", options->frames, "Stop after N frames")->check(WholeNumber(0, INT_MAX));
    command->add_option("--seconds", options->seconds, "Stop after N seconds")->check(Number(0.0));
    AddExportOptions(command, options->exportFiles);
    return {command, [options] { return RunRecord(*options); }};
}

} // namespace tavlextool
