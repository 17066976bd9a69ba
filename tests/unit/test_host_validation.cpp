// The answer to the host challenge: the keyed hash of the challenge, compared on all eight of
// its bytes. A server whose answer differs in any one byte alone is refused, with one Debug line
// per differing byte.
#include <gtest/gtest.h>

#include <cstring>

#include "../support/LogCapture.h"
#include "engine/ClientCore.h"
#include "TavlexValidationKey.h"
#include "wire/TavlexWire.h"
#include "wire/TeaLite.h"

namespace {

// Reaches the engine's check of a challenge reply; never constructed.
struct ChallengeCheck : ClientCore {
    using ClientCore::ChallengeAnswered;
};

constexpr const char* kWrongByte = "Validation - incorrect hash value";

// The 9-byte reply a server holding the key sends: a byte nobody reads, then the hash.
void GoodReply(const uint8_t challenge[8], uint8_t reply[9])
{
    TeaLite hash;
    hash.xtea_setkey(tavlex::kValidationKey);
    hash.xtea_hash_update(1, challenge);
    reply[0] = 0x5A;
    tavlex::StoreU64(reply + 1, hash.xtea_get_current_hash());
}

TEST(HostValidation, EveryByteOfTheAnswerCountsOnItsOwn)
{
    const uint8_t challenges[2][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {254, 17, 99, 1, 200, 33, 128, 64}};
    for (const auto& challenge : challenges) {
        uint8_t good[9];
        GoodReply(challenge, good);
        {
            enginetest::LogCapture log;
            EXPECT_TRUE(ChallengeCheck::ChallengeAnswered(challenge, good, 9));
            good[0] ^= 0xFF; // byte 0 is not part of the answer
            EXPECT_TRUE(ChallengeCheck::ChallengeAnswered(challenge, good, 9));
            EXPECT_EQ(log.Count(kWrongByte, Verbosity_Debug), 0u);
        }
        for (int position = 1; position <= 8; ++position) {
            for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
                SCOPED_TRACE(testing::Message() << "byte " << position << " ^ " << int(flip));
                uint8_t reply[9];
                std::memcpy(reply, good, sizeof reply);
                reply[position] ^= flip;
                enginetest::LogCapture log;
                EXPECT_FALSE(ChallengeCheck::ChallengeAnswered(challenge, reply, 9));
                EXPECT_EQ(log.Count(kWrongByte, Verbosity_Debug), 1u);
            }
        }
    }
}

TEST(HostValidation, AReplyOfAnyOtherSizeIsNoAnswer)
{
    const uint8_t challenge[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    uint8_t good[10];
    GoodReply(challenge, good);
    good[9] = 0;
    EXPECT_FALSE(ChallengeCheck::ChallengeAnswered(challenge, good, 8));
    EXPECT_FALSE(ChallengeCheck::ChallengeAnswered(challenge, good, 10));
    EXPECT_FALSE(ChallengeCheck::ChallengeAnswered(challenge, nullptr, 9));
}

} // namespace
