/*
 * Decides which repeated log lines pass and adds the number of suppressed ones to the next line
 * that does. admit() holds the timing rules and reports the count; LimitedDebug and
 * LimitedLogger::print() append it through heldBackText(), so stream-style and printf-style lines
 * end alike.
 */
#include "common/loglimit.h"

#include "common/tickcount.h"

#include <QByteArray>
#include <QString>

#include <atomic>

namespace {
std::atomic<quint32> currentGeneration{0};
} // namespace

void LogLimiter::restartAllForTesting()
{
    // No list of limiters is kept: each compares its own generation with this one in admit() and
    // resets itself there.
    ++currentGeneration;
}

bool LogLimiter::admit(int *heldBack)
{
    const quint32 generationNow = currentGeneration.load(std::memory_order_relaxed);
    if (generation != generationNow) {
        generation = generationNow;
        seen = false;
        passedInBurst = 0;
        held = 0;
    }
    const quint32 now = tickCount();
    // Unsigned subtraction stays right when the tick count wraps. lastSeen moves on for suppressed
    // lines too, so a steady stream does not earn a new burst, only real silence does.
    if (!seen || now - lastSeen >= quietMs)
        passedInBurst = 0;
    seen = true;
    lastSeen = now;

    // With the defaults and a line every 100 ms from 0, those at 0 to 400 ms pass, the next at
    // 1400 ms, reporting 9 held back.
    const bool pass = passedInBurst < burst || now - lastPassed >= intervalMs;
    if (!pass) {
        ++held;
        return false;
    }
    // Stops counting at the burst size, so a long stream cannot overflow it.
    if (passedInBurst < burst)
        ++passedInBurst;
    lastPassed = now;
    if (heldBack)
        *heldBack = held;
    held = 0;
    return true;
}

namespace {

QByteArray heldBackText(int heldBack)
{
    return "(" + QByteArray::number(heldBack)
        + (heldBack == 1 ? " similar line held back)" : " similar lines held back)");
}

} // namespace

LimitedDebug::~LimitedDebug()
{
    // Runs before the QDebug member is destroyed and emits its line, so the count still joins that
    // line. constData() is used because QDebug would put quotes around a QByteArray.
    if (heldBack > 0)
        debug << heldBackText(heldBack).constData();
}

void LimitedLogger::print(QtMsgType type, const char *format, va_list args)
{
    QString text = QString::vasprintf(format, args);
    if (heldBack > 0)
        text += QLatin1Char(' ') + QString::fromLatin1(heldBackText(heldBack));
    // The finished text goes out through "%s" below, so a percent sign in it is not read as a
    // format again.
    const QByteArray line = text.toUtf8();
    switch (type) {
    case QtDebugMsg: logger.debug(category, "%s", line.constData()); break;
    case QtInfoMsg: logger.info(category, "%s", line.constData()); break;
    case QtWarningMsg: logger.warning(category, "%s", line.constData()); break;
    default: logger.critical(category, "%s", line.constData()); break;
    }
}

// Variadic arguments cannot be passed on directly, so each level gets a wrapper that hands print()
// a va_list.
#define PTZ_LIMITED_PRINTF_(name, type)                                                            \
    void LimitedLogger::name(const char *format, ...)                                              \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        print(type, format, args);                                                                 \
        va_end(args);                                                                              \
    }

PTZ_LIMITED_PRINTF_(debug, QtDebugMsg)
PTZ_LIMITED_PRINTF_(info, QtInfoMsg)
PTZ_LIMITED_PRINTF_(warning, QtWarningMsg)
PTZ_LIMITED_PRINTF_(critical, QtCriticalMsg)
