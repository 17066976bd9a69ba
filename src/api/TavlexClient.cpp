// TavlexClient.cpp - the facade: owns one engine, multicast or unicast, and forwards to it.
#include "TavlexClient.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "FacadeEngine.h"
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

// Each client's engine, shared with the calls that use it. The record of the facade holds only
// a plain pointer (its layout is the applications'), so the owning pointers live here, by client.
class EngineTable {
public:
    void Add(const TavlexClient* client, ClientCore* engine)
    {
        std::unique_ptr<ClientCore> owned(engine);
        std::lock_guard<std::mutex> guard(mLock);
        mEngines.emplace(client, std::shared_ptr<ClientCore>(std::move(owned)));
    }
    std::shared_ptr<ClientCore> Get(const TavlexClient* client)
    {
        std::lock_guard<std::mutex> guard(mLock);
        const auto found = mEngines.find(client);
        return found == mEngines.end() ? nullptr : found->second;
    }
    // Puts `engine` in place of the client's engine (and in `field`, the record's own pointer);
    // the one replaced, for the caller to let go.
    std::shared_ptr<ClientCore> Replace(const TavlexClient* client, std::shared_ptr<ClientCore> engine,
                                        ClientCore*& field)
    {
        std::lock_guard<std::mutex> guard(mLock);
        field = engine.get();
        std::shared_ptr<ClientCore>& slot = mEngines[client];
        slot.swap(engine);
        return engine;
    }
    std::shared_ptr<ClientCore> Take(const TavlexClient* client)
    {
        std::lock_guard<std::mutex> guard(mLock);
        const auto found = mEngines.find(client);
        if (found == mEngines.end())
            return nullptr;
        std::shared_ptr<ClientCore> engine = std::move(found->second);
        mEngines.erase(found);
        return engine;
    }

    // A connect or disconnect of the client begins: false while another thread's is under way.
    bool BeginLifecycle(const TavlexClient* client)
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mInLifecycle.insert(client).second;
    }
    void EndLifecycle(const TavlexClient* client)
    {
        std::lock_guard<std::mutex> guard(mLock);
        mInLifecycle.erase(client);
    }

private:
    std::mutex mLock;
    std::unordered_map<const TavlexClient*, std::shared_ptr<ClientCore>> mEngines;
    std::unordered_set<const TavlexClient*> mInLifecycle;
};

EngineTable& Engines()
{
    static auto* table = new EngineTable; // never destroyed: clients may outlive static destruction
    return *table;
}

// Connect and Disconnect of one client on two threads at once would join the same threads and
// close the same sockets twice. The second is refused rather than made to wait: waiting would
// need a lock held across the first's state callbacks, which may themselves connect or
// disconnect this client.
class LifecycleTurn {
public:
    LifecycleTurn(const TavlexClient* client, const char* function)
        : mClient(client), mHeld(Engines().BeginLifecycle(client))
    {
        if (!mHeld)
            TavlexHelper::LogMessage(Verbosity_Error,
                                     "%s: Another thread is connecting or disconnecting this client; wait for it.",
                                     function);
    }
    ~LifecycleTurn()
    {
        if (mHeld)
            Engines().EndLifecycle(mClient);
    }
    LifecycleTurn(const LifecycleTurn&) = delete;
    LifecycleTurn& operator=(const LifecycleTurn&) = delete;
    bool Held() const { return mHeld; }

private:
    const TavlexClient* mClient;
    bool mHeld;
};

} // namespace

std::shared_ptr<ClientCore> tavlex::FacadeEngine(const TavlexClient& client) { return Engines().Get(&client); }

TavlexClient::TavlexClient() : mEngine(MakeEngine(false)) { Engines().Add(this, mEngine); }

TavlexClient::TavlexClient(int connectionType) : mEngine(MakeEngine(connectionType != 0))
{
    Engines().Add(this, mEngine);
}

TavlexClient::~TavlexClient()
{
    // The engine's threads are joined here, on the destroying thread: a call that one of its
    // callbacks still makes holds the engine, and must not be the one that releases it.
    const std::shared_ptr<ClientCore> engine = Engines().Take(this);
    if (engine)
        engine->Exit();
}

int TavlexClient::Connect(const sTavlexClientConnectParams& params)
{
    // A connect first ends the connection it replaces, joining the engine's threads.
    if (tavlex::FacadeEngine(*this)->OnOwnThread()) {
        TavlexHelper::LogMessage(Verbosity_Error, "TavlexClient::Connect: Cannot connect from the client's own "
                                                  "callback; connect from another thread.");
        return ResultCode_InvalidOperation;
    }
    const LifecycleTurn turn(this, "TavlexClient::Connect");
    if (!turn.Held())
        return ResultCode_InvalidOperation;
    const bool isUnicast = !tavlex::FacadeEngine(*this)->Internal_IsMulticast();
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
        std::shared_ptr<ClientCore> next(engine);
        const std::shared_ptr<ClientCore> current = tavlex::FacadeEngine(*this);
        next->TakeSettings(current->Settings());
        // Ended before it is replaced: its threads are joined here, not by the last reader.
        current->Exit();
        Engines().Replace(this, next, mEngine);
    }
    return tavlex::FacadeEngine(*this)->Initialize(params.interfaceAddress, params.hostAddress,
                                                   static_cast<int>(params.commandPort),
                                                   static_cast<int>(params.dataPort), params.multicastGroupAddress);
}

int TavlexClient::Initialize(const char* localAddress, const char* serverAddress, int commandPort, int dataPort)
{
    sTavlexClientConnectParams params;
    params.connectionType =
        tavlex::FacadeEngine(*this)->Internal_IsMulticast() ? ConnectionType_Multicast : ConnectionType_Unicast;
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
    if (tavlex::FacadeEngine(*this)->OnOwnThread()) {
        TavlexHelper::LogMessage(Verbosity_Error, "TavlexClient::Disconnect: Cannot disconnect from the client's own "
                                                  "callback; disconnect from another thread.");
        return ResultCode_InvalidOperation;
    }
    const LifecycleTurn turn(this, "TavlexClient::Disconnect");
    if (!turn.Held())
        return ResultCode_InvalidOperation;
    return tavlex::FacadeEngine(*this)->Exit();
}

int TavlexClient::SetFrameReceivedCallback(TavlexFrameReceivedCallback callback, void* context)
{
    return tavlex::FacadeEngine(*this)->SetUserFrameReceivedCallback(callback, context);
}

int TavlexClient::SetRawDatagramCallback(TavlexRawDatagramCallback callback, void* context)
{
    return tavlex::FacadeEngine(*this)->SetRawDatagramCallback(callback, context);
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
    return tavlex::FacadeEngine(*this)->GetServerDescription(description);
}

int TavlexClient::GetDataDescriptionList(sDataDescriptions** descriptions)
{
    return tavlex::FacadeEngine(*this)->GetDataDescriptionList(descriptions);
}

int TavlexClient::GetDataDescriptions(sDataDescriptions** descriptions)
{
    sDataDescriptions* list = nullptr;
    if (tavlex::FacadeEngine(*this)->GetDataDescriptionList(&list) != ResultCode_OK)
        return 0;
    *descriptions = list;
    return list ? list->count : 0;
}

int TavlexClient::SendMessageAndWait(const char* command, void** response, int* responseBytes)
{
    return tavlex::FacadeEngine(*this)->Request(command, 10, 20, response, responseBytes, false);
}

int TavlexClient::SendMessageAndWait(const char* command, int tries, int timeoutMilliseconds, void** response,
                                     int* responseBytes)
{
    return tavlex::FacadeEngine(*this)->Request(command, tries, timeoutMilliseconds, response, responseBytes, false);
}

int TavlexClient::SetConnectionStateCallback(TavlexConnectionStateCallback callback, void* context)
{
    tavlex::FacadeEngine(*this)->Internal_Health().SetCallback(callback, context);
    return ResultCode_OK;
}

int TavlexClient::SetSilenceTime(int milliseconds)
{
    return tavlex::FacadeEngine(*this)->Internal_Health().SetSilenceMilliseconds(milliseconds);
}

int TavlexClient::GetStatistics(sTavlexClientStatistics* statistics)
{
    return tavlex::FacadeEngine(*this)->GetStatistics(statistics);
}

int TavlexClient::GetStatistic(TavlexStatistic key, double* value)
{
    return tavlex::FacadeEngine(*this)->GetStatistic(static_cast<int>(key), value);
}

std::string TavlexClient::GetLastErrorText() const
{
    return tavlex::FacadeEngine(*this)->Internal_Health().LastError().Get();
}

sFrameOfMocapData* TavlexClient::GetLastFrameOfData() { return tavlex::FacadeEngine(*this)->RequestFrame(); }

double TavlexClient::SecondsSinceHostTimestamp(uint64_t hostTimestamp)
{
    return tavlex::FacadeEngine(*this)->SecondsSinceHostTimestamp(hostTimestamp);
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
