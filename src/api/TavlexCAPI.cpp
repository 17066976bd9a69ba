// TavlexCAPI.cpp - the exported functions with C linkage. Each checks its arguments in a
// fixed order, logs the first failed check at Error, and forwards; none adds work of its own.
#include "TavlexCAPI.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <limits>
#include <cstdarg>
#include <mutex>
#include <thread>
#include <cstdint>
#include <unordered_map>
#include <vector>
#include <new>

#include "TavlexClient.h"
#include "TavlexHelper.h"
#include "api/FacadeEngine.h"
#include "discovery/TavlexServerDiscovery.h"
#include "engine/ClientCore.h"

// Whether the caller runs inside one of the client's own callbacks: ending the connection or
// the client from there would join the thread it runs on (the process would abort).
struct TavlexClientThreads {
    static bool OnOwnThread(const TavlexClient& client) { return tavlex::FacadeEngine(client)->OnOwnThread(); }
};

namespace {

[[maybe_unused]] __attribute__((format(printf, 1, 2))) void LogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    TavlexHelper::LogMessageV(Verbosity_Error, format, args);
    va_end(args);
}

// Objects that were made through the C functions and not yet released, by handle. A handle is
// a number of its own, never given out twice: one that is not in its set (null, never made,
// already released) is refused like a null one, and a released handle stays refused when a
// newer object takes the released one's place in memory (an address would then name it).
template <typename T, typename Handle> class LiveHandles {
public:
    Handle Add(T* object)
    {
        std::lock_guard<std::mutex> guard(mLock);
        const std::uintptr_t number = mNext;
        mObjects.emplace(number, object);
        mNext += kStep;
        return reinterpret_cast<Handle>(number);
    }
    // The object of a live handle, or null.
    T* Find(Handle handle)
    {
        std::lock_guard<std::mutex> guard(mLock);
        const auto found = mObjects.find(reinterpret_cast<std::uintptr_t>(handle));
        return found == mObjects.end() ? nullptr : found->second;
    }
    // Takes the handle out of the set: its object (now the caller's to release), or null.
    T* Take(Handle handle)
    {
        std::lock_guard<std::mutex> guard(mLock);
        const auto found = mObjects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == mObjects.end())
            return nullptr;
        T* object = found->second;
        mObjects.erase(found);
        return object;
    }

private:
    static constexpr std::uintptr_t kStep = 16; // handles look like aligned addresses in a debugger
    std::mutex mLock;
    std::uintptr_t mNext = 0x10000;
    std::unordered_map<std::uintptr_t, T*> mObjects;
};

LiveHandles<TavlexClient, TavlexClientHandle_t>& Clients()
{
    static auto* live = new LiveHandles<TavlexClient, TavlexClientHandle_t>; // never destroyed: usable to the end
    return *live;
}

// The client behind a live handle, or null.
TavlexClient* FromHandle(TavlexClientHandle_t handle) { return Clients().Find(handle); }

// The exception boundary: no C++ exception leaves an exported function. Running out of memory
// or of threads becomes ResultCode_Internal with an Error line that names the function.
template <typename Work> ResultCode Guarded(const char* function, Work&& work)
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        LogError("%s: Out of memory.", function);
    } catch (const std::exception& error) {
        LogError("%s: %s", function, error.what());
    } catch (...) {
        LogError("%s: Unexpected failure.", function);
    }
    return ResultCode_Internal;
}

} // namespace

// ---- Utility family -------------------------------------------------------------------------

void Tavlex_GetVersion(uint8_t version[4]) { TavlexHelper::TavlexVersion(version); }

void Tavlex_SetLogCallback(TavlexLogCallback callback) { TavlexHelper::SetErrorMsgHandlerFunc(callback); }

void Tavlex_DecodeID(uint32_t packedId, int* high, int* low)
{
    TavlexHelper::DecodeID(static_cast<int>(packedId), high, low);
}

ResultCode Tavlex_DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                                 int* frames, int* subframe)
{
    TavlexHelper::DecodeTimecode(timecode, timecodeSubframe, hours, minutes, seconds, frames, subframe);
    return ResultCode_OK;
}

ResultCode Tavlex_TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize)
{
    if (!buffer) {
        LogError("Tavlex_TimecodeStringify: Buffer receiving the text cannot be null.");
        return ResultCode_InvalidArgument;
    }
    if (bufferSize < 1) {
        LogError("Tavlex_TimecodeStringify: Buffer size must be at least 1.");
        return ResultCode_InvalidArgument;
    }
    // A text that does not fit is not an argument error: the buffer holds it cut, and the
    // result says so.
    return TavlexHelper::TimecodeStringify(timecode, timecodeSubframe, buffer, bufferSize);
}

// ---- Frame accessors --------------------------------------------------------------------------

namespace {

// What an index is compared with: the record's count, but never more than its array holds, so
// a record whose count was set past the array (by hand, or damaged) is not read beyond it.
int32_t Usable(int32_t count, int32_t capacity) { return count < capacity ? count : capacity; }

} // namespace

ResultCode Tavlex_Frame_GetRigidBodyCount(const sFrameOfMocapData* frame, int* rigidBodyCount)
{
    if (!frame) {
        LogError("Tavlex_Frame_GetRigidBodyCount: Pointer to data frame cannot be null.");
        return ResultCode_InvalidArgument;
    }
    if (!rigidBodyCount) {
        LogError("Tavlex_Frame_GetRigidBodyCount: Pointer receiving rigid body count cannot be null.");
        return ResultCode_InvalidArgument;
    }
    *rigidBodyCount = frame->rigidBodyCount;
    return ResultCode_OK;
}

ResultCode Tavlex_Frame_GetRigidBody(const sFrameOfMocapData* frame, int rigidBodyIndex, sRigidBodyData* rigidBody)
{
    if (!frame) {
        LogError("Tavlex_Frame_GetRigidBody: Pointer to data frame cannot be null.");
        return ResultCode_InvalidArgument;
    }
    if (!rigidBody) {
        LogError("Tavlex_Frame_GetRigidBody: Pointer receiving rigid body data cannot be null.");
        return ResultCode_InvalidArgument;
    }
    if (rigidBodyIndex < 0) {
        LogError("Tavlex_Frame_GetRigidBody: Specified rigid body index (%d) is invalid; less than zero.",
                 rigidBodyIndex);
        return ResultCode_InvalidArgument;
    }
    const int32_t bodies = Usable(frame->rigidBodyCount, TAVLEX_MAX_RIGID_BODIES);
    if (rigidBodyIndex >= bodies) {
        LogError("Tavlex_Frame_GetRigidBody: Specified rigid body index (%d) is invalid; >= total rigid body count "
                 "(%d).",
                 rigidBodyIndex, bodies);
        return ResultCode_InvalidArgument;
    }
    *rigidBody = frame->rigidBodies[rigidBodyIndex];
    return ResultCode_OK;
}

ResultCode Tavlex_Frame_GetSkeletonCount(const sFrameOfMocapData* frame, int* skeletonCount)
{
    if (!frame) {
        LogError("Tavlex_Frame_GetSkeletonCount: Pointer to data frame cannot be null.");
        return ResultCode_InvalidArgument;
    }
    if (!skeletonCount) {
        LogError("Tavlex_Frame_GetSkeletonCount: Pointer receiving skeleton count cannot be null.");
        return ResultCode_InvalidArgument;
    }
    *skeletonCount = frame->skeletonCount;
    return ResultCode_OK;
}

namespace {

// The frame, output and skeleton index checks shared by the three skeleton accessors, whose
// messages carry the name given as `function`.
bool CheckSkeleton(const char* function, const sFrameOfMocapData* frame, const void* output, const char* outputText,
                   int skeletonIndex)
{
    if (!frame) {
        LogError("%s: Pointer to data frame cannot be null.", function);
        return false;
    }
    if (!output) {
        LogError("%s: Pointer receiving %s cannot be null.", function, outputText);
        return false;
    }
    if (skeletonIndex < 0) {
        LogError("%s: Specified skeleton index (%d) is invalid; less than zero.", function, skeletonIndex);
        return false;
    }
    const int32_t skeletons = Usable(frame->skeletonCount, TAVLEX_MAX_SKELETONS);
    if (skeletonIndex >= skeletons) {
        LogError("%s: Specified skeleton index (%d) is invalid; >= total skeleton count (%d).", function, skeletonIndex,
                 skeletons);
        return false;
    }
    return true;
}

} // namespace

ResultCode Tavlex_Frame_Skeleton_GetId(const sFrameOfMocapData* frame, int skeletonIndex, int* skeletonId)
{
    if (!CheckSkeleton("Tavlex_Frame_GetSkeletonId", frame, skeletonId, "skeleton ID", skeletonIndex))
        return ResultCode_InvalidArgument;
    *skeletonId = frame->skeletons[skeletonIndex].id;
    return ResultCode_OK;
}

ResultCode Tavlex_Frame_Skeleton_GetRigidBodyCount(const sFrameOfMocapData* frame, int skeletonIndex,
                                                   int* rigidBodyCount)
{
    if (!CheckSkeleton("Tavlex_Frame_GetSkeletonRigidBodyCount", frame, rigidBodyCount, "skeleton rigid body count",
                       skeletonIndex))
        return ResultCode_InvalidArgument;
    *rigidBodyCount = frame->skeletons[skeletonIndex].rigidBodyCount;
    return ResultCode_OK;
}

ResultCode Tavlex_Frame_Skeleton_GetRigidBody(const sFrameOfMocapData* frame, int skeletonIndex, int rigidBodyIndex,
                                              sRigidBodyData* rigidBody)
{
    if (!CheckSkeleton("Tavlex_Frame_GetSkeletonRigidBody", frame, rigidBody, "rigid body data", skeletonIndex))
        return ResultCode_InvalidArgument;
    const sSkeletonData& skeleton = frame->skeletons[skeletonIndex];
    if (rigidBodyIndex < 0) {
        LogError("Tavlex_Frame_GetSkeletonRigidBody: Specified skeleton rigid body index (%d) is invalid; less than "
                 "zero.",
                 rigidBodyIndex);
        return ResultCode_InvalidArgument;
    }
    if (rigidBodyIndex >= skeleton.rigidBodyCount) {
        LogError("Tavlex_Frame_GetSkeletonRigidBody: Specified skeleton rigid body index (%d) is invalid; >= total "
                 "skeleton rigid body count (%d).",
                 rigidBodyIndex, skeleton.rigidBodyCount);
        return ResultCode_InvalidArgument;
    }
    *rigidBody = skeleton.rigidBodies[rigidBodyIndex];
    return ResultCode_OK;
}

// ---- Frame copy and release -------------------------------------------------------------------

ResultCode Tavlex_CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* destination)
{
    TavlexHelper::CopyFrame(source, destination);
    return ResultCode_OK;
}

ResultCode Tavlex_FreeFrame(sFrameOfMocapData* frame)
{
    TavlexHelper::FreeFrame(frame);
    return ResultCode_OK;
}

ResultCode Tavlex_FreeDescriptions(sDataDescriptions* descriptions)
{
    return TavlexHelper::FreeDescriptions(descriptions);
}

// ---- Recorded payloads ------------------------------------------------------------------------

namespace {

// The checks that both decoders share, in argument order; the first failure is logged.
bool CheckDecodeArguments(const char* function, const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4])
{
    if (!payload) {
        LogError("%s: Pointer to payload cannot be null.", function);
        return false;
    }
    if (byteCount < 0) {
        LogError("%s: Payload byte count cannot be negative.", function);
        return false;
    }
    if (!protocolVersion) {
        LogError("%s: Pointer to protocol version cannot be null.", function);
        return false;
    }
    if (protocolVersion[0] == 0) {
        LogError("%s: Protocol version not established (major version 0).", function);
        return false;
    }
    return true;
}

} // namespace

ResultCode Tavlex_DecodeFrame(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                              sFrameOfMocapData* frame)
{
    if (!CheckDecodeArguments("Tavlex_DecodeFrame", payload, byteCount, protocolVersion))
        return ResultCode_InvalidArgument;
    if (!frame) {
        LogError("Tavlex_DecodeFrame: Pointer receiving decoded frame cannot be null.");
        return ResultCode_InvalidArgument;
    }
    return TavlexHelper::DecodeFrame(payload, byteCount, protocolVersion, frame);
}

ResultCode Tavlex_DecodeDataDescriptions(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                                         sDataDescriptions** descriptions)
{
    if (!CheckDecodeArguments("Tavlex_DecodeDataDescriptions", payload, byteCount, protocolVersion))
        return ResultCode_InvalidArgument;
    if (!descriptions) {
        LogError("Tavlex_DecodeDataDescriptions: Pointer receiving pointer to descriptions cannot be null.");
        return ResultCode_InvalidArgument;
    }
    *descriptions = nullptr;
    return TavlexHelper::DecodeDataDescriptions(payload, byteCount, protocolVersion, descriptions);
}

// ---- Client family ----------------------------------------------------------------------------

ResultCode Tavlex_Client_Create(TavlexClientHandle_t* client)
{
    if (!client) {
        LogError("Tavlex_Client_Create: Pointer receiving created client handle cannot be null.");
        return ResultCode_InvalidArgument;
    }
    *client = nullptr;
    // The engine is a large allocation and seeds itself from the random device, either of which
    // can fail: the caller then gets ResultCode_Internal and a null handle.
    return Guarded("Tavlex_Client_Create", [&] {
        std::unique_ptr<TavlexClient> made(new TavlexClient());
        *client = Clients().Add(made.get());
        made.release();
        return ResultCode_OK;
    });
}

ResultCode Tavlex_Client_Destroy(TavlexClientHandle_t client)
{
    // Refused, and the handle stays valid, to be destroyed later from another thread.
    TavlexClient* const live = FromHandle(client);
    if (live && TavlexClientThreads::OnOwnThread(*live)) {
        LogError("Tavlex_Client_Destroy: Cannot destroy a client from its own callback; destroy it from another "
                 "thread.");
        return ResultCode_InvalidOperation;
    }
    // Taken out of the live set first, so a second Destroy of the same handle is refused.
    TavlexClient* const object = Clients().Take(client);
    if (!object) {
        LogError("Tavlex_Client_Init: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    delete object;
    return ResultCode_OK;
}

ResultCode Tavlex_Client_Connect(TavlexClientHandle_t client, const sTavlexClientConnectParams* params)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_Connect: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    if (!params) {
        LogError("Tavlex_Client_Connect: Connect params cannot be null.");
        return ResultCode_InvalidArgument;
    }
    if (TavlexClientThreads::OnOwnThread(*live)) {
        LogError("Tavlex_Client_Connect: Cannot connect from the client's own callback; connect from another thread.");
        return ResultCode_InvalidOperation;
    }
    return Guarded("Tavlex_Client_Connect",
                   [&] { return static_cast<ResultCode>(live->Connect(*params)); });
}

ResultCode Tavlex_Client_Disconnect(TavlexClientHandle_t client)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_Disconnect: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    if (TavlexClientThreads::OnOwnThread(*live)) {
        LogError("Tavlex_Client_Disconnect: Cannot disconnect from the client's own callback; disconnect from another "
                 "thread.");
        return ResultCode_InvalidOperation;
    }
    return static_cast<ResultCode>(live->Disconnect());
}

ResultCode Tavlex_Client_SetFrameReceivedCallback(TavlexClientHandle_t client, TavlexFrameReceivedCallback callback)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_SetFrameReceivedCallback: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    return static_cast<ResultCode>(live->SetFrameReceivedCallback(callback, nullptr));
}

ResultCode Tavlex_Client_SetFrameReceivedCallbackWithContext(TavlexClientHandle_t client,
                                                             TavlexFrameReceivedCallback callback, void* context)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_SetFrameReceivedCallbackWithContext: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    return static_cast<ResultCode>(live->SetFrameReceivedCallback(callback, context));
}

ResultCode Tavlex_Client_SetRawDatagramCallback(TavlexClientHandle_t client, TavlexRawDatagramCallback callback,
                                                void* context)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_SetRawDatagramCallback: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    return static_cast<ResultCode>(live->SetRawDatagramCallback(callback, context));
}

ResultCode Tavlex_Client_GetDataDescriptionList(TavlexClientHandle_t client, sDataDescriptions** descriptions)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_GetDataDescriptions: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    if (!descriptions) {
        LogError("Tavlex_Client_GetDataDescriptions: Pointer receiving pointer to descriptions cannot be null.");
        return ResultCode_InvalidArgument;
    }
    *descriptions = nullptr;
    return Guarded("Tavlex_Client_GetDataDescriptions",
                   [&] { return static_cast<ResultCode>(live->GetDataDescriptionList(descriptions)); });
}

// ---- Client family: connection health --------------------------------------------------------

ResultCode Tavlex_Client_SetConnectionStateCallback(TavlexClientHandle_t client, TavlexConnectionStateCallback callback,
                                                    void* context)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_SetConnectionStateCallback: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    return static_cast<ResultCode>(live->SetConnectionStateCallback(callback, context));
}

ResultCode Tavlex_Client_SetSilenceTime(TavlexClientHandle_t client, int milliseconds)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_SetSilenceTime: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    if (milliseconds < 10 || milliseconds > 3600000) {
        LogError("Tavlex_Client_SetSilenceTime: Silence time must be from 10 to 3600000 milliseconds.");
        return ResultCode_InvalidArgument;
    }
    return static_cast<ResultCode>(live->SetSilenceTime(milliseconds));
}

ResultCode Tavlex_Client_GetStatistics(TavlexClientHandle_t client, sTavlexClientStatistics* statistics)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_GetStatistics: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    if (!statistics) {
        LogError("Tavlex_Client_GetStatistics: Pointer receiving statistics cannot be null.");
        return ResultCode_InvalidArgument;
    }
    std::memset(statistics, 0, sizeof *statistics);
    return static_cast<ResultCode>(live->GetStatistics(statistics));
}

ResultCode Tavlex_Client_GetStatistic(TavlexClientHandle_t client, TavlexStatistic key, double* value)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_GetStatistic: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    if (!value) {
        LogError("Tavlex_Client_GetStatistic: Pointer receiving the value cannot be null.");
        return ResultCode_InvalidArgument;
    }
    *value = 0;
    const ResultCode result = static_cast<ResultCode>(live->GetStatistic(key, value));
    if (result == ResultCode_InvalidArgument)
        LogError("Tavlex_Client_GetStatistic: Unknown statistic key %d.", static_cast<int>(key));
    return result;
}

ResultCode Tavlex_Client_GetLastErrorText(TavlexClientHandle_t client, char* buffer, int size)
{
    TavlexClient* live = FromHandle(client);
    if (!live) {
        LogError("Tavlex_Client_GetLastErrorText: Invalid client handle.");
        return ResultCode_InvalidArgument;
    }
    if (!buffer) {
        LogError("Tavlex_Client_GetLastErrorText: Buffer receiving the text cannot be null.");
        return ResultCode_InvalidArgument;
    }
    if (size < 1) {
        LogError("Tavlex_Client_GetLastErrorText: Buffer size must be at least 1.");
        return ResultCode_InvalidArgument;
    }
    buffer[0] = '\0';
    // A text cut to fit is reported like a timecode that did not fit: the caller sees that a
    // larger buffer (TAVLEX_MAX_ERROR_TEXT bytes) gives the whole reason.
    const std::string text = live->GetLastErrorText();
    const size_t length = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return length == text.size() ? ResultCode_OK : ResultCode_InvalidArgument;
}

// ---- Discovery --------------------------------------------------------------------------------

namespace {

// Discovery handles that were made and not yet freed. Freeing anything else would release
// memory the library does not own, so such a handle is refused like a null one.
LiveHandles<TavlexServerDiscovery, TavlexDiscovery_t>& Discoveries()
{
    static auto* live = new LiveHandles<TavlexServerDiscovery, TavlexDiscovery_t>; // never destroyed: usable to the end
    return *live;
}

} // namespace

ResultCode Tavlex_BroadcastServerDiscovery(sTavlexDiscoveredServer* servers, int* count, unsigned int waitMilliseconds)
{
    if (!servers) {
        LogError("Tavlex_BroadcastServerDiscovery: Server output array cannot be null.");
        return ResultCode_InvalidArgument;
    }
    if (!count) {
        LogError("Tavlex_BroadcastServerDiscovery: In/out server count cannot be null.");
        return ResultCode_InvalidArgument;
    }
    if (*count <= 0) {
        LogError("Tavlex_BroadcastServerDiscovery: Max server count (array size) must be greater than zero.");
        return ResultCode_InvalidArgument;
    }
    const int capacity = *count;
    return Guarded("Tavlex_BroadcastServerDiscovery", [&] {
        std::vector<sTavlexDiscoveredServer> found;
        {
            TavlexServerDiscovery discovery;
            discovery.StartDiscovery(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMilliseconds));
            discovery.EndDiscovery();
            found = discovery.GetAllDiscoveredServers();
        }
        const size_t total = found.size();
        *count = static_cast<int>(std::min<size_t>(total, static_cast<size_t>(std::numeric_limits<int>::max())));
        std::copy_n(found.begin(), std::min(total, static_cast<size_t>(capacity)), servers);
        return ResultCode_OK;
    });
}

ResultCode Tavlex_CreateAsyncServerDiscovery(TavlexDiscovery_t* discovery, TavlexServerDiscoveredCallback callback,
                                             void* context)
{
    if (!discovery) {
        LogError("Tavlex_CreateAsyncServerDiscovery: Out pointer for handle cannot be null.");
        return ResultCode_InvalidArgument;
    }
    if (!callback) {
        LogError("Tavlex_CreateAsyncServerDiscovery: Callback cannot be null.");
        return ResultCode_InvalidArgument;
    }
    *discovery = nullptr;
    // Made, started and registered whole, or not at all: a failure leaves no handle behind. A
    // discovery that could not start would report nothing ever, so it is a failure too.
    return Guarded("Tavlex_CreateAsyncServerDiscovery", [&] {
        std::unique_ptr<TavlexServerDiscovery> made(new TavlexServerDiscovery);
        made->SetServerDiscoveredCallback(callback, context);
        // The handle is the caller's before the start, so the first callback finds it in place.
        *discovery = Discoveries().Add(made.get());
        TavlexServerDiscovery* engine = made.release();
        TavlexServerDiscovery::StartResult started = TavlexServerDiscovery::StartResult::NoThread;
        try {
            started = engine->Start(0);
        } catch (...) {
            started = TavlexServerDiscovery::StartResult::NoThread;
        }
        if (started == TavlexServerDiscovery::StartResult::Started)
            return ResultCode_OK;
        // No thread runs: nothing can have been reported, and nothing is left behind.
        Discoveries().Take(*discovery);
        *discovery = nullptr;
        delete engine;
        if (started == TavlexServerDiscovery::StartResult::NoInterface) {
            LogError("Tavlex_CreateAsyncServerDiscovery: No IPv4 interface could be used for discovery (none is up "
                     "and running, or no socket could be opened on one).");
            return ResultCode_Network;
        }
        LogError("Tavlex_CreateAsyncServerDiscovery: The discovery thread could not be started.");
        return ResultCode_Internal;
    });
}

ResultCode Tavlex_FreeAsyncServerDiscovery(TavlexDiscovery_t discovery)
{
    TavlexServerDiscovery* engine = Discoveries().Find(discovery);
    if (!engine) {
        LogError("Tavlex_FreeAsyncServerDiscovery: Invalid handle.");
        return ResultCode_InvalidArgument;
    }
    // Ending waits for the discovery thread, which cannot wait for itself: refused, and the
    // handle stays valid, so it can be freed later from another thread.
    if (engine->OnDiscoveryThread()) {
        LogError("Tavlex_FreeAsyncServerDiscovery: Cannot free a discovery from its own callback; free it from "
                 "another thread.");
        return ResultCode_InvalidOperation;
    }
    if (Discoveries().Take(discovery) != engine) { // freed meanwhile by another thread
        LogError("Tavlex_FreeAsyncServerDiscovery: Invalid handle.");
        return ResultCode_InvalidArgument;
    }
    return Guarded("Tavlex_FreeAsyncServerDiscovery", [&] {
        engine->EndDiscovery();
        delete engine;
        return ResultCode_OK;
    });
}
