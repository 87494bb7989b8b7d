/*
 * Loads the NDI runtime library and fills a table of function pointers from it. The first call of
 * runtime() runs load(), which tries the platform's file names in turn and passes the first
 * library that loads to resolveAll(). The table is handed out only when complete, so a caller that
 * has checked the returned pointer need not check its members.
 */
#include "ndi/ndiruntime.h"

#include "common/logging.h"

#include <QLibrary>
#include <QStringList>

namespace ndi {
namespace {

// The vendor's file names, in the order tried. On Linux the current major
// version comes first; the previous one has the same functions.
QStringList libraryNames()
{
#if defined(Q_OS_WIN)
    return {QStringLiteral("Processing.NDI.Lib.x64.dll")};
#elif defined(Q_OS_MACOS)
    return {QStringLiteral("libndi.dylib")};
#else
    return {QStringLiteral("libndi.so.6"), QStringLiteral("libndi.so.5")};
#endif
}

// `Function` is deduced from the Runtime member passed in, and the symbol is cast to that type.
// Nothing compares it with the library's real signature: a wrong declaration in Runtime still
// compiles and resolves.
template<typename Function>
bool resolve(QLibrary &library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(library.resolve(name));
    if (function)
        return true;
    qCWarning(lcPtz, "NDI runtime library %s lacks %s: NDI cameras cannot be controlled",
              qUtf8Printable(library.fileName()), name);
    return false;
}

bool resolveAll(QLibrary &library, Runtime &r)
{
    // The chain stops at the first missing function, so one warning is logged and the later
    // pointers stay null. A function added to Runtime needs its line here, or it stays null
    // although loading succeeds.
    return resolve(library, "NDIlib_find_create_v2", r.findCreateV2)
        && resolve(library, "NDIlib_find_destroy", r.findDestroy)
        && resolve(library, "NDIlib_find_wait_for_sources", r.findWaitForSources)
        && resolve(library, "NDIlib_find_get_current_sources", r.findGetCurrentSources)
        && resolve(library, "NDIlib_recv_create_v3", r.recvCreateV3)
        && resolve(library, "NDIlib_recv_destroy", r.recvDestroy)
        && resolve(library, "NDIlib_recv_connect", r.recvConnect)
        && resolve(library, "NDIlib_recv_ptz_is_supported", r.recvPtzIsSupported)
        && resolve(library, "NDIlib_recv_ptz_zoom", r.recvPtzZoom)
        && resolve(library, "NDIlib_recv_ptz_zoom_speed", r.recvPtzZoomSpeed)
        && resolve(library, "NDIlib_recv_ptz_pan_tilt_speed", r.recvPtzPanTiltSpeed)
        && resolve(library, "NDIlib_recv_ptz_store_preset", r.recvPtzStorePreset)
        && resolve(library, "NDIlib_recv_ptz_recall_preset", r.recvPtzRecallPreset)
        && resolve(library, "NDIlib_recv_ptz_auto_focus", r.recvPtzAutoFocus);
}

const Runtime *load()
{
    static Runtime functions;
    // Kept, never deleted: the library stays loaded for the life of the process.
    static QLibrary *library = nullptr;
    const QStringList names = libraryNames();
    for (const QString &name : names) {
        // The first library that loads ends the search, even if it lacks a function: with
        // libndi.so.6 loaded, libndi.so.5 is not tried.
        library = new QLibrary(name);
        if (library->load())
            return resolveAll(*library, functions) ? &functions : nullptr;
        qCDebug(lcPtz) << "NDI runtime library not loaded:" << library->errorString();
        delete library;
        library = nullptr;
    }
    qCWarning(lcPtz, "NDI runtime library not found (tried %s): NDI cameras cannot be controlled",
              qUtf8Printable(names.join(QStringLiteral(", "))));
    return nullptr;
}

} // namespace

const Runtime *runtime()
{
    // A local static is initialised once even when threads race here; the others wait for load()
    // to finish.
    static const Runtime *const loaded = load();
    return loaded;
}

} // namespace ndi
