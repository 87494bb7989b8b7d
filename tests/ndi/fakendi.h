#pragma once

#include <QLibrary>
#include <QStringList>
#include <QtTest>

// The test's side of the fake NDI runtime (fakendiruntime.cpp): resolves its
// fakendi_* controls from the same library the controller loads, found by the
// runtime's own name on the library path that the test sets.
class FakeNdi
{
public:
    FakeNdi()
        : library(QStringLiteral("libndi.so.6"))
    {
        if (!library.load())
            qFatal("fake NDI runtime not found: %s", qPrintable(library.errorString()));
        resolve("fakendi_reset", reset_);
        resolve("fakendi_add_source", addSource_);
        resolve("fakendi_set_ptz_supported", setPtzSupported_);
        resolve("fakendi_set_fail_find_create", setFailFindCreate_);
        resolve("fakendi_set_fail_recv_create", setFailRecvCreate_);
        resolve("fakendi_call_count", callCount_);
        resolve("fakendi_call", call_);
        resolve("fakendi_clear_calls", clearCalls_);
        resolve("fakendi_live_receivers", liveReceivers_);
        resolve("fakendi_live_finders", liveFinders_);
    }

    void reset() { reset_(); }
    // Listed from the fromRound-th source list of every finder on.
    void addSource(const char *name, int fromRound = 1) { addSource_(name, fromRound); }
    void setPtzSupported(bool supported) { setPtzSupported_(supported); }
    void setFailFindCreate(bool fail) { setFailFindCreate_(fail); }
    void setFailRecvCreate(bool fail) { setFailRecvCreate_(fail); }
    int liveReceivers() { return liveReceivers_(); }
    int liveFinders() { return liveFinders_(); }

    QStringList calls()
    {
        QStringList all;
        const int count = callCount_();
        for (int i = 0; i < count; ++i)
            all << QString::fromUtf8(call_(i));
        return all;
    }
    // Every call since the last take, then forgotten.
    QStringList takeCalls()
    {
        const QStringList all = calls();
        clearCalls_();
        return all;
    }

private:
    template<typename Function>
    void resolve(const char *name, Function &function)
    {
        function = reinterpret_cast<Function>(library.resolve(name));
        if (!function)
            qFatal("fake NDI runtime lacks %s", name);
    }

    QLibrary library;
    void (*reset_)() = nullptr;
    void (*addSource_)(const char *, int) = nullptr;
    void (*setPtzSupported_)(bool) = nullptr;
    void (*setFailFindCreate_)(bool) = nullptr;
    void (*setFailRecvCreate_)(bool) = nullptr;
    int (*callCount_)() = nullptr;
    const char *(*call_)(int) = nullptr;
    void (*clearCalls_)() = nullptr;
    int (*liveReceivers_)() = nullptr;
    int (*liveFinders_)() = nullptr;
};

// The calls of one source search on finder `finder`, one entry per round giving
// how many sources that round listed.
inline QStringList searchCalls(int finder, const QList<int> &listedPerRound)
{
    const QString f = QStringLiteral("F%1").arg(finder);
    QStringList calls{QStringLiteral("find_create_v2(show_local_sources=true, groups=null, "
                                     "extra_ips=null) -> %1").arg(f)};
    for (int listed : listedPerRound) {
        calls << QStringLiteral("find_wait_for_sources(%1, 1000)").arg(f)
              << QStringLiteral("find_get_current_sources(%1) -> %2").arg(f).arg(listed);
    }
    return calls;
}
