// TavlexFrameRecord.h - a frame record that the decoder fills again and again, together with
// what each of its heap arrays can hold (the public record has no field for that).
//
// The arrays (each marker set's markers, each skeleton's bones, the other markers) are kept
// from frame to frame and reused while they are large enough; one grows, to exactly the count
// that exceeded it, so a steady stream costs no heap call per frame and each array is bounded
// by the largest count its entry has seen. Frames that grow different entries (a hostile
// sender can make each of the 301 arrays hold a 64 KB datagram's worth, about 20 MB in all)
// are bounded too: when a frame that grew an array leaves more than kHeldBudgetBytes held,
// the record is fitted to that frame, whether it decoded or not. Release gives every array back (the engine calls it at
// Exit; the destructor too).
#ifndef TAVLEX_FRAME_RECORD_H
#define TAVLEX_FRAME_RECORD_H

#include <cstddef>
#include <cstdint>

#include "TavlexTypes.h"
#include "sections/TavlexFrameSections.h"

namespace tavlex {

// What a record may hold before a frame that grows it is fitted to that frame: far above what a
// real scene needs (reference frame R needs 5,440 bytes), far below the worst a sequence of
// frames could otherwise leave.
constexpr size_t kHeldBudgetBytes = 1 << 20;

// Entries an array can hold; 0 with a null pointer means no array.
struct FrameArrayCapacity {
    int32_t markers[TAVLEX_MAX_MARKER_SETS]; // of markerSets[i].markers
    int32_t bones[TAVLEX_MAX_SKELETONS];     // of skeletons[i].rigidBodies
    int32_t otherMarkers;                    // of otherMarkers
};
// Every heap array the section table names has its capacity here; a section or item that brings
// another fails to build until the record keeps it (and its copy, release and budget with it).
static_assert(sizeof(FrameArrayCapacity) / sizeof(int32_t) == sections::HeapArraysInFrame(),
              "the frame record does not keep the capacity of every heap array of the frame");

class FrameRecord {
public:
    FrameRecord(); // zeroed: every count 0, every pointer null
    ~FrameRecord() { Release(); }
    FrameRecord(const FrameRecord&) = delete;
    FrameRecord& operator=(const FrameRecord&) = delete;

    // Gives every array back and zeroes the record.
    void Release();
    // Exchanges two records whole, arrays and what they hold included.
    void Swap(FrameRecord& other);
    // Bytes of the arrays held now.
    size_t HeldBytes() const;
    // Gives back the arrays the current frame does not use and replaces those larger than its
    // counts by arrays of exactly its counts (one that cannot be had keeps the larger array).
    void FitToFrame();

    sFrameOfMocapData frame; // what the application is lent
    FrameArrayCapacity capacity;
};

} // namespace tavlex

#endif // TAVLEX_FRAME_RECORD_H
