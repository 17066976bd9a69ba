// stream.cpp - `tavlex stream`: frames from a server as text lines, JSON objects or CSV rows;
// with --file, from a recording, offline, through the library's decoders.
#include <climits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "ConnectionOptions.h"
#include "ExitStatus.h"
#include "HealthReport.h"
#include "LogDisplay.h"
#include "OutputFormats.h"
#include "StopSignals.h"
#include "Subcommand.h"
#include "OptionChecks.h"
#include "OutputFile.h"
#include "RecordingLoad.h"

namespace tavlextool {

namespace {

struct StreamOptions {
    ConnectOptions connect;
    bool json = false;
    std::string csv; // file name, "-" for stdout
    int frames = 0;  // 0: no limit
    double seconds = 0.0;
    bool stats = false; // a health line each second on stderr
    std::string file; // a recording: no network
};

// What the stream callback needs; it runs on the library's data thread.
struct StreamState {
    TavlexClient* client = nullptr; // null offline: no clock to tell a frame's age by
    const StreamOptions* options = nullptr;
    FILE* csv = nullptr;
    OutputFile csvFile; // --csv FILE: renamed over FILE by FinishCsv when the run wrote frames
    std::map<int, std::string> names;
    std::atomic<bool> ready{false};
    std::atomic<int> delivered{0};
    std::atomic<bool> writeFailed{false};
    std::atomic<bool> readerGone{false}; // the write failed because the pipe's reader closed it
};

void WriteFrame(StreamState& state, const sFrameOfMocapData* frame);

// Runs on the library's data thread: nothing may escape it, or the tool would end at once.
void OnStreamFrame(sFrameOfMocapData* frame, void* context)
{
    auto& state = *static_cast<StreamState*>(context);
    try {
        WriteFrame(state, frame);
    } catch (const std::exception& error) {
        state.writeFailed.store(true);
        Fail(std::string("cannot write a frame: ") + error.what());
    }
}

void WriteFrame(StreamState& state, const sFrameOfMocapData* frame)
{
    if (!state.ready.load(std::memory_order_acquire) || state.writeFailed.load()) {
        return;
    }
    const int wanted = state.options->frames;
    if (wanted > 0 && state.delivered.load() >= wanted) {
        return;
    }
    errno = 0;
    bool ok = true;
    if (state.options->json) {
        const std::string line = JsonText(FrameToJson(*frame)) + "\n";
        ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    }
    if (state.csv) {
        const std::string rows = CsvRows(*frame, state.names);
        ok = ok && std::fwrite(rows.data(), 1, rows.size(), state.csv) == rows.size() && std::fflush(state.csv) == 0;
    }
    // With --csv the rows are the output; a line per frame on the terminal beside a file would
    // only scroll past.
    if (!state.options->json && state.csv == nullptr) {
        const double age = frame->hostTimestamps[0] && state.client
                               ? state.client->SecondsSinceHostTimestamp(frame->hostTimestamps[0])
                               : -1.0;
        char ageText[32] = "-";
        if (age >= 0.0 && age < 1e6) {
            std::snprintf(ageText, sizeof ageText, "%.2f ms", age * 1000.0);
        }
        char line[256];
        std::snprintf(line, sizeof line, "frame %d  %s  rigid bodies %d  skeletons %d  labeled markers %d  age %s\n",
                      frame->frameNumber, TimecodeText(frame->timecode, frame->timecodeSubframe).c_str(),
                      frame->rigidBodyCount, frame->skeletonCount, frame->labeledMarkerCount, ageText);
        ok = ok && std::fputs(line, stdout) >= 0 && std::fflush(stdout) == 0;
    }
    if (!ok) {
        if (errno == EPIPE) {
            state.readerGone.store(true);
        } else {
            Fail(std::string("cannot write the frames: ") + std::strerror(errno));
        }
        state.writeFailed.store(true);
        return;
    }
    state.delivered.fetch_add(1);
}

// --csv FILE opens FILE, "-" is stdout; false (said on stderr) when the file cannot be opened.
bool OpenCsv(const StreamOptions& options, StreamState& state)
{
    if (options.csv.empty()) {
        return true;
    }
    if (options.csv == "-") {
        state.csv = stdout;
        return true;
    }
    std::string error;
    if (!state.csvFile.Open(options.csv, error) || (state.csv = state.csvFile.Stream()) == nullptr) {
        Fail("cannot open " + options.csv + ": " + (error.empty() ? std::strerror(errno) : error));
        state.csvFile.Abandon();
        return false;
    }
    return true;
}

// Ends the CSV: a file that received frames and every write, or frames until the reader of the
// JSON lines went away, replaces FILE; otherwise FILE is left
// as it was (a failed connect or a run without frames never costs an existing file). False
// (said) when the rename failed.
bool FinishCsv(StreamState& state)
{
    if (state.csv == nullptr || state.csv == stdout) {
        state.csv = nullptr;
        return true;
    }
    state.csv = nullptr;
    // A reader that closed the terminal's pipe (`| head`) ends the run as asked: every row written
    // by then is whole, so the file is kept. Any other failed write leaves FILE as it was.
    const bool failed = state.writeFailed.load() && !state.readerGone.load();
    if (failed || state.delivered.load() == 0) {
        state.csvFile.Abandon();
        return true;
    }
    std::string error;
    if (!state.csvFile.Commit(error)) {
        Fail("cannot write " + state.options->csv + ": " + error);
        return false;
    }
    return true;
}

// Takes the rigid body names from descriptions (freed here; null when there are none, which
// `missing` then says) and writes the CSV header, before the first frame row.
void StartCsv(StreamState& state, sDataDescriptions* descriptions, const char* missing)
{
    if (descriptions != nullptr) {
        state.names = RigidBodyNames(descriptions);
        TavlexClient::FreeDescriptions(descriptions);
    } else {
        Fail(missing);
    }
    const std::string header = CsvHeader();
    std::fwrite(header.data(), 1, header.size(), state.csv);
    std::fflush(state.csv);
}

// The recorded frames, decoded as the recorded server's protocol version says, in order, read
// from the file one at a time.
int RunStreamFromFile(const StreamOptions& options)
{
    tavlexsim::RecordedSession session;
    if (!LoadRecording(options.file, session)) {
        return kExitFailure;
    }
    tavlexsim::RecordedFrameReader frames;
    std::string error;
    if (!frames.Open(session, error)) {
        Fail(options.file + ": " + error);
        return kExitFailure;
    }
    bool stopped = false;
    frames.SetInterruptCheck([&stopped] {
        stopped = stopped || WaitForStopSignal(std::chrono::milliseconds(0));
        return stopped;
    });
    StreamState state;
    state.options = &options;
    if (!OpenCsv(options, state)) {
        return kExitFailure;
    }
    const uint8_t* version = session.protocolVersion.data();
    if (state.csv) {
        sDataDescriptions* descriptions = nullptr;
        if (!session.hasDescriptions ||
            TavlexClient::DecodeDataDescriptions(session.descriptions.data(), static_cast<int>(session.descriptions.size()),
                                                 version, &descriptions) != ResultCode_OK) {
            descriptions = nullptr;
        }
        StartCsv(state, descriptions, "the recording holds no descriptions: the CSV has no rigid body names");
    }
    state.ready.store(true, std::memory_order_release);
    uint64_t read = 0;
    uint64_t undecodable = 0;
    std::unique_ptr<sFrameOfMocapData> record(new sFrameOfMocapData());
    tavlexsim::RecordedFrame recorded;
    while (!state.writeFailed.load() && !(options.frames > 0 && state.delivered.load() >= options.frames) &&
           frames.Next(recorded)) {
        ++read;
        // The payload as its header counts it (the reader hands out checked datagrams only).
        const uint8_t* datagram = recorded.datagram.data();
        const int payloadBytes = datagram[2] | (datagram[3] << 8);
        std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
        if (TavlexClient::DecodeFrame(datagram + 4, payloadBytes, version, record.get()) != ResultCode_OK) {
            ++undecodable;
            continue;
        }
        OnStreamFrame(record.get(), &state);
        TavlexClient::FreeFrame(record.get());
    }
    const bool csvWritten = FinishCsv(state);
    if (frames.Interrupted()) {
        ExitInterrupted();
    }
    if (!frames.Error().empty()) {
        Fail(options.file + ": " + frames.Error());
    }
    if (undecodable > 0) {
        Fail(std::to_string(undecodable) + " of " + std::to_string(read) + " recorded frames did not decode");
    }
    if (state.writeFailed.load()) {
        return state.readerGone.load() ? kExitOk : kExitFailure;
    }
    if (state.delivered.load() == 0) {
        // Nothing usable: a run that wrote no frame is a failure, whatever the reason.
        Fail(options.file + ": no frame decoded" +
             (read == 0 ? std::string(" (the recording's frames could not be read)")
                        : " (none of its " + std::to_string(read) + " frames is a frame of protocol " +
                              std::to_string(version[0]) + "." + std::to_string(version[1]) + ")"));
        return kExitFailure;
    }
    return csvWritten && frames.Error().empty() ? kExitOk : kExitFailure;
}

int RunStream(const StreamOptions& options)
{
    if (options.json && options.csv == "-") {
        // Both would write to stdout, their lines interleaved into something neither reader parses.
        Fail("--json and --csv - both write to stdout: give --csv a file name");
        return kExitUsage;
    }
    if (!options.file.empty()) {
        return RunStreamFromFile(options);
    }
    StreamState state;
    state.options = &options;
    if (!OpenCsv(options, state)) {
        return kExitFailure;
    }
    auto closeCsv = [&] { return FinishCsv(state); };

    TavlexClient client;
    state.client = &client;
    client.SetFrameReceivedCallback(OnStreamFrame, &state);
    const StateChangeLog stateLog(client);
    if (!Connect(client, options.connect)) {
        closeCsv();
        return kExitFailure;
    }
    const std::string noDataChannel = NoDataChannelReason(client, options.connect);
    if (!noDataChannel.empty()) {
        Fail(noDataChannel);
        client.Disconnect();
        closeCsv();
        return kExitFailure;
    }
    sServerDescription server{};
    client.GetServerDescription(&server);
    if (state.csv) {
        sDataDescriptions* descriptions = nullptr;
        if (client.GetDataDescriptionList(&descriptions) != ResultCode_OK) {
            descriptions = nullptr;
        }
        StartCsv(state, descriptions, "no descriptions from the server: the CSV has no rigid body names");
    }
    state.ready.store(true, std::memory_order_release);

    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    bool warned = false;
    auto lastStats = start;
    while (true) {
        const int delivered = state.delivered.load();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if ((options.frames > 0 && delivered >= options.frames) || (options.seconds > 0.0 && elapsed >= options.seconds) ||
            state.writeFailed.load()) {
            break;
        }
        if (WaitForStopSignal(std::chrono::milliseconds(50))) {
            interrupted = true;
            break;
        }
        if (options.stats && std::chrono::steady_clock::now() - lastStats >= std::chrono::seconds(1)) {
            lastStats += std::chrono::seconds(1);
            HealthFigures figures = ReadHealth(client);
            figures.record.framesDelivered = static_cast<uint64_t>(state.delivered.load()); // as the summary counts
            Fail(StatisticsLine(figures));
        }
        if (!warned && delivered == 0 && elapsed > 3.0) {
            Fail("connected, but no frames after 3 s: " + NoFramesHint(server, options.connect));
            warned = true;
        }
    }
    state.ready.store(false);
    HealthFigures figures = ReadHealth(client);
    client.Disconnect();
    const bool csvWritten = closeCsv();

    const int delivered = state.delivered.load();
    // The frames this run wrote (not those after --frames N), with the library's health figures.
    figures.record.framesDelivered = static_cast<uint64_t>(delivered);
    Fail("summary: " + SummaryLine(figures));
    if (state.writeFailed.load()) {
        // A reader that closed the pipe (`| head`) had what it wanted.
        return state.readerGone.load() ? kExitOk : kExitFailure;
    }
    if (delivered == 0) {
        Fail("no frames received");
        return kExitFailure;
    }
    if (!interrupted && options.frames > 0 && delivered < options.frames) {
        Fail("received " + std::to_string(delivered) + " of " + std::to_string(options.frames) + " frames");
        return kExitFailure;
    }
    return csvWritten ? kExitOk : kExitFailure;
}

} // namespace

Subcommand AddStreamSubcommand(CLI::App& app)
{
    auto options = std::make_shared<StreamOptions>();
    CLI::App* command = app.add_subcommand("stream", "Stream frames from a server");
    AddConnectOptions(command, options->connect);
    command->add_flag("--json", options->json, "One JSON object per frame on stdout, every section");
    command->add_option("--csv", options->csv, "Write rigid body poses as CSV to FILE ('-' for stdout; FILE is replaced only by a run that wrote frames)");
    command->add_option("--frames", options->frames, "Stop after N frames")->check(WholeNumber(0, INT_MAX));
    command->add_option("--seconds", options->seconds, "Stop after N seconds")->check(Number(0.0));
    command->add_flag("--stats", options->stats, "A health line each second on stderr: rate, gaps, refused, age");
    command->add_option("--file", options->file,
                        "Decode a recording (tavlex record FILE) offline instead: no network, the recorded frames "
                        "in order, read as the recorded server's protocol version");
    return {command, [options] { return RunStream(*options); }};
}

} // namespace tavlextool
