// TavlexPayloadDecode.cpp - the decoders for payloads an application holds (a recording, for
// one): the same pure decoders as the engines use, with results the application owns.
#include <cstring>

#include "TavlexHelper.h"
#include "decode/TavlexAlloc.h"
#include "decode/TavlexDescriptionUnpack.h"
#include "decode/TavlexFrameUnpack.h"
#include "support/RefusalLog.h"

namespace TavlexHelper {

ResultCode DecodeFrame(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                       sFrameOfMocapData* frame)
{
    if (!payload || byteCount < 0 || !protocolVersion || protocolVersion[0] == 0 || !frame)
        return ResultCode_InvalidArgument;
    // Decoded into a record of our own and handed over as a copy: the decoder's arrays follow
    // the engine's reuse rules, a copy follows the application's (FreeFrame releases it).
    tavlex::FrameRecord* record = tavlex::NewRecord<tavlex::FrameRecord>();
    if (!record)
        return ResultCode_Internal;
    // Offline, frames are decoded as fast as a file reads: the decoder's refusal lines are
    // limited as an engine limits them, or one damaged recording floods the log.
    static tavlex::RefusalLog offlineRefusals;
    tavlex::RefusalLog* current = tavlex::RefusalLog::Current();
    const tavlex::RefusalLog::Scope limited(current ? *current : offlineRefusals);
    sFrameOfMocapData* scratch = &record->frame;
    ResultCode result = ResultCode_OK;
    bool outOfMemory = false;
    if (tavlex::UnpackFrameOfData(payload, byteCount, tavlex::ProtocolVersion{protocolVersion[0], protocolVersion[1]},
                                  record, &outOfMemory) == 1) {
        std::memset(static_cast<void*>(frame), 0, sizeof *frame);
        // Good bytes that could not be held are not "bytes that do not decode".
        result = outOfMemory ? ResultCode_Internal : ResultCode_Other;
    } else {
        CopyFrame(scratch, frame);
        // A copy that ran out of memory keeps no marker sets, skeletons or other markers.
        const bool lost = (scratch->markerSetCount > 0 && frame->markerSetCount == 0) ||
                          (scratch->skeletonCount > 0 && frame->skeletonCount == 0) ||
                          (scratch->otherMarkerCount > 0 && frame->otherMarkerCount == 0);
        if (lost) {
            FreeFrame(frame);
            std::memset(static_cast<void*>(frame), 0, sizeof *frame);
            result = ResultCode_Internal;
        }
    }
    delete record; // with its arrays
    return result;
}

ResultCode DecodeDataDescriptions(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                                  sDataDescriptions** descriptions)
{
    if (!payload || byteCount < 0 || !protocolVersion || protocolVersion[0] == 0 || !descriptions)
        return ResultCode_InvalidArgument;
    bool outOfMemory = false;
    sDataDescriptions* list = tavlex::UnpackDataDescriptions(
        payload, byteCount, tavlex::ProtocolVersion{protocolVersion[0], protocolVersion[1]}, &outOfMemory);
    // A list cut short for want of memory would pass for a server with fewer descriptions.
    if (!list || outOfMemory) {
        FreeDescriptions(list);
        return ResultCode_Internal;
    }
    *descriptions = list;
    return ResultCode_OK;
}

} // namespace TavlexHelper
