// EngineSettings.h - what the application set on an engine that outlives the engine itself:
// the facade replaces the engine when the connection kind changes, and the new one takes this
// record whole, so a setting added here cannot be forgotten in the switch.
#ifndef TAVLEX_ENGINE_SETTINGS_H
#define TAVLEX_ENGINE_SETTINGS_H

#include "TavlexTypes.h"

namespace tavlex {

struct EngineSettings {
    TavlexFrameReceivedCallback frameCallback = nullptr;
    void* frameContext = nullptr;
    TavlexConnectionStateCallback stateCallback = nullptr;
    void* stateContext = nullptr;
    int silenceMilliseconds = 1000;
    TavlexRawDatagramCallback rawCallback = nullptr;
    void* rawContext = nullptr;
};

} // namespace tavlex

#endif // TAVLEX_ENGINE_SETTINGS_H
