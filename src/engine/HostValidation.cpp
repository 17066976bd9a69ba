// HostValidation.cpp - the connect exchange and the challenge that proves the server holds
// the validation key.
#include "engine/ClientCore.h"

#include <cstring>
#include <random>

#include "TavlexHelper.h"
#include "TavlexValidationKey.h"
#include "wire/TeaLite.h"

using TavlexHelper::LogMessage;

namespace {

constexpr const char* kValidationPrefix = "caefznh51,-1,";
constexpr size_t kChallengeBytes = 8;
constexpr uint16_t kValidationReplyBytes = 9;

} // namespace

// ---- Host validation -----------------------------------------------------------------------------

bool ClientCore::ValidateHostConnection()
{
    mValidationWrongHash = false;
    tavlex::BuildClientInfoPacket(mCommandPacket, tavlex::TVX_CONNECT);
    bool reached = false;
    for (int i = 0; i < 3 && !reached; ++i) {
        ClearCommandConfirmation(ReplyBit(tavlex::TVX_HOSTINFO));
        if (SendToHost(&mCommandPacket) == -1) {
            TavlexHelper::ProcessSocketError();
            return false;
        }
        if (WaitForCommandConfirmation(std::chrono::milliseconds(500))) {
            if (CurrentHost().present)
                reached = true;
            else
                LogMessage(Verbosity_Debug, "Validation - command confirmation without host present");
        } else {
            LogMessage(Verbosity_Debug, "Validation - TVX_PING timeout");
            // A refused command port ends the tries at once: nothing listens there to answer.
            // Asked of this exchange only: a refusal left by an earlier one says nothing of now.
            if (CommandRefused())
                break;
        }
    }
    if (!reached) {
        LogMessage(Verbosity_Debug, "Validation - skipping hash request; could not verify connectivity");
        return false;
    }

    uint8_t challenge[kChallengeBytes];
    std::uniform_int_distribution<uint16_t> draw(1, 254);
    for (uint8_t& byte : challenge)
        byte = static_cast<uint8_t>(draw(mRandom));
    char text[32];
    const size_t prefixLength = std::strlen(kValidationPrefix);
    std::memcpy(text, kValidationPrefix, prefixLength);
    std::memcpy(text + prefixLength, challenge, kChallengeBytes);
    text[prefixLength + kChallengeBytes] = '\0';

    void* reply = nullptr;
    int replyBytes = 0;
    if (Request(text, 3, 500, &reply, &replyBytes, true) != ResultCode_OK)
        return false;
    const bool answered = ChallengeAnswered(challenge, static_cast<const uint8_t*>(reply), replyBytes);
    // A full reply with the wrong hash means another key, not a server that refuses.
    mValidationWrongHash = !answered && reply && replyBytes == kValidationReplyBytes;
    return answered;
}

bool ClientCore::ChallengeAnswered(const uint8_t challenge[8], const uint8_t* reply, int replyBytes)
{
    if (!reply || replyBytes != kValidationReplyBytes)
        return false;
    TeaLite hash;
    hash.xtea_setkey(tavlex::kValidationKey);
    hash.xtea_hash_update(1, challenge);
    uint8_t expected[8];
    tavlex::StoreU64(expected, hash.xtea_get_current_hash());
    const uint8_t* received = reply + 1;
    bool match = true;
    for (size_t i = 0; i < 8; ++i) {
        if (received[i] != expected[i]) {
            LogMessage(Verbosity_Debug, "Validation - incorrect hash value");
            match = false;
        }
    }
    return match;
}
