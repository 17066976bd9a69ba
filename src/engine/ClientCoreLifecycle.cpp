// ClientCoreLifecycle.cpp - construction, the one connect sequence of both engines (the
// multicast side of its hooks), the listener set-ups, Exit, and the settings an engine hands on.
#include "engine/ClientCore.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>
#include <random>

#include "TavlexHelper.h"
#include "decode/TavlexDescriptionUnpack.h"
#include "decode/TavlexFrameUnpack.h"
#include "engine/DottedAddress.h"
#include "engine/EngineThread.h"
#include "support/ReceiveBufferSize.h"
#include "support/TavlexLib.h"

using tavlex::DottedAddress;
using TavlexHelper::LogMessage;

// ---- Construction --------------------------------------------------------------------------------

ClientCore::ClientCore() : mMainThreadId(std::this_thread::get_id())
{
    std::random_device source("default");
    mRandom.seed(source());
    mLocalAddress.s_addr = htonl(INADDR_LOOPBACK);
    mMulticastAddress.s_addr = inet_addr(tavlex::kDefaultMulticastGroup);
    mHostAddress.s_addr = htonl(INADDR_BROADCAST);
    std::memset(&mHostSockAddr, 0, sizeof mHostSockAddr);
    std::memset(&mServerDescription, 0, sizeof mServerDescription);
    std::memset(mCommandPacket.bytes, 0, tavlex::kPacketHeaderBytes);
    std::memset(mResponsePacket.bytes, 0, tavlex::kPacketHeaderBytes);
}

ClientCore::~ClientCore()
{
    ClientCore::Exit();
    // A set that arrived and was never handed out is still ours.
    if (mDataDescriptions)
        TavlexHelper::FreeDescriptions(mDataDescriptions);
    mDataDescriptions = nullptr;
}

bool ClientCore::Internal_IsMulticast() const { return true; }

// ---- Connection lifecycle ------------------------------------------------------------------------

namespace tavlex {

int& ThreadStartFailureCountdown()
{
    thread_local int countdown = 0;
    return countdown;
}

} // namespace tavlex

// The one connect sequence of both engines; where they differ, a hook decides. Whatever fails,
// including a thread or an allocation the system refuses, ends in Exit, which undoes every step
// in reverse order: a failed connect leaves nothing running.
int ClientCore::Initialize(const char* localAddress, const char* serverAddress, int commandPort, int dataPort,
                           const char* multicastAddress)
{
    if (mInitialized) {
        LogMessage(Verbosity_Warning, "[Client] Already initialized.");
        NoteBeginFailed(ResultCode_InvalidOperation);
        return ResultCode_InvalidOperation;
    }
    int result;
    try {
        result = ConnectSteps(localAddress, serverAddress, commandPort, dataPort, multicastAddress);
    } catch (const std::exception& error) {
        LogMessage(Verbosity_Error, "[Client] Unable to connect: %s", error.what());
        mHealth.LastError().Set("the connect could not start its threads or buffers: %s (the system is out of "
                                "threads or memory)",
                                error.what());
        result = ResultCode_Internal;
    }
    if (result != ResultCode_OK)
        Exit();
    return result;
}

int ClientCore::ConnectSteps(const char* localAddress, const char* serverAddress, int commandPort, int dataPort,
                             const char* multicastAddress)
{
    // The clock estimate belongs to one server: a reconnect, perhaps to another one, measures
    // afresh instead of against the last server's clock.
    {
        std::lock_guard<std::mutex> lock(mClockMutex);
        mClock.Reset(Timestamp());
    }
    mCommandPort = static_cast<uint16_t>(commandPort > 0 ? commandPort : tavlex::kDefaultCommandPort);
    mDataPort = static_cast<uint16_t>(dataPort > 0 ? dataPort : tavlex::kDefaultDataPort);
    ResetHealthFigures();
    TakeGroupAddress(multicastAddress);

    if (localAddress && *localAddress) {
        if (!TakeGivenLocalAddress(localAddress))
            return ResultCode_Network;
    } else if (!ChooseLocalAddress(serverAddress)) {
        return ResultCode_Network;
    }

    if (!TakeServerAddress(serverAddress))
        return ResultCode_Network;

    LogMessage(Verbosity_Info, "[Client] Initializing command listener.");
    const int listenResult = InitializeCommandListener();
    if (listenResult != 0) {
        NoteCommandSocketFailed();
        return listenResult;
    }

    // No pause for the listener to reach its wait: the socket is bound before the first request
    // leaves, so an answer that comes before the listener waits is queued and taken at its first
    // wait, and each exchange is marked as awaited before its request is sent.
    if (!ValidateHostConnection()) {
        LogMessage(Verbosity_Error, "[Client] Timed out while connecting to server.");
        NoteValidationFailed();
        return ResultCode_Network;
    }

    const int framesResult = StartFramePath();
    if (framesResult != 0)
        return framesResult;

    mStopRoundTrip = false;
    mRoundTripWake.Clear();
    mRoundTripThread = tavlex::StartThread(&ClientCore::RoundTripThread_Func, this);

    StartHealth(FramePathText());
    // Counted as made only now that its last thread runs.
    LogMessage(Verbosity_Info, "[Client] Connected.");
    mInitialized = true;
    return ResultCode_OK;
}

void ClientCore::TakeGroupAddress(const char* multicastAddress)
{
    mMulticastAddress.s_addr =
        inet_addr(multicastAddress && *multicastAddress ? multicastAddress : tavlex::kDefaultMulticastGroup);
}

bool ClientCore::TakeGivenLocalAddress(const char* localAddress)
{
    if (TavlexHelper::IPAddress_StringToAddr(localAddress, &mLocalAddress) != ResultCode_OK) {
        LogMessage(Verbosity_Error, "[Client] Unable to find NIC Card Address \"%s\"", localAddress);
        mHealth.LastError().Set("local address \"%s\" is not an IPv4 address such as 192.168.1.20 (names and "
                                "interface names are not taken; see ip -4 addr)",
                                localAddress);
        return false;
    }
    LogMessage(Verbosity_Info, "[Client] Initializing using my address: %s", DottedAddress(mLocalAddress).text);
    return true;
}

bool ClientCore::ChooseLocalAddress(const char* serverAddress)
{
    mLocalAddress.s_addr = TavlexHelper::GetBestLocalAddress(serverAddress);
    if (mLocalAddress.s_addr == tavlex::kNoAddress) {
        mHealth.LastError().Set("no local IPv4 address to reach %s from: no interface has one (is the network up?)",
                                serverAddress ? serverAddress : "the server");
        return false;
    }
    LogMessage(Verbosity_Info, "[Client] Initializing using ethernet address: %s", DottedAddress(mLocalAddress).text);
    return true;
}

bool ClientCore::TakeServerAddress(const char* serverAddress)
{
    if (TavlexHelper::IPAddress_StringToAddr(serverAddress, &mHostAddress) != ResultCode_OK) {
        LogMessage(Verbosity_Error, "[Client] Unable to convert \"%s\" to IP Address for Host",
                   serverAddress ? serverAddress : "");
        mHealth.LastError().Set("server address \"%s\" is not an IPv4 address such as 192.168.1.10 (host names "
                                "are not looked up)",
                                serverAddress ? serverAddress : "");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mServerMutex);
        std::memset(&mHostSockAddr, 0, sizeof mHostSockAddr);
        mHostSockAddr.sin_family = AF_INET;
        mHostSockAddr.sin_port = htons(mCommandPort);
        mHostSockAddr.sin_addr = mHostAddress;
        std::memset(&mServerDescription, 0, sizeof mServerDescription);
        std::memcpy(mServerDescription.hostIP, &mHostAddress.s_addr, 4);
    }
    ResetFrame(mDataFrame);
    ResetFrame(mCommandFrame);
    ResetFrame(mCommandScratchFrame);
    return true;
}

void ClientCore::RequestCommandReceiveBuffer()
{
    const int requested = 1048576;
    setsockopt(mCommandSocket, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested);
    int reported = 0;
    socklen_t length = sizeof reported;
    getsockopt(mCommandSocket, SOL_SOCKET, SO_RCVBUF, &reported, &length);
    // An Error only when less was granted than asked; otherwise the size is a Debug line.
    const int granted = tavlex::GrantedReceiveBuffer(reported);
    LogMessage(tavlex::ReceiveBufferShort(requested, reported) ? Verbosity_Error : Verbosity_Debug,
               "[Client] Receive Buffer Size: %d", granted);
    EnableKernelDropCount(mCommandSocket);
    // ICMP reports (a refused command port) come to the error queue, so a connect to a port
    // where nothing listens fails at once instead of after its tries.
    const int reports = 1;
    setsockopt(mCommandSocket, IPPROTO_IP, IP_RECVERR, &reports, sizeof reports);
}

int ClientCore::StartFramePath()
{
    LogMessage(Verbosity_Info, "[Client] Initializing data listener.");
    return InitializeDataListener();
}

std::string ClientCore::FramePathText() const
{
    if (!mDataChannelOpen)
        return "no data channel: " + mHealth.LastError().Get();
    return "multicast " + std::string(DottedAddress(mMulticastAddress).text) + ":" + std::to_string(mDataPort);
}

int ClientCore::InitializeCommandListener()
{
    if (TavlexHelper::IsSocketValid(mCommandSocket))
        return 0;
    mCommandSocket = TavlexHelper::CreateSocketForBroadcasting(mLocalAddress, mLocalCommandPort);
    if (!TavlexHelper::IsSocketValid(mCommandSocket)) {
        LogMessage(Verbosity_Error, "[Client] Error initializing broadcast socket.");
        return ResultCode_Network;
    }
    RequestCommandReceiveBuffer();

    mStopHostListen = false;
    mHostListenWake.Clear();
    mHostListenThread = tavlex::StartThread(&ClientCore::HostListenThread_Func, this);
    return 0;
}

int ClientCore::InitializeDataListener()
{
    if (TavlexHelper::IsSocketValid(mDataSocket)) {
        TavlexHelper::CloseSocket(mDataSocket);
        mDataSocket = TAVLEX_INVALID_SOCKET;
    }
    mDataSocket = TavlexHelper::CreateMultiCast(mLocalAddress, mDataPort, mMulticastAddress);
    mDataChannelOpen = TavlexHelper::IsSocketValid(mDataSocket);
    if (!mDataChannelOpen) {
        LogMessage(Verbosity_Error, "[Client] Unable to initialize multicast socket reader.");
        // The connect goes on (commands and polled frames work); the reason is kept for the
        // application, which otherwise sees a connection without frames and no cause.
        mHealth.LastError().Set("%s", DiagnoseDataChannel().c_str());
    } else {
        EnableKernelDropCount(mDataSocket);
    }
    ResetFrame(mDataFrame);
    std::memset(mDataReceivePacket.bytes, 0, sizeof mDataReceivePacket.bytes);
    mSources.Reset();
    mDroppedSources.Reset();
    mTakenSources.Reset();
    mFrameSource = 0;
    mSourceAsked = 0;
    mSourceAnswered = 0;
    mSourceRefused = 0;
    mStopReadData = false;
    mReadDataWake.Clear();
    mReadDataThread = tavlex::StartThread(&ClientCore::ReadDataThread_Func, this);
    return 0;
}

int ClientCore::Exit()
{
    StopAndJoin(mReadDataThread, mStopReadData, mReadDataWake);
    if (StopAndJoin(mHostListenThread, mStopHostListen, mHostListenWake))
        mHostListenThreadId = std::thread::id();
    // A lookup that still waits for the name service is not waited for.
    AbandonHostNameLookup();
    StopAndJoin(mRoundTripThread, mStopRoundTrip, mRoundTripWake);
    // The streamed frame's arrays are given back once its reader has stopped: nothing can be
    // reading them. The polled frame keeps its arrays until the next connect (or destruction),
    // since an application may still read the frame it asked for after disconnecting.
    ResetFrame(mDataFrame);
    StopHealth(); // after the frame paths, so Disconnected is the last state told
    if (TavlexHelper::IsSocketValid(mCommandSocket))
        TavlexHelper::ShutdownSocket(&mCommandSocket);
    if (TavlexHelper::IsSocketValid(mDataSocket))
        TavlexHelper::ShutdownSocket(&mDataSocket);
    if (mInitialized) {
        mInitialized = false;
        return ResultCode_OK;
    }
    return ResultCode_InvalidOperation;
}

// ---- Settings ------------------------------------------------------------------------------------

tavlex::EngineSettings ClientCore::Settings() const
{
    tavlex::EngineSettings settings;
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        settings.frameCallback = mFrameCallback;
        settings.frameContext = mFrameCallbackContext;
    }
    settings.stateCallback = mHealth.Callback();
    settings.stateContext = mHealth.CallbackContext();
    settings.silenceMilliseconds = mHealth.SilenceMilliseconds();
    settings.rawCallback = mRawTap.Callback();
    settings.rawContext = mRawTap.Context();
    return settings;
}

void ClientCore::TakeSettings(const tavlex::EngineSettings& settings)
{
    SetUserFrameReceivedCallback(settings.frameCallback, settings.frameContext);
    mHealth.SetCallback(settings.stateCallback, settings.stateContext);
    mHealth.SetSilenceMilliseconds(settings.silenceMilliseconds);
    mRawTap.Set(settings.rawCallback, settings.rawContext);
}
