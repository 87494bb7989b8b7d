#pragma once

#include <cstdint>

// The few functions of the NDI runtime library that the NDI controller calls,
// declared here from the library's public C interface and resolved by name at
// run time. The library is the vendor's: it is not linked, and a machine
// without it still runs the plugin (NDI cameras then cannot be reached).
//
// Handles are opaque pointers owned by the library; the structs below have the
// layout of the library's own.
namespace ndi {

using Finder = void *;
using Receiver = void *;

struct FindSettings
{
    bool showLocalSources;
    const char *groups;   // null: the default groups
    const char *extraIps; // null: none
};

struct Source
{
    const char *ndiName;    // "MACHINE (Channel)", UTF-8
    const char *urlAddress; // may be null
};

// The resolved entry points. Every pointer is set once load() succeeded.
struct Runtime
{
    Finder (*findCreateV2)(const FindSettings *settings);
    void (*findDestroy)(Finder finder);
    bool (*findWaitForSources)(Finder finder, uint32_t timeoutMs);
    const Source *(*findGetCurrentSources)(Finder finder, uint32_t *count);

    Receiver (*recvCreateV3)(const void *settings);
    void (*recvDestroy)(Receiver receiver);
    void (*recvConnect)(Receiver receiver, const Source *source);

    bool (*recvPtzIsSupported)(Receiver receiver);
    bool (*recvPtzZoom)(Receiver receiver, float zoom);
    bool (*recvPtzZoomSpeed)(Receiver receiver, float speed);
    bool (*recvPtzPanTiltSpeed)(Receiver receiver, float panSpeed, float tiltSpeed);
    bool (*recvPtzStorePreset)(Receiver receiver, int preset);
    bool (*recvPtzRecallPreset)(Receiver receiver, int preset, float speed);
    bool (*recvPtzAutoFocus)(Receiver receiver);
};

// The runtime, loaded on the first call by its platform name. Null when it
// cannot be loaded or lacks a function; that is logged as one warning, and the
// outcome is kept for the life of the process (later calls neither retry nor
// log again). Loaded once, never unloaded: receivers may outlive any caller.
const Runtime *runtime();

} // namespace ndi
