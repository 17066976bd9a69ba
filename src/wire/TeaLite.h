// TeaLite.h - the keyed hash of the host validation challenge: XTEA in a Matyas-Meyer-Oseas
// chain. Header-only so that the simulated server computes the same replies.
#ifndef TAVLEX_TEALITE_H
#define TAVLEX_TEALITE_H

#include <cstdint>

class TeaLite {
public:
    TeaLite() = default;

    void xtea_setkey(const uint32_t* key)
    {
        for (int i = 0; i < 4; ++i)
            mKey[i] = key[i];
    }

    // Hashes blockCount 8-byte blocks: each block is enciphered under the current key and
    // XORed with itself; the result keys the next block as (hash0, hash1, 0, 0).
    void xtea_hash_update(uint8_t blockCount, const uint8_t* data)
    {
        for (uint8_t i = 0; i < blockCount; ++i, data += 8) {
            uint32_t m[2];
            pack_uint8_to_uint32(&m[0], data);
            pack_uint8_to_uint32(&m[1], data + 4);
            uint32_t e[2] = {m[0], m[1]};
            xtea_block_encipher(e, mKey);
            mHash[0] = e[0] ^ m[0];
            mHash[1] = e[1] ^ m[1];
            mKey[0] = mHash[0];
            mKey[1] = mHash[1];
            mKey[2] = 0;
            mKey[3] = 0;
        }
    }

    uint64_t xtea_get_current_hash() const { return (static_cast<uint64_t>(mHash[1]) << 32) | mHash[0]; }

    static void xtea_block_encipher(uint32_t* block, const uint32_t* key)
    {
        uint32_t left = block[0], right = block[1], sum = 0;
        const uint32_t delta = 0x9E3779B9u;
        for (int cycle = 0; cycle < 32; ++cycle) {
            left += (((right << 4) ^ (right >> 5)) + right) ^ (sum + key[sum & 3]);
            sum += delta;
            right += (((left << 4) ^ (left >> 5)) + left) ^ (sum + key[(sum >> 11) & 3]);
        }
        block[0] = left;
        block[1] = right;
    }

    static void pack_uint8_to_uint32(uint32_t* out, const uint8_t* bytes)
    {
        *out = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
               (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    }

    const uint32_t* key() const { return mKey; }

private:
    uint32_t mKey[4] = {0, 0, 0, 0};
    uint32_t mHash[2] = {0, 0};
};

#endif // TAVLEX_TEALITE_H
