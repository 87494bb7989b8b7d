/*
 * Captures Qt log output in arrival order while an instance lives, so tests can count, read or
 * time the lines that start with a given prefix. The static handler reaches the live recorder
 * through a shared pointer that construction sets and destruction clears.
 */
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QtGlobal>

// Records every log message with the moment it was written, and passes each
// on to the handler installed before (Qt Test's, so that ignoreMessage() keeps
// working). One at a time.
class LogRecorder
{
public:
    struct Entry
    {
        QtMsgType type;
        QString text;
        qint64 nsecs;
    };

    LogRecorder()
    {
        clock.start();
        instance = this;
        // Installed last: a message may arrive at once, and handle() needs the running clock and
        // the instance.
        previous = qInstallMessageHandler(&handle);
    }
    ~LogRecorder()
    {
        qInstallMessageHandler(previous);
        instance = nullptr;
    }
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    int count(const QString &prefix) const
    {
        int n = 0;
        for (const Entry &entry : entries)
            n += entry.text.startsWith(prefix) ? 1 : 0;
        return n;
    }
    QStringList texts(const QString &prefix) const
    {
        QStringList found;
        for (const Entry &entry : entries) {
            if (entry.text.startsWith(prefix))
                found.append(entry.text);
        }
        return found;
    }
    // Nanoseconds since construction, in logging order, so neighbouring values subtract to the gap
    // between two messages.
    QList<qint64> times(const QString &prefix) const
    {
        QList<qint64> found;
        for (const Entry &entry : entries) {
            if (entry.text.startsWith(prefix))
                found.append(entry.nsecs);
        }
        return found;
    }

    QList<Entry> entries;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (!instance)
            return;
        instance->entries.append({type, text, instance->clock.nsecsElapsed()});
        if (instance->previous)
            instance->previous(type, context, text);
    }

    // Qt's handler is a plain function without user data, hence the static pointer.
    static inline LogRecorder *instance = nullptr;
    QtMessageHandler previous = nullptr;
    QElapsedTimer clock;
};
