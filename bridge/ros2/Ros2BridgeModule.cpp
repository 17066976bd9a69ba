// Ros2BridgeModule.cpp - the one symbol the bridge module exports: the tool finds it by name
// after loading the module, and everything else stays inside.
#include "Ros2Publisher.h"

extern "C" __attribute__((visibility("default"))) tavlexros2::Publisher*
TavlexRos2_CreatePublisher(const tavlexros2::PublisherConfig* config, std::string* error)
{
    if (config == nullptr || error == nullptr) {
        return nullptr;
    }
    return tavlexros2::CreatePublisher(*config, *error).release();
}
