#pragma once

#include <QDebug>
#include <QLoggingCategory>
#include <QMessageLogger>
#include <QtGlobal>

#include <cstdarg>

// Keeps a log line that outside input can repeat from flooding the log: a
// camera, a port or a datagram sprayer can make one line per packet, and at
// line rate that is hundreds of megabytes a minute.
//
// The first `burst` occurrences pass; after that at most one passes per
// `intervalMs`, and the one that passes carries the count of those held back
// since the last one that passed. After `quietMs` without any occurrence the
// burst is available again, so a new, unrelated failure is seen in full.
// Time is the millisecond tick count (common/tickcount.h), so tests step it
// with the tick-count seam.
class LogLimiter
{
public:
    static constexpr int defaultBurst = 5;
    static constexpr quint32 defaultIntervalMs = 1000;
    static constexpr quint32 defaultQuietMs = 10000;

    explicit LogLimiter(int burst = defaultBurst, quint32 intervalMs = defaultIntervalMs,
                        quint32 quietMs = defaultQuietMs)
        : burst(burst), intervalMs(intervalMs), quietMs(quietMs) {}

    // One occurrence: true when it may be logged now. Then `*heldBack` (when
    // given) is the number of occurrences held back since the last one that
    // passed, and that count starts again from 0.
    bool admit(int *heldBack = nullptr);

    // Occurrences held back since the last one that passed.
    int heldBack() const { return held; }

    // Test seam: every limiter starts afresh at its next occurrence, so that
    // one test's lines do not use up the burst of the next one's.
    static void restartAllForTesting();

private:
    const int burst;
    const quint32 intervalMs;
    const quint32 quietMs;
    bool seen = false;
    int passedInBurst = 0;
    int held = 0;
    quint32 lastPassed = 0;
    quint32 lastSeen = 0;
    quint32 generation = 0;
};

// A stream-style log line that ends with the held-back count, when there is
// one: "Packet ignored! (37 similar lines held back)". The text before the
// count is the line's own, word for word.
class LimitedDebug
{
public:
    LimitedDebug(QDebug &&debug, int heldBack) : debug(std::move(debug)), heldBack(heldBack) {}
    LimitedDebug(const LimitedDebug &) = delete;
    LimitedDebug &operator=(const LimitedDebug &) = delete;
    ~LimitedDebug();

    LimitedDebug &nospace() { debug.nospace(); return *this; }
    LimitedDebug &space() { debug.space(); return *this; }
    LimitedDebug &noquote() { debug.noquote(); return *this; }
    LimitedDebug &quote() { debug.quote(); return *this; }

    template<typename T>
    LimitedDebug &operator<<(const T &value)
    {
        debug << value;
        return *this;
    }

private:
    QDebug debug;
    int heldBack;
};

// The logger behind the qC*Limited macros: one line, stream-style (no
// arguments) or printf-style (a format and its arguments).
class LimitedLogger
{
public:
    LimitedLogger(const char *file, int line, const char *function, const QLoggingCategory &category,
                  int heldBack)
        : logger(file, line, function, category.categoryName()), category(category), heldBack(heldBack) {}

    LimitedDebug debug() { return LimitedDebug(logger.debug(category), heldBack); }
    LimitedDebug info() { return LimitedDebug(logger.info(category), heldBack); }
    LimitedDebug warning() { return LimitedDebug(logger.warning(category), heldBack); }
    LimitedDebug critical() { return LimitedDebug(logger.critical(category), heldBack); }

    void debug(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    void info(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    void warning(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    void critical(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);

private:
    void print(QtMsgType type, const char *format, va_list args);

    QMessageLogger logger;
    const QLoggingCategory &category;
    int heldBack;
};

// The limiter of one place in the code, one per thread (the lambda makes
// each expansion a place of its own).
#define PTZ_LOG_LIMITER_HERE()                                                                     \
    ([]() -> LogLimiter & {                                                                        \
        static thread_local LogLimiter limiter;                                                    \
        return limiter;                                                                            \
    }())

// Drop-in replacements for qCDebug/qCInfo/qCWarning/qCCritical, in both
// forms, for lines that outside input can repeat:
//     qCWarningLimited(lcPtz) << "Packet ignored!" << toHexDump(packet);
//     qCWarningLimited(lcPtz, "%s command failed: %s", name, reason);
// Each place is limited on its own (LogLimiter's defaults). The limiter counts
// only lines its category would print. To limit by an object's own limiter
// (one per camera, say), use qCWarningLimitedBy(limiter, lcPtz) << ...
#define PTZ_LIMITED_LOG_(limiter, category, enabled, level, ...)                                  \
    for (int ptzHeldBack_ = 0, ptzOnce_ = (category().enabled() && (limiter).admit(&ptzHeldBack_)); \
         ptzOnce_; ptzOnce_ = 0)                                                                   \
    LimitedLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, category(),          \
                  ptzHeldBack_)                                                                    \
        .level(__VA_ARGS__)

#define qCDebugLimitedBy(limiter, category, ...)                                                   \
    PTZ_LIMITED_LOG_(limiter, category, isDebugEnabled, debug, __VA_ARGS__)
#define qCInfoLimitedBy(limiter, category, ...)                                                    \
    PTZ_LIMITED_LOG_(limiter, category, isInfoEnabled, info, __VA_ARGS__)
#define qCWarningLimitedBy(limiter, category, ...)                                                 \
    PTZ_LIMITED_LOG_(limiter, category, isWarningEnabled, warning, __VA_ARGS__)
#define qCCriticalLimitedBy(limiter, category, ...)                                                \
    PTZ_LIMITED_LOG_(limiter, category, isCriticalEnabled, critical, __VA_ARGS__)

#define qCDebugLimited(category, ...) qCDebugLimitedBy(PTZ_LOG_LIMITER_HERE(), category, __VA_ARGS__)
#define qCInfoLimited(category, ...) qCInfoLimitedBy(PTZ_LOG_LIMITER_HERE(), category, __VA_ARGS__)
#define qCWarningLimited(category, ...) qCWarningLimitedBy(PTZ_LOG_LIMITER_HERE(), category, __VA_ARGS__)
#define qCCriticalLimited(category, ...)                                                           \
    qCCriticalLimitedBy(PTZ_LOG_LIMITER_HERE(), category, __VA_ARGS__)
