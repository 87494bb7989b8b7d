#pragma once

#include <QStringList>
#include <QtGlobal>

#include <cstring>

// Collects the info, warning and critical messages of the "PTZCameraControl"
// category while it lives, as "info: <text>" or "warning: <text>", so that a
// test can check which messages came, in which order and how often. Other
// messages go on to the test framework.
class MessageLog
{
public:
    MessageLog()
    {
        active = this;
        previous = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog()
    {
        qInstallMessageHandler(previous);
        active = nullptr;
    }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList take()
    {
        QStringList taken;
        taken.swap(messages);
        return taken;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        const bool ours = context.category && std::strcmp(context.category, "PTZCameraControl") == 0;
        if (!active || !ours) {
            if (active && active->previous)
                active->previous(type, context, text);
            return;
        }
        switch (type) {
        case QtDebugMsg:
            return;
        case QtInfoMsg:
            active->messages << QStringLiteral("info: ") + text;
            return;
        case QtWarningMsg:
            active->messages << QStringLiteral("warning: ") + text;
            return;
        default:
            active->messages << QStringLiteral("critical: ") + text;
            return;
        }
    }

    static inline MessageLog *active = nullptr;
    QtMessageHandler previous = nullptr;
    QStringList messages;
};
