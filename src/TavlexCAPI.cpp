// TavlexCAPI.cpp - the exported functions with C linkage. Each checks its arguments in a
// fixed order, logs the first failed check at Error, and forwards; none adds work of its own.
#include "TavlexCAPI.h"

#include <cstdarg>

#include "TavlexHelper.h"

namespace {

[[maybe_unused]] __attribute__((format(printf, 1, 2))) void LogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    TavlexHelper::LogMessageV(Verbosity_Error, format, args);
    va_end(args);
}

} // namespace

// ---- Utility family -------------------------------------------------------------------------

void Tavlex_GetVersion(uint8_t version[4]) { TavlexHelper::TavlexVersion(version); }

void Tavlex_SetLogCallback(TavlexLogCallback callback) { TavlexHelper::SetErrorMsgHandlerFunc(callback); }

void Tavlex_DecodeID(uint32_t packedId, int* high, int* low)
{
    TavlexHelper::DecodeID(static_cast<int>(packedId), high, low);
}

ResultCode Tavlex_DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes,
                                 int* seconds, int* frames, int* subframe)
{
    TavlexHelper::DecodeTimecode(timecode, timecodeSubframe, hours, minutes, seconds, frames, subframe);
    return ResultCode_OK;
}

ResultCode Tavlex_TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize)
{
    return TavlexHelper::TimecodeStringify(timecode, timecodeSubframe, buffer, bufferSize);
}

// ---- Frame accessors --------------------------------------------------------------------------

// (frame accessors go here)

// ---- Frame copy and release -------------------------------------------------------------------

// (frame copy and release go here)

// ---- Client family ----------------------------------------------------------------------------

// (client family goes here)

// ---- Discovery --------------------------------------------------------------------------------

// (discovery family goes here)
