// A stand-in for the NDI runtime library, built as libndi.so.6 so that the
// controller loads it through its real loader. It exports the functions the
// controller resolves, with the same C signatures, plus fakendi_* functions
// through which a test scripts the network (source lists, PTZ support,
// failures) and reads back every call with its arguments, in order.
//
// The functions take the structs that the controller's layer declares, so that
// their C++ types match exactly where the undefined-behaviour sanitizer checks
// calls through function pointers.
//
// Handles are never freed before fakendi_reset(), so a call on a destroyed
// handle is recorded as such instead of being mistaken for a newer one.

#include "ndi/ndiruntime.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#define FAKENDI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using ndi::FindSettings;
using ndi::Source;

struct ScriptedSource
{
    std::string name;
    std::string url;
    int fromRound; // listed from this get_current_sources call of a finder on
};

struct Finder
{
    int id;
    bool live = true;
    int rounds = 0;
    std::vector<Source> list; // the last list handed out
};

struct Receiver
{
    int id;
    bool live = true;
};

struct State
{
    std::vector<ScriptedSource> sources;
    bool ptzSupported = true;
    bool failFindCreate = false;
    bool failRecvCreate = false;
    std::vector<std::unique_ptr<Finder>> finders;
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::vector<std::string> calls;
};

State &state()
{
    static State instance;
    return instance;
}

void record(const std::string &call)
{
    state().calls.push_back(call);
}

std::string text(const char *s)
{
    return s ? std::string("\"") + s + "\"" : std::string("null");
}

// Enough digits to give back every float exactly.
std::string number(float value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", double(value));
    return buffer;
}

std::string name(void *handle)
{
    for (const auto &f : state().finders) {
        if (f.get() == handle)
            return (f->live ? "F" : "dead F") + std::to_string(f->id);
    }
    for (const auto &r : state().receivers) {
        if (r.get() == handle)
            return (r->live ? "R" : "dead R") + std::to_string(r->id);
    }
    return handle ? "unknown" : "null";
}

Finder *liveFinder(void *handle)
{
    for (const auto &f : state().finders) {
        if (f.get() == handle && f->live)
            return f.get();
    }
    return nullptr;
}

Receiver *liveReceiver(void *handle)
{
    for (const auto &r : state().receivers) {
        if (r.get() == handle && r->live)
            return r.get();
    }
    return nullptr;
}

// A source entry is valid while the finder that listed it lives and has not
// handed out a newer list.
std::string sourceName(const Source *source)
{
    if (!source)
        return "null";
    for (const auto &f : state().finders) {
        if (!f->live || f->list.empty())
            continue;
        if (source >= f->list.data() && source < f->list.data() + f->list.size())
            return text(source->ndiName);
    }
    return "stale source";
}

std::string result(bool value)
{
    return value ? " -> true" : " -> false";
}

} // namespace

// ---- the runtime's functions ----------------------------------------------

FAKENDI_EXPORT void *NDIlib_find_create_v2(const FindSettings *settings)
{
    std::string call = "find_create_v2(";
    if (settings) {
        call += std::string("show_local_sources=") + (settings->showLocalSources ? "true" : "false")
            + ", groups=" + text(settings->groups) + ", extra_ips=" + text(settings->extraIps);
    } else {
        call += "null";
    }
    call += ")";
    if (state().failFindCreate) {
        record(call + " -> null");
        return nullptr;
    }
    auto finder = std::make_unique<Finder>();
    finder->id = int(state().finders.size()) + 1;
    record(call + " -> F" + std::to_string(finder->id));
    state().finders.push_back(std::move(finder));
    return state().finders.back().get();
}

FAKENDI_EXPORT void NDIlib_find_destroy(void *finder)
{
    record("find_destroy(" + name(finder) + ")");
    if (Finder *f = liveFinder(finder)) {
        f->live = false;
        f->list.clear();
    }
}

// Answers at once: the tests script whole rounds, not time.
FAKENDI_EXPORT bool NDIlib_find_wait_for_sources(void *finder, uint32_t timeoutMs)
{
    record("find_wait_for_sources(" + name(finder) + ", " + std::to_string(timeoutMs) + ")");
    return liveFinder(finder) != nullptr;
}

FAKENDI_EXPORT const Source *NDIlib_find_get_current_sources(void *finder, uint32_t *count)
{
    Finder *f = liveFinder(finder);
    if (!f) {
        record("find_get_current_sources(" + name(finder) + ") -> 0");
        if (count)
            *count = 0;
        return nullptr;
    }
    ++f->rounds;
    f->list.clear();
    for (const ScriptedSource &s : state().sources) {
        if (s.fromRound <= f->rounds)
            f->list.push_back({s.name.c_str(), s.url.c_str()});
    }
    record("find_get_current_sources(" + name(finder) + ") -> " + std::to_string(f->list.size()));
    if (count)
        *count = uint32_t(f->list.size());
    return f->list.empty() ? nullptr : f->list.data();
}

FAKENDI_EXPORT void *NDIlib_recv_create_v3(const void *settings)
{
    const std::string call = std::string("recv_create_v3(") + (settings ? "settings" : "null") + ")";
    if (state().failRecvCreate) {
        record(call + " -> null");
        return nullptr;
    }
    auto receiver = std::make_unique<Receiver>();
    receiver->id = int(state().receivers.size()) + 1;
    record(call + " -> R" + std::to_string(receiver->id));
    state().receivers.push_back(std::move(receiver));
    return state().receivers.back().get();
}

FAKENDI_EXPORT void NDIlib_recv_destroy(void *receiver)
{
    record("recv_destroy(" + name(receiver) + ")");
    if (Receiver *r = liveReceiver(receiver))
        r->live = false;
}

FAKENDI_EXPORT void NDIlib_recv_connect(void *receiver, const Source *source)
{
    record("recv_connect(" + name(receiver) + ", " + sourceName(source) + ")");
}

FAKENDI_EXPORT bool NDIlib_recv_ptz_is_supported(void *receiver)
{
    const bool supported = liveReceiver(receiver) && state().ptzSupported;
    record("recv_ptz_is_supported(" + name(receiver) + ")" + result(supported));
    return supported;
}

FAKENDI_EXPORT bool NDIlib_recv_ptz_zoom(void *receiver, float zoom)
{
    record("recv_ptz_zoom(" + name(receiver) + ", " + number(zoom) + ")");
    return true;
}

FAKENDI_EXPORT bool NDIlib_recv_ptz_zoom_speed(void *receiver, float speed)
{
    record("recv_ptz_zoom_speed(" + name(receiver) + ", " + number(speed) + ")");
    return true;
}

FAKENDI_EXPORT bool NDIlib_recv_ptz_pan_tilt_speed(void *receiver, float pan, float tilt)
{
    record("recv_ptz_pan_tilt_speed(" + name(receiver) + ", " + number(pan) + ", " + number(tilt)
           + ")");
    return true;
}

FAKENDI_EXPORT bool NDIlib_recv_ptz_store_preset(void *receiver, int preset)
{
    record("recv_ptz_store_preset(" + name(receiver) + ", " + std::to_string(preset) + ")");
    return true;
}

FAKENDI_EXPORT bool NDIlib_recv_ptz_recall_preset(void *receiver, int preset, float speed)
{
    record("recv_ptz_recall_preset(" + name(receiver) + ", " + std::to_string(preset) + ", "
           + number(speed) + ")");
    return true;
}

#ifndef FAKENDI_WITHOUT_AUTO_FOCUS
FAKENDI_EXPORT bool NDIlib_recv_ptz_auto_focus(void *receiver)
{
    record("recv_ptz_auto_focus(" + name(receiver) + ")");
    return true;
}
#endif

// ---- the test's controls ---------------------------------------------------

// Forgets every source, handle and call; PTZ supported, nothing fails.
FAKENDI_EXPORT void fakendi_reset()
{
    state() = State();
}

// `name` is listed by every finder from its `fromRound`-th source list on
// (1: from the first).
FAKENDI_EXPORT void fakendi_add_source(const char *name, int fromRound)
{
    state().sources.push_back({name, "127.0.0.1:5961", fromRound});
}

FAKENDI_EXPORT void fakendi_set_ptz_supported(bool supported)
{
    state().ptzSupported = supported;
}

FAKENDI_EXPORT void fakendi_set_fail_find_create(bool fail)
{
    state().failFindCreate = fail;
}

FAKENDI_EXPORT void fakendi_set_fail_recv_create(bool fail)
{
    state().failRecvCreate = fail;
}

FAKENDI_EXPORT int fakendi_call_count()
{
    return int(state().calls.size());
}

// The index-th recorded call, as "function(arguments) -> result".
FAKENDI_EXPORT const char *fakendi_call(int index)
{
    if (index < 0 || index >= int(state().calls.size()))
        return nullptr;
    return state().calls[size_t(index)].c_str();
}

FAKENDI_EXPORT void fakendi_clear_calls()
{
    state().calls.clear();
}

// Handles that were created and not destroyed.
FAKENDI_EXPORT int fakendi_live_receivers()
{
    int live = 0;
    for (const auto &r : state().receivers)
        live += r->live ? 1 : 0;
    return live;
}

FAKENDI_EXPORT int fakendi_live_finders()
{
    int live = 0;
    for (const auto &f : state().finders)
        live += f->live ? 1 : 0;
    return live;
}
