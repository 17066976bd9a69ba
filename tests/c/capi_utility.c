/* Proves that the public C headers compile as C11 and that the utility family links and works
 * from C. Exits nonzero on the first mismatch. */
#include <stdio.h>
#include <string.h>

#include "TavlexCAPI.h"
#include "TavlexTypes.h"

/* Calls the utility functions with fixed inputs and compares the results with values worked out by
   hand. No client is created. OnLog counts lines of any level in gLines, and the count must still
   be 0 at the end, even though one call is refused on purpose: that refusal shows only in the
   result code. */
static int gLines;
static Verbosity gLastLevel;

static void OnLog(Verbosity level, const char* message)
{
    (void)message;
    ++gLines;
    gLastLevel = level;
}

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                  \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

int main(void)
{
    /* The nines make sure that the zeros expected below were written by the call. */
    uint8_t version[4] = {9, 9, 9, 9};
    int high = 0, low = 0, h = 0, m = 0, s = 0, f = 0, sub = 0;
    /* Exactly enough for "01:02:03:04.0": 13 characters and the terminator. */
    char text[14];

    Tavlex_SetLogCallback(OnLog);
    Tavlex_GetVersion(version);
    CHECK(version[0] == 3 && version[1] == 0 && version[2] == 0 && version[3] == 0);
    Tavlex_GetVersion(NULL);

    /* The high and low 16 bits come apart: 5 * 65536 + 3 is 0x00050003, giving 5 and 3. */
    Tavlex_DecodeID(5u * 65536u + 3u, &high, &low);
    CHECK(high == 5 && low == 3);
    /* The high half is read as signed, so 0xFFFF becomes -1. */
    Tavlex_DecodeID(0xFFFF0001u, &high, &low);
    CHECK(high == -1 && low == 1);

    CHECK(Tavlex_DecodeTimecode(0x01020304u, 0, &h, &m, &s, &f, &sub) == ResultCode_OK);
    CHECK(h == 1 && m == 2 && s == 3 && f == 4 && sub == 0);
    /* Each output pointer may be null, and the call still succeeds. */
    CHECK(Tavlex_DecodeTimecode(0x01020304u, 0, NULL, NULL, NULL, NULL, NULL) == ResultCode_OK);

    CHECK(Tavlex_TimecodeStringify(0x01020304u, 0, text, 14) == ResultCode_OK);
    CHECK(strcmp(text, "01:02:03:04.0") == 0);
    /* One byte short: the call reports the error but still leaves the 12 characters that fit,
       terminated. */
    CHECK(Tavlex_TimecodeStringify(0x01020304u, 0, text, 13) == ResultCode_InvalidArgument);
    CHECK(strcmp(text, "01:02:03:04.") == 0);

    CHECK(sizeof(sFrameOfMocapData) == 283296);
    CHECK(sizeof(sServerDescription) == 552);
    CHECK(gLines == 0);
    (void)gLastLevel;
    Tavlex_SetLogCallback(NULL);
    puts("C utility family: ok");
    return 0;
}
