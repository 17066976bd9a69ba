// CommandRequests.cpp - the exchanges an application starts on the command channel: text
// commands, the description request and the frame request.
#include "engine/ClientCore.h"

#include <cstring>

#include "TavlexHelper.h"

using TavlexHelper::LogMessage;

namespace {

// Builds a request in the shared mCommandPacket, sends it to the host and blocks the caller until
// a fitting reply is confirmed or the time runs out. Each exchange clears the confirmation, sends,
// then waits, in that order. Replies come back through members too: mResponsePacket for text
// commands, mDataDescriptions for descriptions, mCommandFrame for a frame. Since the exchanges
// share these members, a caller must finish with one before starting the next.
constexpr size_t kMaxCommandLength = tavlex::kMaxSendPayloadBytes - 1; // the NUL must fit too

} // namespace

// ---- Requests ------------------------------------------------------------------------------------

int ClientCore::Request(const char* command, int tries, int timeoutMilliseconds, void** response, int* responseBytes,
                        bool silent)
{
    if (responseBytes)
        *responseBytes = 0;
    if (!command || !response || !responseBytes) {
        LogMessage(Verbosity_Error, "[Client] Request: command, response and responseBytes must not be null.");
        if (response)
            *response = nullptr;
        return ResultCode_InvalidArgument;
    }
    // A longer text does not fit a packet's 16-bit byte count with its NUL.
    const size_t length = strnlen(command, kMaxCommandLength + 1);
    if (length > kMaxCommandLength) {
        LogMessage(Verbosity_Error, "[Client] Request: command longer than %zu characters refused.", kMaxCommandLength);
        *response = nullptr;
        return ResultCode_InvalidArgument;
    }
    // A negative count of tries means no try at all.
    if (tries < 0)
        tries = 0;
    if (!silent)
        LogMessage(Verbosity_Debug, "[Client] Requesting: %s", command);
    tavlex::BuildRequestPacket(mCommandPacket, command);

    bool confirmed = false;
    for (int i = 0; i < tries && !confirmed; ++i) {
        // Cleared before each send: an earlier confirmation must not count for this try, and
        // clearing after the send could wipe out a quick reply.
        ClearCommandConfirmation(kTextReplies);
        SendToHost(&mCommandPacket);
        confirmed = WaitForCommandConfirmation(std::chrono::milliseconds(timeoutMilliseconds));
    }
    // Also reached with zero tries, when nothing was sent.
    if (!confirmed) {
        *response = nullptr;
        mHealth.LastError().Set("no reply from %s to the command \"%.80s\" after %d tries of %d ms", ServerText().c_str(),
                                command, tries, timeoutMilliseconds);
        return ResultCode_Network;
    }
    switch (mResponsePacket.iMessage()) {
    case tavlex::TVX_RESPONSE:
        *response = mResponsePacket.payload();
        *responseBytes = mResponsePacket.nDataBytes();
        return ResultCode_OK;
    case tavlex::TVX_UNRECOGNIZED_REQUEST:
        if (!silent)
            LogMessage(Verbosity_Debug, "[Client] Server returned TVX_UNRECOGNIZED_REQUEST.");
        *response = nullptr;
        // The last error is set even for a silent request; silent only suppresses the log lines.
        mHealth.LastError().Set("the server does not recognize the command \"%.80s\"", command);
        return ResultCode_Other;
    default:
        if (!silent)
            LogMessage(Verbosity_Debug, "[Client] internal error processing request.");
        mHealth.LastError().Set("the server answered the command \"%.80s\" with message %d, not a response", command,
                                mResponsePacket.iMessage());
        return ResultCode_Internal;
    }
}

// Writes the caller's pointer only on success; after a failure it still holds whatever it held
// before.
int ClientCore::GetDataDescriptionList(sDataDescriptions** descriptions)
{
    if (!descriptions)
        return ResultCode_InvalidArgument;
    tavlex::BuildEmptyPacket(mCommandPacket, tavlex::TVX_REQUEST_DESCRIPTIONS);
    for (int i = 0; i < 3; ++i) {
        ClearCommandConfirmation(ReplyBit(tavlex::TVX_DESCRIPTIONS));
        SendToHost(&mCommandPacket);
        // A confirmation with another message type uses up this try, and the request is sent
        // again.
        if (WaitForCommandConfirmation(std::chrono::milliseconds(100)) &&
            mResponsePacket.iMessage() == tavlex::TVX_DESCRIPTIONS) {
            // Handing the set out makes it the caller's; the engine forgets it, so a late
            // duplicate reply makes a new set instead of giving this one out twice.
            sDataDescriptions* set = nullptr;
            {
                std::lock_guard<std::mutex> lock(mDescriptionsMutex);
                set = mDataDescriptions;
                mDataDescriptions = nullptr;
            }
            // The server answered, but its set could not be held whole: a failure, not an
            // empty or shorter list.
            if (!set) {
                LogMessage(Verbosity_Error, "[Client] Out of memory for the server's data descriptions.");
                mHealth.LastError().Set("out of memory for the data descriptions of %s", ServerText().c_str());
                return ResultCode_Internal;
            }
            *descriptions = set;
            return ResultCode_OK;
        }
    }
    LogMessage(Verbosity_Error, "[Client] Request model definition received no response from server.");
    mHealth.LastError().Set("no description set from %s after 3 tries of 100 ms", ServerText().c_str());
    return ResultCode_Internal;
}

// Sends once, without a retry. The frame returned is the engine's own member, so ownership does
// not pass to the caller; null means a timeout or a frame that did not decode.
sFrameOfMocapData* ClientCore::RequestFrame()
{
    tavlex::BuildEmptyPacket(mCommandPacket, tavlex::TVX_REQUEST_FRAME);
    ClearCommandConfirmation(ReplyBit(tavlex::TVX_FRAME));
    SendToHost(&mCommandPacket);
    if (WaitForCommandConfirmation(std::chrono::milliseconds(500))) {
        bool undecodable;
        {
            // The flag is copied under its lock, so that logging and setting the error text happen
            // after the lock is released.
            std::lock_guard<std::mutex> lock(mConfirmationMutex);
            undecodable = mCommandFrameUndecodable;
        }
        if (!undecodable)
            return &mCommandFrame.frame;
        LogMessage(Verbosity_Error, "[Client] The frame the server sent did not decode.");
        mHealth.LastError().Set("the frame the server sent did not decode");
        return nullptr;
    }
    LogMessage(Verbosity_Error, "[Client] Timed out while waiting for response.");
    mHealth.LastError().Set("no frame from %s within 500 ms of asking for one", ServerText().c_str());
    return nullptr;
}
