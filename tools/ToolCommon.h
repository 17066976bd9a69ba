// ToolCommon.h - pieces shared by the subcommands of the tavlex tool: log display, signals,
// connecting with a clear reason on failure, and the text, JSON and CSV forms of frames and
// descriptions. Built on the library's public headers only.
#ifndef TAVLEX_TOOL_COMMON_H
#define TAVLEX_TOOL_COMMON_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "TavlexClient.h"
#include "TavlexHelper.h"

namespace tavlextool {

using Json = nlohmann::ordered_json;

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1; // connect failure, no reply, nothing found, ...
constexpr int kExitUsage = 2;   // bad command line

// ---- Log display ------------------------------------------------------------------------------
// 0: Warning and Error lines; 1: Info too; 2: Debug too. Lines go to stderr.
void InstallLog(int verbose);
// Prints one line "tavlex: <text>" to stderr.
void Fail(const std::string& text);

// ---- Signals -------------------------------------------------------------------------------------
// Blocks SIGINT and SIGTERM in the calling thread (call first in main, before any thread
// starts, so every thread inherits the mask) and ignores SIGPIPE.
void BlockStopSignals();
// Waits up to `timeout` for SIGINT or SIGTERM; true when one arrived.
bool WaitForStopSignal(std::chrono::milliseconds timeout);

// ---- Addresses -------------------------------------------------------------------------------------
bool IsDottedQuad(const std::string& text);
std::string DottedQuad(const uint8_t octets[4]);
std::string VersionText(const uint8_t version[4], int parts = 4);

// ---- Connecting ---------------------------------------------------------------------------------------
struct ConnectOptions {
    std::string host = "127.0.0.1";
    std::string local;       // empty: chosen by the library
    std::string group;       // empty: the default multicast group
    bool unicast = false;
    uint16_t commandPort = 0; // 0: 1510
    uint16_t dataPort = 0;    // 0: 1511
};

// Connects `client`. On failure prints one line with the reason (bad address, no answer,
// validation failed, ...) and returns false.
bool Connect(TavlexClient& client, const ConnectOptions& options);

// ---- Euler orders ---------------------------------------------------------------------------------------
// Names such as "XYZs" or "ZYXr"; false for an unknown name.
bool ParseEulerOrder(const std::string& name, TavlexEulerOrder& order);
const char* EulerOrderName(TavlexEulerOrder order);
// Three angles in degrees about the axes in the order the name lists them.
void EulerDegrees(const sRigidBodyData& body, TavlexEulerOrder order, double angles[3]);

// ---- Frames and descriptions as data -------------------------------------------------------------------
// Every section of a frame.
Json FrameToJson(const sFrameOfMocapData& frame);
Json DescriptionsToJson(const sDataDescriptions& descriptions);
Json ServerToJson(const sServerDescription& server);
// A readable tree of the descriptions.
std::string DescriptionsToText(const sDataDescriptions& descriptions);
// Rigid body id -> name, from the rigid body descriptions.
std::map<int, std::string> RigidBodyNames(const sDataDescriptions* descriptions);

// CSV of rigid body poses: one header row, then one row per rigid body per frame.
std::string CsvHeader();
std::string CsvRows(const sFrameOfMocapData& frame, const std::map<int, std::string>& names);

std::string TimecodeText(uint32_t timecode, uint32_t subframe);

} // namespace tavlextool

#endif // TAVLEX_TOOL_COMMON_H
