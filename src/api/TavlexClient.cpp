// TavlexClient.cpp - the facade: owns one engine, multicast or unicast, and forwards to it.
#include "TavlexClient.h"

#include <atomic>
#include <cstring>
#include <new>

#include "engine/ClientCore.h"
#include "TavlexHelper.h"
#include "engine/UnicastClientCore.h"

namespace {

using LegacyLogCallback = void (*)(int level, char* message);

// The application's function given to SetMessageCallback. It has another type than the log
// sink, so it is never called through the sink's pointer type: the sink gets the trampoline
// below, which calls the application's function through its own type.
std::atomic<LegacyLogCallback> gLegacyLogCallback{nullptr};

void LegacyLogTrampoline(Verbosity level, const char* message)
{
    const LegacyLogCallback callback = gLegacyLogCallback.load(std::memory_order_acquire);
    if (callback)
        callback(static_cast<int>(level), const_cast<char*>(message));
}

ClientCore* MakeEngine(bool unicast)
{
    if (unicast)
        return new UnicastClientCore();
    return new ClientCore();
}

// The connection kind as stored: applications may put any int in the field, which is not a
// value of the enumeration, so it is read as the int it is.
int ConnectionTypeValue(const sTavlexClientConnectParams& params)
{
    int value;
    static_assert(sizeof value == sizeof params.connectionType, "connectionType is int-sized");
    std::memcpy(&value, &params.connectionType, sizeof value);
    return value;
}

} // namespace

TavlexClient::TavlexClient() : mEngine(MakeEngine(false)) {}

TavlexClient::TavlexClient(int connectionType) : mEngine(MakeEngine(connectionType != 0)) {}

TavlexClient::~TavlexClient() { delete mEngine; }

int TavlexClient::Connect(const sTavlexClientConnectParams& params)
{
    // A connect first ends the connection it replaces, joining the engine's threads.
    if (mEngine->OnOwnThread()) {
        TavlexHelper::LogMessage(Verbosity_Error, "TavlexClient::Connect: Cannot connect from the client's own "
                                                  "callback; connect from another thread.");
        return ResultCode_InvalidOperation;
    }
    const bool isUnicast = !mEngine->Internal_IsMulticast();
    const bool wantUnicast = ConnectionTypeValue(params) == ConnectionType_Unicast;
    if (isUnicast != wantUnicast) {
        TavlexHelper::LogMessage(Verbosity_Info,
                                 "TavlexClient::Connect: Switching client to %s based on "
                                 "sTavlexClientConnectParams::connectionType.",
                                 wantUnicast ? "unicast" : "multicast");
        // Out of memory for the new engine: the client keeps its old one, untouched.
        ClientCore* engine = nullptr;
        try {
            engine = MakeEngine(wantUnicast);
        } catch (const std::bad_alloc&) {
            return ResultCode_Internal;
        }
        engine->TakeSettings(mEngine->Settings());
        mEngine->Exit();
        delete mEngine;
        mEngine = engine;
    }
    return mEngine->Initialize(params.interfaceAddress, params.hostAddress, static_cast<int>(params.commandPort),
                               static_cast<int>(params.dataPort), params.multicastGroupAddress);
}

int TavlexClient::Initialize(const char* localAddress, const char* serverAddress, int commandPort, int dataPort)
{
    sTavlexClientConnectParams params;
    params.connectionType = mEngine->Internal_IsMulticast() ? ConnectionType_Multicast : ConnectionType_Unicast;
    params.commandPort = static_cast<uint16_t>(static_cast<unsigned int>(commandPort) & 0xFFFFu);
    params.dataPort = static_cast<uint16_t>(static_cast<unsigned int>(dataPort) & 0xFFFFu);
    params.hostAddress = serverAddress;
    params.interfaceAddress = localAddress;
    params.multicastGroupAddress = nullptr;
    return Connect(params);
}

int TavlexClient::Disconnect()
{
    // Ending the connection joins the engine's threads, the callback's own among them.
    if (mEngine->OnOwnThread()) {
        TavlexHelper::LogMessage(Verbosity_Error, "TavlexClient::Disconnect: Cannot disconnect from the client's own "
                                                  "callback; disconnect from another thread.");
        return ResultCode_InvalidOperation;
    }
    return mEngine->Exit();
}

int TavlexClient::SetFrameReceivedCallback(TavlexFrameReceivedCallback callback, void* context)
{
    return mEngine->SetUserFrameReceivedCallback(callback, context);
}

int TavlexClient::SetRawDatagramCallback(TavlexRawDatagramCallback callback, void* context)
{
    return mEngine->SetRawDatagramCallback(callback, context);
}

int TavlexClient::SetMessageCallback(void (*callback)(int level, char* message))
{
    // Stored before the trampoline goes in, so no line meant for the new function is lost.
    gLegacyLogCallback.store(callback, std::memory_order_release);
    return TavlexHelper::SetErrorMsgHandlerFunc(callback ? LegacyLogTrampoline : nullptr);
}

void TavlexClient::SetVerbosityLevel(int)
{
    TavlexHelper::LogMessage(Verbosity_Warning, "TavlexClient::SetVerbosityLevel is no longer supported; implement "
                                                "filtering logic in your log callback handler instead.");
}

int TavlexClient::GetServerDescription(sServerDescription* description)
{
    return mEngine->GetServerDescription(description);
}

int TavlexClient::GetDataDescriptionList(sDataDescriptions** descriptions)
{
    return mEngine->GetDataDescriptionList(descriptions);
}

int TavlexClient::GetDataDescriptions(sDataDescriptions** descriptions)
{
    sDataDescriptions* list = nullptr;
    if (mEngine->GetDataDescriptionList(&list) != ResultCode_OK)
        return 0;
    *descriptions = list;
    return list ? list->count : 0;
}

int TavlexClient::SendMessageAndWait(const char* command, void** response, int* responseBytes)
{
    return mEngine->Request(command, 10, 20, response, responseBytes, false);
}

int TavlexClient::SendMessageAndWait(const char* command, int tries, int timeoutMilliseconds, void** response,
                                     int* responseBytes)
{
    return mEngine->Request(command, tries, timeoutMilliseconds, response, responseBytes, false);
}

int TavlexClient::SetConnectionStateCallback(TavlexConnectionStateCallback callback, void* context)
{
    mEngine->Internal_Health().SetCallback(callback, context);
    return ResultCode_OK;
}

int TavlexClient::SetSilenceTime(int milliseconds)
{
    return mEngine->Internal_Health().SetSilenceMilliseconds(milliseconds);
}

int TavlexClient::GetStatistics(sTavlexClientStatistics* statistics) { return mEngine->GetStatistics(statistics); }

int TavlexClient::GetStatistic(TavlexStatistic key, double* value)
{
    return mEngine->GetStatistic(static_cast<int>(key), value);
}

std::string TavlexClient::GetLastErrorText() const { return mEngine->Internal_Health().LastError().Get(); }

sFrameOfMocapData* TavlexClient::GetLastFrameOfData() { return mEngine->RequestFrame(); }

double TavlexClient::SecondsSinceHostTimestamp(uint64_t hostTimestamp)
{
    return mEngine->SecondsSinceHostTimestamp(hostTimestamp);
}

void TavlexClient::TavlexVersion(uint8_t version[4]) { TavlexHelper::TavlexVersion(version); }

bool TavlexClient::DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                                  int* frames, int* subframe)
{
    TavlexHelper::DecodeTimecode(timecode, timecodeSubframe, hours, minutes, seconds, frames, subframe);
    return true;
}

bool TavlexClient::TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize)
{
    return TavlexHelper::TimecodeStringify(timecode, timecodeSubframe, buffer, bufferSize) == ResultCode_OK;
}

void TavlexClient::DecodeID(uint32_t packedId, int* high, int* low)
{
    TavlexHelper::DecodeID(static_cast<int>(packedId), high, low);
}

void TavlexClient::CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* destination)
{
    TavlexHelper::CopyFrame(source, destination);
}

void TavlexClient::FreeFrame(sFrameOfMocapData* frame) { TavlexHelper::FreeFrame(frame); }

void TavlexClient::FreeDescriptions(sDataDescriptions* descriptions) { TavlexHelper::FreeDescriptions(descriptions); }

int TavlexClient::DecodeFrame(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                              sFrameOfMocapData* frame)
{
    return TavlexHelper::DecodeFrame(payload, byteCount, protocolVersion, frame);
}

int TavlexClient::DecodeDataDescriptions(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                                         sDataDescriptions** descriptions)
{
    return TavlexHelper::DecodeDataDescriptions(payload, byteCount, protocolVersion, descriptions);
}
